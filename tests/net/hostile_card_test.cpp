// A card on the network that is hostile or broken (tests/net/hostile_card.py):
// every wait of the library ends by its deadline, nothing is taken from a
// peer other than the card's, and a refused certificate says why. Each case
// in its own network namespace; the card is a real peer on 127.0.0.0/8.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <algorithm>
#include <unistd.h>

#include <string>
#include <vector>

#include "csocket.h"
#include "https_test_util.h"
#include "net_test_util.h"
#include "proc_util.h"
#include "stdout_capture.h"
#include "vidoze.h"
#include "vidoze_test_util.h"
#include "vidoze_transport.h"
#include "xmlTcp.h"
#include "zova_os_ftp.h"

namespace {

const char kCard[] = "127.0.0.1";

class HostileCard : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VIDOZE_KNOWN_CARDS", (dir.Path() + "/known_cards").c_str(), 1);
    setenv("SSL_CERT_FILE", (dir.Path() + "/certs/ca.pem").c_str(), 1);
    unsetenv("VIDOZE_TLS_INSECURE");
  }
  void TearDown() override {
    sslSocket.Close();
    UnloadSSLLibrary();
  }

  // Starts the fixture in `mode` on address:port (0: any port) with extra switches.
  bool Start(const std::string& mode, const std::vector<std::string>& extra = {},
             const std::string& address = kCard, int port = 0) {
    std::vector<std::string> argv = {kt::SourcePath("tests/net/hostile_card.py"),
                                     "--mode",      mode,
                                     "--address",   address,
                                     "--port",      std::to_string(port),
                                     "--cert-dir",  dir.Path() + "/certs",
                                     "--record",    dir.Path() + "/record"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return card.Start(argv, dir.Path() + "/card.out." + std::to_string(++starts));
  }
  std::string Record(const std::string& suffix = "") {
    return kt::ReadFile(dir.Path() + "/record" + suffix);
  }

  // A card at address that takes the TCP connection and never answers the
  // ClientHello: the handshake ends with the connect's time-out.
  void ExpectSilentHandshakeEnds(std::string address) {
    ASSERT_TRUE(Start("silent", {}, address));
    ASSERT_EQ(1, LoadSSLLibrary());
    long long start = kt::NowMs();
    EXPECT_EQ(VIDOZE_ERR_SOCKET_CREATE,
              sslSocket.Connect(&address[0], (unsigned)card.Port(), 2000));
    long long took = kt::NowMs() - start;
    EXPECT_GE(took, 1500) << address;
    EXPECT_LT(took, 4000) << address;
    EXPECT_EQ(0, sslSocket.IsConnected());
  }

  // A card at address whose head comes one byte every 0.2 s: one deadline
  // for all of it.
  void ExpectDribbledHeadEnds(std::string address) {
    ASSERT_TRUE(Start("http-dribble", {"--every", "0.2", "--hang-up-after", "20"}, address));
    ASSERT_EQ(1, LoadSSLLibrary());
    ASSERT_EQ(0, sslSocket.Connect(&address[0], (unsigned)card.Port(), 3000));
    ASSERT_EQ(1, sslSocket.SetRequestInfo("GET", "/", "HTTP/1.1"));
    ASSERT_EQ(0, sslSocket.Write(nullptr, 0));
    char head[1024];
    unsigned length = 0;
    int status = -1;
    long long start = kt::NowMs();
    EXPECT_EQ(0, xmlReadHttpHeaders(&sslSocket, head, sizeof(head), &length, 2000, &status));
    long long took = kt::NowMs() - start;
    EXPECT_GE(took, 1800) << address;
    EXPECT_LT(took, 4000) << address;
    EXPECT_EQ(0, status);
  }

  vt::TempDir dir;
  ht::Peer card;
  int starts = 0;
};

// ---------------------------------------------------------------------------
// Every wait ends

// A card that takes the TCP connection and never answers the ClientHello:
// the handshake ends with the connect's time-out (before: never).
TEST_F(HostileCard, SilentTlsPeerEndsTheHandshakeAtTheConnectTimeOut) {
  ExpectSilentHandshakeEnds(kCard);
  // A reconnect (after the card dropped a connection) has the same bound.
  card.Stop();
  dir.Write("answer", "");
  ASSERT_TRUE(Start("http-answer", {"--answer", dir.Path() + "/answer", "--silent-after", "1"}));
  ASSERT_EQ(0, sslSocket.Connect((char*)kCard, (unsigned)card.Port(), 2000));
  long long start = kt::NowMs();
  EXPECT_EQ(VIDOZE_ERR_SOCKET_CREATE, sslSocket.Reconnect());
  EXPECT_LT(kt::NowMs() - start, 5000);
  // What `kelctl trust` asks for: the same bound (3 s there).
  VIDOZE_CARD_CERTIFICATE cert;
  start = kt::NowMs();
  EXPECT_EQ(VIDOZE_ERR_SOCKET_CREATE, vidozeGetCardCertificate(kCard, card.Port(), &cert));
  EXPECT_LT(kt::NowMs() - start, 5000);
}

