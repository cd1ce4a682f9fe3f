// The HTTPS socket and the request exchange against a scripted TLS peer:
// the request head byte for byte, the answer head reader, bounded reads,
// the close-notify, and the connect failures. Each case in its own network
// namespace.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <string.h>

#include <string>

#include "https_test_util.h"
#include "net_test_util.h"
#include "proc_util.h"
#include "stdout_capture.h"
#include "xmlTcp.h"

namespace {

class HttpsSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ht::LogEverything();
    setenv("SSL_CERT_FILE", (dir.Path() + "/certs/ca.pem").c_str(), 1);
    setenv("VIDOZE_KNOWN_CARDS", (dir.Path() + "/known_cards").c_str(), 1);
  }
  void TearDown() override {
    sslSocket.Close();
    UnloadSSLLibrary();
  }

  // The peer answers every request with `answer`; true when it listens and
  // the global socket is connected to it.
  bool StartPeer(const std::string& answer, const std::vector<std::string>& extra = {}) {
    dir.Write("answer", answer);
    std::vector<std::string> argv = {kt::SourcePath("tests/https/tls_peer.py"), "--cert-dir",
                                     dir.Path() + "/certs", "--answer", dir.Path() + "/answer",
                                     "--record", dir.Path() + "/req"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!peer.Start(argv, dir.Path() + "/peer.out." + std::to_string(++starts))) return false;
    if (extra.size() == 1 && extra[0] == "--plain") return true;
    return LoadSSLLibrary() == 1 &&
           sslSocket.Connect((char*)"127.0.0.1", (unsigned)peer.Port(), 3000) == 0;
  }

  // Request `n` on connection `c` as the peer received it.
  std::string Received(int c, int n) {
    return kt::ReadFile(dir.Path() + "/req." + std::to_string(c) + "." + std::to_string(n));
  }

  int Send(const char* method, const char* path, const char* sid, const std::string& body,
           char* response, int* size) {
    return xmlTcpSendMessage(3, method, path, sid, (char*)body.data(), (int)body.size(), response,
                             size);
  }

  vt::TempDir dir;
  ht::Peer peer;
  int starts = 0;
};

const char kEmptyOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

