// CSocket against real sockets on the loopback interface of a private
// network namespace.
#include "csocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "net_test_util.h"
#include "proc_util.h"

namespace {

using nt::Bytes;

char kLoopback[] = "127.0.0.1";

// A listener that never accepts and whose one-connection queue is already
// full: the kernel drops further handshakes, so a connect to it can only
// time out.
struct FullListener {
  int listenFd = -1;
  int filler = -1;
  uint16_t port = 0;

  FullListener() {
    listenFd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(a);
    bind(listenFd, (struct sockaddr*)&a, sizeof(a));
    listen(listenFd, 0);
    getsockname(listenFd, (struct sockaddr*)&a, &size);
    port = ntohs(a.sin_port);
    filler = socket(AF_INET, SOCK_STREAM, 0);
    connect(filler, (struct sockaddr*)&a, sizeof(a));
  }
  ~FullListener() {
    close(filler);
    close(listenFd);
  }
};

// Elapsed milliseconds of a failed connect to a full listener.
long long TimedFailedConnect(int timeoutMs) {
  FullListener full;
  CSocket s;
  long long start = kt::NowMs();
  EXPECT_EQ(CSOCKET_FAILED, s.Connect(kLoopback, full.port, timeoutMs));
  long long elapsed = kt::NowMs() - start;
  EXPECT_EQ(0, s.IsConnected());
  EXPECT_EQ(ETIMEDOUT, s.LastError());
  return elapsed;
}

TEST(CSocketConnect, WaitIsDerivedFromTheTimeOut) {
  struct {
    int timeoutMs;
    int waitMs;
  } cases[] = {{1500, 1000}, {999, 999}, {1000, 1000}, {2999, 2000}, {5000, 5000},
               {1, 1},       {0, 0},     {-20, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.waitMs, CSocket::ConnectWaitMs(c.timeoutMs)) << c.timeoutMs;
  }
}

TEST(CSocketConnect, TimeOutOf1500WaitsOneSecond) {
  long long elapsed = TimedFailedConnect(1500);
  EXPECT_GE(elapsed, 950);
  EXPECT_LT(elapsed, 1450);  // not the 1.5 s asked for
}

TEST(CSocketConnect, TimeOutBelowASecondWaitsThatLong) {
  long long elapsed = TimedFailedConnect(999);
  EXPECT_GE(elapsed, 950);
  EXPECT_LT(elapsed, 5000);
}

TEST(CSocketConnect, NameThatDoesNotResolveFails) {
  CSocket s;
  char host[] = "no-such-card.invalid";
  EXPECT_EQ(CSOCKET_FAILED, s.Connect(host, 5869, 1000));
  EXPECT_EQ(0, s.IsConnected());
  EXPECT_EQ(EHOSTUNREACH, s.LastError());
}

TEST(CSocketConnect, RefusedPortFailsAtOnce) {
  uint16_t port;
  {
    nt::ScriptedPeer peer;  // a port that was free a moment ago and is closed now
    ASSERT_TRUE(peer.Start(nullptr));
    port = peer.Port();
  }
  CSocket s;
  long long start = kt::NowMs();
  EXPECT_EQ(CSOCKET_FAILED, s.Connect(kLoopback, port, 5000));
  EXPECT_LT(kt::NowMs() - start, 2000);
  EXPECT_EQ(ECONNREFUSED, s.LastError());
  EXPECT_EQ(0, s.IsConnected());
}

TEST(CSocketConnect, StatesAndPortFollowConnectAndClose) {
  nt::ScriptedPeer peer;
  ASSERT_TRUE(peer.Start([](int fd) { nt::WaitPeerClosed(fd, 5000); }));
  CSocket s;
  EXPECT_EQ(0, s.IsConnected());
  ASSERT_EQ(0, s.Connect(kLoopback, peer.Port(), 1000));
  EXPECT_EQ(1, s.IsConnected());
  EXPECT_EQ(0, s.Close());
  EXPECT_EQ(0, s.IsConnected());
  EXPECT_EQ(0, s.Close());  // a second close is harmless
  // A closed object connects again.
  ASSERT_EQ(0, s.Connect(kLoopback, peer.Port(), 1000));
  EXPECT_EQ(1, s.IsConnected());
}

TEST(CSocketConnect, ReconnectReleasesTheOldDescriptor) {
  // The peer hangs up at once, so only our side holds descriptors once it
  // has served a connection.
  nt::ScriptedPeer peer;
  ASSERT_TRUE(peer.Start([](int) {}));
  CSocket s;
  ASSERT_EQ(0, s.Connect(kLoopback, peer.Port(), 1000));
  ASSERT_TRUE(kt::WaitFor([&] { return peer.Served() == 1; }, 5000));
  int before = nt::OpenDescriptors();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(0, s.Connect(kLoopback, peer.Port(), 1000));
  ASSERT_TRUE(kt::WaitFor([&] { return peer.Served() == 6; }, 5000));
  EXPECT_EQ(before, nt::OpenDescriptors());
  s.Close();
  EXPECT_EQ(before - 1, nt::OpenDescriptors());
}

TEST(CSocketConnect, ConnectedSocketBlocks) {
  // The transports rely on a blocking socket after the connect.
  struct Probe : CSocket {
    int Flags() { return fcntl(m_socket, F_GETFL); }
  };
  nt::ScriptedPeer peer;
  ASSERT_TRUE(peer.Start([](int fd) { nt::WaitPeerClosed(fd, 5000); }));
  Probe s;
  ASSERT_EQ(0, s.Connect(kLoopback, peer.Port(), 1000));
  EXPECT_EQ(0, s.Flags() & O_NONBLOCK);
}

TEST(CSocketRead, ReturnsWhatOneReadDelivers) {
  nt::ScriptedPeer peer;
  ASSERT_TRUE(peer.Start([](int fd) {
    nt::SendAll(fd, {1, 2, 3});
    nt::WaitPeerClosed(fd, 5000);
  }));
  CSocket s;
  ASSERT_EQ(0, s.Connect(kLoopback, peer.Port(), 1000));
  uint8_t buffer[10] = {};
  ASSERT_EQ(3, s.Read(buffer, sizeof(buffer), 5000));
  EXPECT_EQ(Bytes({1, 2, 3}), Bytes(buffer, buffer + 3));
  EXPECT_EQ(0, s.Read(buffer, 0, 5000));  // nothing asked, nothing waited for
  EXPECT_EQ(1, s.IsConnected());
}

TEST(CSocketRead, SilentPeerTimesOut) {
  nt::ScriptedPeer peer;
  ASSERT_TRUE(peer.Start([](int fd) { nt::WaitPeerClosed(fd, 10000); }));
  CSocket s;
  ASSERT_EQ(0, s.Connect(kLoopback, peer.Port(), 1000));
  uint8_t buffer[10];
  long long start = kt::NowMs();
  EXPECT_EQ(CSOCKET_TIMEOUT, s.Read(buffer, sizeof(buffer), 1200));
  long long elapsed = kt::NowMs() - start;
  EXPECT_GE(elapsed, 1150);
  EXPECT_LT(elapsed, 6000);
  EXPECT_EQ(ETIMEDOUT, s.LastError());
  EXPECT_EQ(1, s.IsConnected());  // a time-out leaves the closing to the caller
}

TEST(CSocketRead, ClosedPeerGivesTimeOutResult) {
  nt::ScriptedPeer peer;
  ASSERT_TRUE(peer.Start([](int) {}));  // accepts and hangs up at once
  CSocket s;
  ASSERT_EQ(0, s.Connect(kLoopback, peer.Port(), 1000));
  uint8_t buffer[10];
  long long start = kt::NowMs();
  EXPECT_EQ(CSOCKET_TIMEOUT, s.Read(buffer, sizeof(buffer), 5000));
  EXPECT_LT(kt::NowMs() - start, 5000);
}

TEST(CSocketRead, ClosedObjectFails) {
  CSocket s;
  uint8_t buffer[4];
  EXPECT_EQ(CSOCKET_FAILED, s.Read(buffer, sizeof(buffer), 100));
  EXPECT_EQ(CSOCKET_FAILED, s.Write(buffer, sizeof(buffer)));
}

TEST(CSocketWrite, WritesEverythingAndFailsOnAGonePeer) {
  Bytes got;
  std::atomic<bool> received{false};
  nt::ScriptedPeer peer;
  ASSERT_TRUE(peer.Start([&](int fd) {
    got = nt::RecvExactly(fd, 300000);
    received = true;
  }));
  CSocket s;
  ASSERT_EQ(0, s.Connect(kLoopback, peer.Port(), 1000));
  Bytes data(300000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i * 7);
  ASSERT_EQ((int)data.size(), s.Write(data.data(), (unsigned)data.size()));
  ASSERT_TRUE(kt::WaitFor([&] { return received.load(); }, 10000));
  EXPECT_EQ(data, got);

  // The peer has closed: writing on fails with -1 instead of raising SIGPIPE.
  int rc = 0;
  ASSERT_TRUE(kt::WaitFor(
      [&] {
        rc = s.Write(data.data(), 1000);
        return rc == CSOCKET_FAILED;
      },
      10000, 50));
  EXPECT_EQ(EPIPE, s.LastError());
}

}  // namespace