// A head that comes one byte every 0.2 s: one deadline for all of it
// (before: 5 s for each byte, so the head went on as long as the card liked).
TEST_F(HostileCard, DribbledHttpHeadEndsAtOneDeadline) { ExpectDribbledHeadEnds(kCard); }

// The same bounds for a card on an IPv6 address (whose certificate names
// it as an IP address).
TEST_F(HostileCard, WaitsEndOnIpv6AsOnIpv4) {
  ExpectSilentHandshakeEnds("::1");
  card.Stop();
  ExpectDribbledHeadEnds("::1");
}

// A reply line without an end, and continuation lines without an end, both
// sent as fast as they are taken: the reply is capped and ends at once
// (before: read for as long as the server went on, a core at 100 %).
TEST_F(HostileCard, EndlessFtpReplyIsCapped) {
  for (const char* mode : {"ftp-endless-line", "ftp-endless-more"}) {
    ASSERT_TRUE(Start(mode, {"--hang-up-after", "20"}));
    CSocket control;
    ASSERT_EQ(0, control.Connect((char*)kCard, (unsigned)card.Port(), 2000)) << mode;
    int fd = control.Detach();
    long long start = kt::NowMs();
    EXPECT_EQ(-1, sockGetReply(fd, nullptr, 0)) << mode;
    EXPECT_LT(kt::NowMs() - start, 5000) << mode;
    close(fd);
    card.Stop();
  }
}

class HostileSpcmpCard : public HostileCard {
 protected:
  void TearDown() override {
    if (initialised) api->vidozeUninit();
    HostileCard::TearDown();
  }
  // The fixture as the card at address, on the SPCMP-over-TCP port.
  void StartCard(const std::vector<std::string>& extra, const std::string& address) {
    ASSERT_TRUE(Start("spcmp", extra, address, 5869));
    api = vidozeGetInterface(VIDOZE_USER_SIGNATURE);
    ASSERT_NE(nullptr, api);
    ZOVA_TRANSPORT_INFO info = nt::TcpSession(address);
    ASSERT_EQ(0, api->zovaSetTransportSessionInfo(&info));
    ASSERT_EQ(0, api->vidozeInit());
    initialised = true;
  }
  const vidozeInterface* api = nullptr;
  bool initialised = false;
};