TEST_F(HttpsSocketTest, RequestHeadsGoOutByteForByte) {
  ASSERT_TRUE(StartPeer(kEmptyOk));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(peer.Port()) + "\r\n";
  const std::string body(200, 'b');
  const struct {
    const char* method;
    const char* path;
    const char* sid;
    std::string body;
    std::string expected;
  } cases[] = {
      {"POST", "/cgi/bin", "S1D", body,
       "POST /cgi/bin HTTP/1.1\r\nUser-Agent: vidoze\r\n" + host +
           "Cookie: sid=S1D; path=/cgi/\r\nContent-Length: 200\r\nConnection: Keep-Alive\r\n\r\n" +
           body},
      {"POST", "/cgi/tftp_process", "S1D", "12345",
       "POST /cgi/tftp_process HTTP/1.1\r\nUser-Agent: vidoze\r\n" + host +
           "Cookie: sid=S1D; path=/cgi/\r\nContent-Length: 5\r\n"
           "Content-Type: application/octet-stream\r\nConnection: Keep-Alive\r\n\r\n12345"},
      {"GET", "/cgi/postlogin_rr", "", "",
       "GET /cgi/postlogin_rr HTTP/1.1\r\nUser-Agent: vidoze\r\n" + host +
           "Connection: Keep-Alive\r\n\r\n"},
      {"GET", "/cgi/logout_rkeladm", "S1D", "",
       "GET /cgi/logout_rkeladm HTTP/1.1\r\nUser-Agent: vidoze\r\n" + host +
           "Cookie: sid=S1D; path=/cgi/\r\nConnection: close\r\n\r\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    char response[64];
    int size = sizeof(response);
    ASSERT_EQ(0, Send(c.method, c.path, c.sid, c.body, response, &size)) << c.path;
    EXPECT_EQ(0, size);
    ++n;
    ASSERT_TRUE(kt::WaitFor([&] { return kt::FileExists(dir.Path() + "/req.1." + std::to_string(n)); }, 10000));
    EXPECT_EQ(c.expected, Received(1, n)) << c.path;
  }
}

TEST_F(HttpsSocketTest, AnEmptyPathLeavesTwoBlanks) {
  ASSERT_TRUE(StartPeer(kEmptyOk));
  ASSERT_EQ(1, sslSocket.SetRequestInfo("GET", "", "HTTP/1.1"));
  EXPECT_EQ(0, sslSocket.Write(nullptr, 0));  // the head alone: 0, like a failure
  ASSERT_TRUE(kt::WaitFor([&] { return kt::FileExists(dir.Path() + "/req.1.1"); }, 10000));
  EXPECT_EQ(0u, Received(1, 1).find("GET  HTTP/1.1\r\nUser-Agent: vidoze\r\n"));
}

TEST_F(HttpsSocketTest, HeaderLinesThatWouldOverflowTheHeadAreRefused) {
  ASSERT_TRUE(StartPeer(kEmptyOk));
  ASSERT_EQ(1, sslSocket.SetRequestInfo("POST", "/cgi/bin", "HTTP/1.1"));
  std::string tooLong = "X-Filler: " + std::string(500, 'f') + "\r\n";
  StdoutCapture capture;
  EXPECT_EQ(0, sslSocket.AddRequestHeaders(&tooLong[0]));
  EXPECT_NE(std::string::npos, capture.Take().find("Header string too long\n"));
  char ok[] = "X-Short: 1\r\n";
  EXPECT_EQ(1, sslSocket.AddRequestHeaders(ok));
  std::string body(16384, 'x');  // with the head, beyond the 16384-byte work area
  EXPECT_EQ(0, sslSocket.Write(&body[0], (unsigned)body.size()));
}

struct AnswerCase {
  const char* name;
  std::string answer;
  int status;
  int size;             // the value of responseSize after the call (-1: not checked)
  const char* body;     // the response's text (nullptr: not checked)
  const char* logLine;  // logged once per attempt (nullptr: none checked)
};

TEST_F(HttpsSocketTest, AnswerHeadsDecideTheStatus) {
  const AnswerCase cases[] = {
      {"200 with body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0, 5, "hello", nullptr},
      {"200 empty", kEmptyOk, 0, 0, "", nullptr},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", 0, 0, "", nullptr},
      {"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", 0x234, -1, nullptr, nullptr},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", 0x234, -1,
       nullptr, nullptr},
      {"no length", "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\n\r\n", 0x232, -1, nullptr,
       "Failed to find Content-Length field in HTTP headers!!\n"},
      {"head too big", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(9000, 'h') + "\r\n\r\n", 0x232,
       -1, nullptr, "Buffer overflow!\n"},
      {"body beyond the caller's room", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'o'),
       0x232, -1, nullptr, "Output buffer too small!!\n\n"},
      // Lengths that wrapped the size check round (the body read then
      // cleared far past the answer area) or were cut to a small one.
      {"length just under 2^32", "HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\nhello",
       0x232, -1, nullptr, "Buffer not big enough for content body"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhello", 0x232, -1,
       nullptr, "Buffer not big enough for content body"},
      {"length beyond 32 bits", "HTTP/1.1 200 OK\r\nContent-Length: 4294967301\r\n\r\nhello",
       0x232, -1, nullptr, "Buffer not big enough for content body"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    sslSocket.Close();
    peer.Stop();
    ASSERT_TRUE(StartPeer(c.answer));
    char response[32];
    memset(response, 'z', sizeof(response));
    int size = sizeof(response);
    StdoutCapture capture;
    int status = Send("POST", "/cgi/bin", "S", "x", response, &size);
    std::string log = capture.Take();
    EXPECT_EQ(c.status, status);
    if (c.size >= 0) {
      EXPECT_EQ(c.size, size);
    }
    if (c.body != nullptr) {
      EXPECT_STREQ(c.body, response);
    }
    if (c.logLine != nullptr) {
      size_t count = 0;
      for (size_t at = log.find(c.logLine); at != std::string::npos; at = log.find(c.logLine, at + 1)) ++count;
      EXPECT_EQ(3u, count) << "one line per attempt\n" << log;
    }
  }
}

// Every failed attempt leaves the connection in step: the next request
// reads its own answer, not what was left of the last one.
TEST_F(HttpsSocketTest, AFailedAttemptDoesNotLeaveTheNextRequestOutOfStep) {
  ASSERT_TRUE(StartPeer("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'o')));
  char small[8];
  int size = sizeof(small);
  EXPECT_EQ(0x232, Send("POST", "/cgi/bin", "S", "x", small, &size));
  char large[64] = {0};
  size = sizeof(large);
  EXPECT_EQ(0, Send("POST", "/cgi/bin", "S", "x", large, &size));
  EXPECT_EQ(40, size);
  EXPECT_EQ(std::string(40, 'o'), std::string(large));
}

TEST_F(HttpsSocketTest, ReadOfACardThatSaysNothingEndsAtItsTimeOut) {
  ASSERT_TRUE(StartPeer("", {"--silent"}));
  char buffer[16];
  long long start = kt::NowMs();
  EXPECT_EQ(0, sslSocket.Read(buffer, sizeof(buffer), 1000));
  long long took = kt::NowMs() - start;
  EXPECT_GE(took, 900);
  EXPECT_LT(took, 10000);
  // The head has one deadline for all of it (30 s unless given).
  start = kt::NowMs();
  char head[256];
  EXPECT_EQ(0, sslSocket.ReadHttpHeaders(head, sizeof(head), 2000));
  took = kt::NowMs() - start;
  EXPECT_GE(took, 1900);
  EXPECT_LT(took, 10000);
}

TEST_F(HttpsSocketTest, CloseSendsACloseNotify) {
  ASSERT_TRUE(StartPeer(kEmptyOk));
  EXPECT_EQ(0, sslSocket.Close());
  EXPECT_EQ(0, sslSocket.IsConnected());
  // The peer creates the file before it writes it: wait for the text.
  ASSERT_TRUE(kt::WaitFor([&] { return !kt::ReadFile(dir.Path() + "/req.1.end").empty(); }, 10000));
  EXPECT_EQ("close-notify", kt::ReadFile(dir.Path() + "/req.1.end"));
  EXPECT_EQ(0, sslSocket.Close()) << "a second Close is harmless";
}

// The global connection outlives main; a program that ends without closing
// it must still end cleanly (and say goodbye to the card).
TEST_F(HttpsSocketTest, AProgramEndingWithTheSessionOpenEndsCleanly) {
  ASSERT_TRUE(StartPeer(kEmptyOk));
  sslSocket.Close();
  UnloadSSLLibrary();
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    bool up = LoadSSLLibrary() == 1 &&
              sslSocket.Connect((char*)"127.0.0.1", (unsigned)peer.Port(), 3000) == 0;
    exit(up ? 0 : 3);
  }
  int status = -1;
  ASSERT_TRUE(kt::WaitExit(child, 20000, &status));
  EXPECT_EQ(0, status);
  ASSERT_TRUE(kt::WaitFor([&] { return kt::FileExists(dir.Path() + "/req.2.end"); }, 10000));
  EXPECT_EQ("close-notify", kt::ReadFile(dir.Path() + "/req.2.end"));
}

TEST_F(HttpsSocketTest, ConnectFailuresReleaseEverything) {
  CSSLSocket socket;
  StdoutCapture capture;
  EXPECT_EQ(0x21E, socket.Connect((char*)"127.0.0.1", 9, 1000));
  EXPECT_NE(std::string::npos, capture.Take().find("SSL Library not loaded!\n"));

  ASSERT_EQ(1, LoadSSLLibrary());
  int before = nt::OpenDescriptors();
  EXPECT_EQ(-1, socket.Connect((char*)"127.0.0.1", 9, 1000)) << "nothing listens on port 9";
  EXPECT_EQ(0, socket.IsConnected());

  ASSERT_TRUE(StartPeer("", {"--plain"}));
  before = nt::OpenDescriptors();
  StdoutCapture handshake;
  EXPECT_EQ(0x21E, socket.Connect((char*)"127.0.0.1", (unsigned)peer.Port(), 3000));
  EXPECT_NE(std::string::npos, handshake.Take().find("Failed SSL connect operation\n"));
  EXPECT_EQ(0, socket.IsConnected());
  EXPECT_EQ(before, nt::OpenDescriptors());
}

}  // namespace
