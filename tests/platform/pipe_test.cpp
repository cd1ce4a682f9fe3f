// The client endpoint of the local socket: connecting, timed reads, complete
// writes. Runs in private namespaces (the socket lives in /var/run/kelsvc).
#include <gtest/gtest.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "os_common_svc.h"
#include "proc_util.h"
#include "stdout_capture.h"

namespace {

// A connected pair made through the real server endpoint: `client` is the
// program's side, `peer` the service's accepted endpoint.
class PipePair : public ::testing::Test {
 protected:
  void SetUp() override { Connect(); }
  void TearDown() override { Disconnect(); }

  void Connect() {
    char name[] = "PipeTest";
    ASSERT_EQ(0, m_server.Create(name, 4));
    ASSERT_EQ(0, m_client.Create(name));
    m_peer = m_server.WaitForConnection(2000);
    ASSERT_NE(nullptr, m_peer);
  }
  void Disconnect() {
    if (m_peer) m_peer->Release();
    m_peer = nullptr;
    m_client.Close();
    m_server.Close();
  }

  OSCommonServerPipe m_server;
  OSCommonPipe m_client;
  OSCommonPipe* m_peer = nullptr;
};

TEST_F(PipePair, ReadsExactlyTheRequestedLengthOrTimesOut) {
  struct Case {
    const char* what;
    std::function<void(OSCommonPipe*)> peer;  // what the other side does
    unsigned timeout;
    int result;
    long long atLeastMs, belowMs;
  } cases[] = {
      {"12 bytes at once", [](OSCommonPipe* p) { p->Write((char*)"0123456789ab", 12); }, 2000, 12, 0, 1000},
      {"5 bytes, then 7 a little later",
       [](OSCommonPipe* p) {
         p->Write((char*)"01234", 5);
         OSCommonSleep(50);
         p->Write((char*)"56789ab", 7);
       },
       2000, 12, 40, 1500},
      {"5 bytes, then the peer closes: time-out at the deadline",
       [](OSCommonPipe* p) {
         p->Write((char*)"01234", 5);
         p->Shutdown();
       },
       300, -2, 290, 1500},
      {"closed without sending: 0 at once", [](OSCommonPipe* p) { p->Shutdown(); }, 2000, 0, 0, 500},
      {"nothing sent: time-out", [](OSCommonPipe*) {}, 200, -2, 190, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Disconnect();
    Connect();
    char buffer[12] = {0};
    std::thread peer(c.peer, m_peer);
    long long start = kt::NowMs();
    int result = m_client.Read(buffer, 12, c.timeout);
    long long took = kt::NowMs() - start;
    peer.join();
    EXPECT_EQ(c.result, result);
    EXPECT_GE(took, c.atLeastMs);
    EXPECT_LT(took, c.belowMs);
    if (result == 12) {
      EXPECT_EQ(0, memcmp(buffer, "0123456789ab", 12));
    }
  }
}

TEST_F(PipePair, ReadRefusesInvalidParameters) {
  TraceAllOn on;
  char buffer[12];
  OSCommonPipe closed;
  struct Case {
    const char* what;
    OSCommonPipe* pipe;
    char* buffer;
    unsigned length, timeout;
    int result;
    const char* logged;
  } cases[] = {
      {"time-out 0 gives up before reading", &m_client, buffer, 12, 0, -2, ""},
      {"length 0", &m_client, buffer, 0, 100, -3, ", length = 0, timeout = 100\n"},
      {"no buffer", &m_client, NULL, 12, 100, -3, "pBuff = 0x00000000, length = 12"},
      {"closed endpoint", &closed, buffer, 12, 100, -3, "Invalid parameters passed into Read!, fd = -1, "},
  };
  for (const Case& c : cases) {
    StdoutCapture out;
    long long start = kt::NowMs();
    EXPECT_EQ(c.result, c.pipe->Read(c.buffer, c.length, c.timeout)) << c.what;
    EXPECT_LT(kt::NowMs() - start, 50) << c.what;
    std::string text = out.Take();
    EXPECT_NE(std::string::npos, text.find(c.logged)) << c.what << ": " << text;
    if (c.result == -3) {
      EXPECT_NE(std::string::npos, text.find("ERROR: [LinuxOSCommonSv] File: ")) << c.what;
    }
  }
}

TEST_F(PipePair, WriteSendsEverythingOrFails) {
  // Far more than a socket buffer holds: the write loop must finish it.
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = (char)(i * 7);
  std::string got(big.size(), '\0');
  int readResult = 0;
  std::thread reader([&] { readResult = m_peer->Read(&got[0], (unsigned)got.size(), 10000); });
  EXPECT_EQ((int)big.size(), m_client.Write(&big[0], (unsigned)big.size()));
  reader.join();
  EXPECT_EQ((int)big.size(), readResult);
  EXPECT_TRUE(big == got);

  {
    TraceAllOn on;
    StdoutCapture out;
    EXPECT_EQ(-3, m_client.Write(&big[0], 0));
    EXPECT_NE(std::string::npos, out.Take().find("Invalid parameters passed into Write!, fd = "));
  }

  // A peer that has gone: -1, and the process is not killed by SIGPIPE.
  m_server.RemoveClient(m_peer);
  m_peer->Release();
  m_peer = nullptr;
  char byte = 'x';
  EXPECT_EQ(-1, m_client.Write(&byte, 1));
}

TEST(Pipe, NewEndpointIsClosedWithoutContext) {
  OSCommonPipe pipe;
  EXPECT_EQ(-1, pipe.GetFD());
  EXPECT_EQ(nullptr, pipe.GetUserContext());
  EXPECT_EQ(-1, pipe.Close());
  EXPECT_EQ(-1, pipe.Close());
  EXPECT_EQ(-1, pipe.GetFD());
}

TEST(Pipe, ConnectWithoutServerFails) {
  TraceAllOn on;
  OSCommonPipe pipe;
  char name[] = "NobodyListens";
  StdoutCapture out;
  EXPECT_EQ(-1, pipe.Create(name));
  EXPECT_EQ(-1, pipe.GetFD());
  std::string logged = out.Take();
  EXPECT_NE(std::string::npos, logged.find("ERROR: [LinuxOSCommonSv] File: kel_messagehandler/src/linux/os_common_pipe.cpp, Line "));
  EXPECT_NE(std::string::npos, logged.find(" - Failed to connect to server\n"));
  // The system's reason is kept with the result and follows the line.
  OSCommonError error = OSCommonLastError();
  ASSERT_NE(nullptr, error.context);
  EXPECT_STREQ("connect", error.context);
  EXPECT_EQ(ENOENT, error.code);
  size_t reason = logged.find("reason: connect: No such file or directory\n");
  ASSERT_NE(std::string::npos, reason);
  EXPECT_LT(logged.find(" - Failed to connect to server\n"), reason);
}

// Each failing step names its call and keeps its errno; the result code is
// the one the interface has always given, and the reason belongs to the
// thread that failed.
TEST(PlatformError, FailedCallsKeepTheirReason) {
  struct Case {
    const char* what;
    std::function<int()> call;
    int result;
    const char* context;
    int code;
  } cases[] = {
      {"directory under a missing parent",
       [] { return OSCommonMakePrivateDir("/run/no-such-parent/dir", 0700); }, OSC_FAILED, "mkdir",
       ENOENT},
      {"connect with nobody listening",
       [] {
         OSCommonPipe pipe;
         char name[] = "NobodyListensHere";
         return pipe.Create(name);
       },
       OSC_FAILED, "connect", ENOENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, c.call()) << c.what;
    OSCommonError error = OSCommonLastError();
    ASSERT_NE(nullptr, error.context) << c.what;
    EXPECT_STREQ(c.context, error.context) << c.what;
    EXPECT_EQ(c.code, error.code) << c.what;
  }
  const char* elsewhere = "unset";
  std::thread([&] { elsewhere = OSCommonLastError().context; }).join();
  EXPECT_EQ(nullptr, elsewhere);
}

// 63 characters still make a path (a plain listening socket stands in for the
// service there); 64 are refused before any socket is made.
TEST(Pipe, NameLengthLimit) {
  std::string name63(63, 'n'), name64(64, 'n');
  mkdir(OSC_PIPE_DIR, 0700);
  std::string path = std::string(OSC_PIPE_DIR) + "/." + name63;
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(0, bind(listener, (struct sockaddr*)&addr, sizeof(addr)));
  ASSERT_EQ(0, listen(listener, 1));

  OSCommonPipe pipe;
  EXPECT_EQ(0, pipe.Create(&name63[0]));
  EXPECT_GE(pipe.GetFD(), 0);

  TraceAllOn on;
  StdoutCapture out;
  EXPECT_EQ(-3, pipe.Create(&name64[0]));
  EXPECT_EQ(-1, pipe.GetFD());  // left closed
  EXPECT_EQ("", out.Take());    // refused without a message
  close(listener);
}

}  // namespace