// A card that takes 6 s over a command, and one whose answer comes in pieces
// of 1 to 3 bytes: each is one answer to one request (before: 0x209 with the
// command sent three times, and 0x20B after three tries). The same on an
// IPv6 address.
TEST_F(HostileSpcmpCard, SlowOrPiecemealAnswerIsReadWhole) {
  const struct {
    std::vector<std::string> args;
    int atLeastMs;
    const char* address;
  } cases[] = {
      {{"--delay", "6"}, 5900, "127.0.0.5"},
      {{"--pieces"}, 0, "127.0.0.5"},
      {{"--pieces"}, 0, "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    StartCard(c.args, c.address);
    char out[128] = {0};
    int status = -1;
    long long start = kt::NowMs();
    EXPECT_EQ(0, api->spcmpObjectName(3, (char*)"slow", out, sizeof(out), &status)) << c.args[0];
    EXPECT_GE(kt::NowMs() - start, c.atLeastMs);
    EXPECT_EQ(0, status);
    EXPECT_STREQ("answer of a slow card", out) << c.args[0];
    std::string record = Record();
    EXPECT_EQ(1, (int)std::count(record.begin(), record.end(), '\n'))
        << c.args[0] << ": the card received the command once\n" << record;
    api->vidozeUninit();
    initialised = false;
    card.Stop();
    unlink((dir.Path() + "/record").c_str());
  }
}

// ---------------------------------------------------------------------------
// Nothing from the wrong peer

// An answer whose RC is not a number is not a success (before: it was).
TEST_F(HostileCard, NonNumericReturnCodeIsAnInvalidAnswer) {
  const std::string body = "<XML><RC>zz</RC><SID>S1D</SID><CMDOUTPUT>fine</CMDOUTPUT></XML>";
  dir.Write("answer", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body);
  ASSERT_TRUE(Start("http-answer", {"--answer", dir.Path() + "/answer"}));
  ASSERT_EQ(1, LoadSSLLibrary());
  ASSERT_EQ(0, sslSocket.Connect((char*)kCard, (unsigned)card.Port(), 3000));
  char out[64] = {0};
  int status = -1;
  EXPECT_EQ(VIDOZE_ERR_INVALID_RESPONSE, xmlTcpObjectName(3, (char*)"getoid 1 1", out,
                                                          sizeof(out), &status));
  char sid[64] = {0};
  EXPECT_EQ(VIDOZE_ERR_LOGIN, xmlTcpLogin(3, "admin", "admin", sid, sizeof(sid)));
  EXPECT_STREQ("", sid);
}

// A setoid that worked (RC 0) with more output than the area holds: the
// output is dropped, the write is a success and goes out once (before: 0x20E,
// and the API sent it three times).
TEST_F(HostileCard, SetoidWithLargeOutputIsASuccessSentOnce) {
  const std::string body = "<XML><RC>0</RC><CMDOUTPUT>" + std::string(5000, 'o') +
                           "</CMDOUTPUT></XML>";
  dir.Write("answer", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body);
  ASSERT_TRUE(Start("http-answer", {"--answer", dir.Path() + "/answer"}));
  ASSERT_EQ(1, LoadSSLLibrary());
  ASSERT_EQ(0, sslSocket.Connect((char*)kCard, (unsigned)card.Port(), 3000));
  int status = -1;
  EXPECT_EQ(0, xmlTcpObjectIdSet(3, 17, 2, 0, (char*)"value", &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ("request\n", Record());
}

// Strict reading of return codes: what a card writes, and what it must not.
TEST(XmlReturnCode, OnlyHexadecimalNumbersAreReturnCodes) {
  const struct {
    const char* text;
    bool ok;
    unsigned value;
  } cases[] = {
      {"0", true, 0},       {"0x140000", true, 0x140000}, {" 2a ", true, 0x2a},
      {"zz", false, 0},     {"", false, 0},               {"0x", false, 0},
      {"12zz", false, 0},   {"-1", false, 0},             {"1 2", false, 0},
      {"100000000", false, 0},
      // One prefix at most: a second one is no digit (before: 0x0xC read as 12).
      {"0x0xC", false, 0},  {"0X0X1", false, 0},
  };
  for (const auto& c : cases) {
    unsigned value = 7;
    EXPECT_EQ(c.ok, xmlParseHex(c.text, &value)) << c.text;
    if (c.ok) {
      EXPECT_EQ(c.value, value) << c.text;
    }
  }
}

// Bad arguments still leave the caller's status and screen tidy: the head
// reader clears the HTTP status, and the login erases its progress text.
TEST(XmlBadArguments, StatusClearedAndProgressErased) {
  char head[16];
  unsigned length = 0;
  int status = 77;
  EXPECT_EQ(0, xmlReadHttpHeaders(nullptr, head, sizeof(head), &length, 100, &status));
  EXPECT_EQ(0, status);
  vidozeSetOutputEnable(1);
  char sid[16];
  StdoutCapture capture;
  EXPECT_EQ(VIDOZE_ERR_INVALID_PARAMETER, xmlTcpLogin(3, nullptr, "secret", sid, sizeof(sid)));
  EXPECT_EQ("\r" + std::string(73, ' ') + "\r", capture.Take());
  vidozeSetOutputEnable(0);
}

// ---------------------------------------------------------------------------
// A refused certificate says why

// What kelctl says of each refusal.
const char* const Reasons[] = {
    "", "it is not signed by a trusted authority", "it was issued for another name",
    "it has expired", "it is not yet valid", "it is not the one pinned for this card"};

class HostileCertificate : public HostileCard {
 protected:
  // kelctl over HTTPS to the card: a failed connect, the reason, the card
  // and the command that would trust it on standard error. Its text.
  std::string ExpectKelctlTells(const std::string& what, const std::string& reason) {
    std::string card_ = std::string(kCard) + ":" + std::to_string(card.Port());
    kt::RunResult r = kt::Run({kt::BinPath("kelctl"), "-T", "https", "-H", card_, "-U", "admin",
                               "ip"},
                              30000,
                              {"KELCTL_PASSWORD=admin", "SSL_CERT_FILE=" + dir.Path() + "/certs/ca.pem",
                               "VIDOZE_KNOWN_CARDS=" + dir.Path() + "/known_cards"});
    EXPECT_NE(0, r.status) << what;
    EXPECT_NE(std::string::npos, r.err.find(card_ + ": certificate refused: " + reason))
        << what << "\n" << r.err;
    EXPECT_NE(std::string::npos, r.err.find("run: kelctl trust " + card_)) << what << "\n" << r.err;
    return r.err;
  }
};

TEST_F(HostileCertificate, RefusedCertificateTellsItsReason) {
  const struct {
    const char* cert;
    int reason;  // 0: accepted
  } cases[] = {
      {"ca", 0},
      {"self-signed", VIDOZE_TLS_REFUSED_UNTRUSTED},
      {"wrong-name", VIDOZE_TLS_REFUSED_WRONG_NAME},
      {"expired", VIDOZE_TLS_REFUSED_EXPIRED},
      {"not-yet-valid", VIDOZE_TLS_REFUSED_NOT_YET_VALID},
  };
  ASSERT_EQ(1, LoadSSLLibrary());
  for (const auto& c : cases) {
    kt::Run({"rm", "-rf", dir.Path() + "/certs"});
    dir.Write("answer", "");
    ASSERT_TRUE(Start("http-answer", {"--cert", c.cert, "--answer", dir.Path() + "/answer"}));
    int rc = sslSocket.Connect((char*)kCard, (unsigned)card.Port(), 3000);
    VIDOZE_TLS_REFUSAL refusal;
    memset(&refusal, 0x55, sizeof(refusal));
    if (c.reason == 0) {
      EXPECT_EQ(0, rc) << c.cert;
      EXPECT_EQ(0, vidozeGetTlsRefusal(&refusal)) << c.cert;
    } else {
      EXPECT_EQ(VIDOZE_ERR_SOCKET_CREATE, rc) << c.cert;
      ASSERT_EQ(1, vidozeGetTlsRefusal(&refusal)) << c.cert;
      EXPECT_EQ(c.reason, refusal.reason) << c.cert;
      EXPECT_STREQ(kCard, refusal.host);
      EXPECT_EQ(card.Port(), refusal.port);
      EXPECT_STREQ(ht::Fingerprint(dir.Path() + "/certs/card.pem").c_str(), refusal.presented);
      EXPECT_STREQ("", refusal.pinned);
    }
    sslSocket.Close();
    if (c.reason != 0) ExpectKelctlTells(c.cert, Reasons[c.reason]);
    card.Stop();
  }
  // A pin is the user's word: another certificate, even a CA-signed one, is
  // refused with both fingerprints.
  kt::Run({"rm", "-rf", dir.Path() + "/certs"});
  ASSERT_TRUE(Start("http-answer", {"--answer", dir.Path() + "/answer"}));
  std::string pin;
  for (int i = 0; i < 32; ++i) pin += std::string(i ? ":" : "") + "0" + std::to_string(i % 10);
  dir.Write("known_cards", std::string(kCard) + " " + pin + "\n");
  EXPECT_EQ(VIDOZE_ERR_SOCKET_CREATE, sslSocket.Connect((char*)kCard, (unsigned)card.Port(), 3000));
  VIDOZE_TLS_REFUSAL refusal;
  ASSERT_EQ(1, vidozeGetTlsRefusal(&refusal));
  EXPECT_EQ(VIDOZE_TLS_REFUSED_PIN_CHANGED, refusal.reason);
  EXPECT_EQ(pin, refusal.pinned);
  EXPECT_STREQ(ht::Fingerprint(dir.Path() + "/certs/card.pem").c_str(), refusal.presented);
  sslSocket.Close();
  std::string err = ExpectKelctlTells("pinned", Reasons[VIDOZE_TLS_REFUSED_PIN_CHANGED]);
  EXPECT_NE(std::string::npos, err.find("pinned SHA-256 " + pin)) << err;
  EXPECT_NE(std::string::npos, err.find("now    SHA-256 " + std::string(refusal.presented))) << err;
  // The next connect that works leaves nothing to tell.
  unlink((dir.Path() + "/known_cards").c_str());
  EXPECT_EQ(0, sslSocket.Connect((char*)kCard, (unsigned)card.Port(), 3000));
  EXPECT_EQ(0, vidozeGetTlsRefusal(&refusal));
}

}  // namespace
