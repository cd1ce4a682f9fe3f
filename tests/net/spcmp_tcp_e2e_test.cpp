// SPCMP over TCP through the interface table, as an outside program uses it,
// against the simulator's network face (CHAP login, one message per
// connection). Each case runs in its own network namespace, so the card
// listens on its fixed ports at 127.0.0.5.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "net_test_util.h"
#include "proc_util.h"
#include "vidoze.h"
#include "vidoze_private.h"
#include "vidoze_test_util.h"
#include "vidoze_transport.h"

extern "C" int spcmpTcpSendMessage(int ntvType, unsigned char packetType, void* request,
                                   int requestLength, void* response, int responseSize,
                                   int* status);

namespace {

using nt::Bytes;

const char kCardAddress[] = "127.0.0.5";

class SpcmpTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    api = vidozeGetInterface(VIDOZE_USER_SIGNATURE);
    ASSERT_NE(nullptr, api);
  }
  void TearDown() override {
    if (initialised) api->vidozeUninit();
  }

  void StartCard(const std::vector<std::string>& args = {}) {
    ASSERT_TRUE(card.Start(kCardAddress, args)) << kt::ReadFile(card.Path("card.out"));
  }

  // Session type 3 with the card's login, then vidozeInit.
  void Open(unsigned supportedType = VIDOZE_SESSION_SPCMP_TCP, const char* password = "admin") {
    ZOVA_TRANSPORT_INFO info = nt::TcpSession(kCardAddress, supportedType, password);
    ASSERT_EQ(0, api->zovaSetTransportSessionInfo(&info));
    ASSERT_EQ(0, api->vidozeInit());
    initialised = true;
  }

  int Command(const char* line, char* out, int size, int* status) {
    return api->spcmpObjectName(3, (char*)line, out, size, status);
  }

  Bytes LastReceived() {
    std::vector<Bytes> all = card.Received();
    return all.empty() ? Bytes() : all.back();
  }

  const vidozeInterface* api = nullptr;
  bool initialised = false;
  vt::TempDir dir;
  nt::NetCard card{dir.Path()};
};

TEST_F(SpcmpTcp, CommandLine) {
  StartCard();
  Open();
  char out[512] = {0};
  int status = -1;
  ASSERT_EQ(0, Command("getniccfg", out, sizeof(out), &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ(0, strncmp(out, "IPADDR=", 7)) << out;
  Bytes sent = LastReceived();
  ASSERT_GE(sent.size(), 5u);
  EXPECT_EQ(0x50, sent[0]);
  EXPECT_EQ(Bytes(vt::Text("getniccfg")), Bytes(sent.begin() + 4, sent.end() - 1));
  EXPECT_EQ(1, card.LogCount("login of 'admin' accepted"));
  EXPECT_EQ(1, card.LogCount("on port 5869"));
}

TEST_F(SpcmpTcp, ObjectReadAndWrite) {
  StartCard();
  Open();
  char value[64] = {0};
  int status = -1;
  ASSERT_EQ(0, api->spcmpObjectIdGet(3, 16, 2, 0, value, sizeof(value), &status));
  EXPECT_EQ(0, status);
  EXPECT_STREQ(kCardAddress, value);
  Bytes read = LastReceived();
  ASSERT_EQ(9u, read.size());
  EXPECT_EQ(0x30, read[0]);
  EXPECT_EQ(Bytes({0x90, 0x00, 0x02, 0x00}), Bytes(read.begin() + 4, read.end() - 1));

  status = -1;
  ASSERT_EQ(0, api->spcmpObjectIdSet(3, 17, 2, 0, (char*)"abc", &status));
  EXPECT_EQ(0, status);
  Bytes write = LastReceived();
  ASSERT_EQ(13u, write.size());
  EXPECT_EQ(Bytes({0x30, 13, 0}), Bytes(write.begin(), write.begin() + 3));
  EXPECT_EQ(Bytes({0x11, 0x00, 0x02, 'a', 'b', 'c', 0, 0}),
            Bytes(write.begin() + 4, write.end() - 1));

  memset(value, 0, sizeof(value));
  ASSERT_EQ(0, api->spcmpObjectIdGet(3, 17, 2, 0, value, sizeof(value), &status));
  EXPECT_STREQ("abc", value) << "the card kept what was written";

  // Over TCP the value travels as bytes, not inside a quoted command line:
  // a quote or a tab in it is no danger here and goes as it is.
  ASSERT_EQ(0, api->spcmpObjectIdSet(3, 17, 2, 0, (char*)"a \"b\"\tc", &status));
  write = LastReceived();
  EXPECT_EQ(Bytes({0x11, 0x00, 0x02, 'a', ' ', '"', 'b', '"', '\t', 'c', 0, 0}),
            Bytes(write.begin() + 4, write.end() - 1));
}

TEST_F(SpcmpTcp, EventPollGoesWithoutTheWaitFlag) {
  StartCard({"--hold-ms", "0"});
  Open();
  char out[256] = {0};
  int status = -1;
  ASSERT_EQ(0, Command("getevents -t30", out, sizeof(out), &status));
  EXPECT_STREQ("EVENT=\"heartbeat\";", out);
  EXPECT_EQ(0x50, LastReceived().at(0));
}

TEST_F(SpcmpTcp, PortFollowsTheSupportedType) {
  const struct {
    unsigned supportedType;
    const char* port;
  } cases[] = {{3, "on port 5869"}, {4, "on port 5869"}, {1, "on port 5860"}, {0, "on port 5860"}};
  StartCard();
  int expected5869 = 0, expected5860 = 0;
  for (const auto& c : cases) {
    Open(c.supportedType);
    char out[512];
    int status = -1;
    EXPECT_EQ(0, Command("getniccfg", out, sizeof(out), &status)) << c.supportedType;
    api->vidozeUninit();
    initialised = false;
    (strstr(c.port, "5869") ? expected5869 : expected5860)++;
    EXPECT_EQ(expected5869, card.LogCount("on port 5869")) << c.supportedType;
    EXPECT_EQ(expected5860, card.LogCount("on port 5860")) << c.supportedType;
  }
}

// A session whose card was not probed finds the port on its first
// connection and keeps it; a card of the older kind is asked on its port
// without a probe, and forgetting the session forgets the port too.
TEST_F(SpcmpTcp, UnprobedCardFindsItsPort) {
  const struct {
    bool older;
    int on5869, on5860;  // connections the card took in three requests
  } cases[] = {{false, 3, 0}, {true, 0, 3}};
  for (const auto& c : cases) {
    vt::TempDir own;
    nt::NetCard one{own.Path()};
    std::vector<std::string> args;
    if (c.older) args.push_back("--net-older");
    ASSERT_TRUE(one.Start(kCardAddress, args)) << kt::ReadFile(one.Path("card.out"));
    Open();
    vidoze_private::TcpPortUnknown();
    for (int i = 0; i < 3; ++i) {
      char out[512];
      int status = -1;
      EXPECT_EQ(0, Command("getniccfg", out, sizeof(out), &status)) << c.older << " request " << i;
    }
    EXPECT_EQ(c.on5869, one.LogCount("on port 5869")) << c.older;
    EXPECT_EQ(c.on5860, one.LogCount("on port 5860")) << c.older;
    vidoze_private::ForgetSession();
    initialised = false;
    if (c.older) {
      // Forgotten: a session of the newer kind no longer falls back.
      Open();
      char out[512];
      int status = -1;
      EXPECT_EQ(VIDOZE_ERR_CONNECT, Command("getniccfg", out, sizeof(out), &status));
      EXPECT_EQ(c.on5860, one.LogCount("on port 5860"));
    }
    one.Stop();
  }
}

TEST_F(SpcmpTcp, CardFaults) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* password;
    int expected;
    int logins;  // logins the card saw: one per try
  } cases[] = {
      {"wrong password", {}, "wrong", VIDOZE_ERR_AUTHENTICATION, 3},
      {"card checks another password", {"--net-wrong-password"}, "admin",
       VIDOZE_ERR_AUTHENTICATION, 3},
      {"wrong result identifier", {"--net-wrong-result-id"}, "admin", VIDOZE_ERR_AUTHENTICATION,
       3},
      {"challenge value of 64 bytes", {"--net-value-size", "64"}, "admin",
       VIDOZE_ERR_AUTHENTICATION, 0},
      {"wrong msgID", {"--wrong-msgid"}, "admin", VIDOZE_ERR_INVALID_MESSAGE_ID, 3},
      {"wrong type", {"--wrong-type"}, "admin", VIDOZE_ERR_INVALID_MESSAGE_TYPE, 3},
      {"answer cut short", {"--net-cut", "20"}, "admin", VIDOZE_ERR_INVALID_RESPONSE, 3},
  };
  for (const auto& c : cases) {
    vt::TempDir caseDir;
    nt::NetCard faulty(caseDir.Path());
    ASSERT_TRUE(faulty.Start(kCardAddress, c.args)) << c.what;
    Open(VIDOZE_SESSION_SPCMP_TCP, c.password);
    char out[512];
    int status = -1;
    EXPECT_EQ(c.expected, Command("getniccfg", out, sizeof(out), &status)) << c.what;
    EXPECT_EQ(-1, status) << c.what << ": no status from a failed request";
    EXPECT_EQ(c.logins, faulty.LogCount("login of 'admin'")) << c.what;
    EXPECT_EQ(3, faulty.LogCount("net: connection from")) << c.what << ": three tries";
    api->vidozeUninit();
    initialised = false;
  }
}

TEST_F(SpcmpTcp, SilentCardTimesOut) {
  StartCard({"--silent"});
  Open();
  char out[512];
  int status = -1;
  // The wait for the first byte cut from its 60 s to 5 s.
  spcmpTcpSetFirstByteTimeout(5000);
  long long start = kt::NowMs();
  EXPECT_EQ(VIDOZE_ERR_READ, Command("getniccfg", out, sizeof(out), &status));
  long long elapsed = kt::NowMs() - start;
  spcmpTcpSetFirstByteTimeout(0);
  // Three tries of a 5 s read each, not a hang.
  EXPECT_GE(elapsed, 3 * 5000 - 300);
  EXPECT_LT(elapsed, 3 * 5000 + 10000);
  EXPECT_EQ(3, card.LogCount("accepted"));
}

TEST_F(SpcmpTcp, AnswerFillsTheCallersRoomAtMost) {
  // A value of 15 characters and its NUL fill a 16-byte buffer exactly.
  StartCard({"--object", "16:9=192.168.100.200"});
  Open();
  char value[17];
  memset(value, 'x', sizeof(value));
  int status = -1;
  ASSERT_EQ(0, api->spcmpObjectIdGet(3, 16, 9, 0, value, 16, &status));
  EXPECT_STREQ("192.168.100.200", value);
  EXPECT_EQ('x', value[16]) << "nothing written beyond the caller's room";
  EXPECT_EQ(VIDOZE_ERR_BUFFER_TOO_SMALL, api->spcmpObjectIdGet(3, 16, 9, 0, value, 15, &status));
  char out[16];
  EXPECT_EQ(VIDOZE_ERR_BUFFER_TOO_SMALL, Command("getniccfg", out, sizeof(out), &status));
}

TEST_F(SpcmpTcp, ValueTooLongForTheLengthFieldIsRefused) {
  StartCard();
  Open();
  // The message is the value, its NUL, one more zero, three object bytes and
  // the five of header and checksum: 65526 characters make 65536 bytes.
  std::string value(65526, 'v');
  int status = -1;
  EXPECT_EQ(VIDOZE_ERR_INVALID_PARAMETER,
            api->spcmpObjectIdSet(3, 17, 2, 0, (char*)value.c_str(), &status));
  EXPECT_EQ(0, card.LogCount("net: connection from"));
  value.resize(65525);  // exactly 65535 in all
  EXPECT_EQ(0, api->spcmpObjectIdSet(3, 17, 2, 0, (char*)value.c_str(), &status));
  EXPECT_EQ(65535u, LastReceived().size());
}

TEST_F(SpcmpTcp, ConsecutiveRequestsUseConsecutiveMsgIds) {
  StartCard();
  Open();
  char out[512];
  int status = -1;
  ASSERT_EQ(0, Command("getniccfg", out, sizeof(out), &status));
  ASSERT_EQ(0, Command("getniccfg", out, sizeof(out), &status));
  std::vector<Bytes> got = card.Received();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ((uint8_t)(got[0][3] + 1), got[1][3]);

  // The transport's own exchange: the middle call fails its argument check
  // and still uses up its msgID.
  char text[] = "getniccfg";
  ASSERT_EQ(0, spcmpTcpSendMessage(3, 5, text, sizeof(text), out, sizeof(out), &status));
  EXPECT_EQ(VIDOZE_ERR_INVALID_PARAMETER,
            spcmpTcpSendMessage(3, 5, nullptr, sizeof(text), out, sizeof(out), &status));
  ASSERT_EQ(0, spcmpTcpSendMessage(3, 5, text, sizeof(text), out, sizeof(out), &status));
  got = card.Received();
  ASSERT_EQ(4u, got.size());
  EXPECT_EQ((uint8_t)(got[1][3] + 1), got[2][3]);
  EXPECT_EQ((uint8_t)(got[2][3] + 2), got[3][3]);
}

TEST_F(SpcmpTcp, ProbeReportsTheSessionType) {
  const struct {
    std::vector<std::string> args;
    unsigned type;
  } cases[] = {{{"--net-xml"}, VIDOZE_SESSION_XML_HTTPS}, {{}, VIDOZE_SESSION_SPCMP_TCP}};
  for (const auto& c : cases) {
    vt::TempDir caseDir;
    nt::NetCard probed(caseDir.Path());
    ASSERT_TRUE(probed.Start(kCardAddress, c.args));
    unsigned type = 0;
    EXPECT_EQ(0, api->spcmpTcpGetSupportedTransport((char*)kCardAddress, &type));
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(0, probed.LogCount("login of"));  // the probe does not log in
  }
}

TEST_F(SpcmpTcp, NoCardGivesConnectError) {
  Open();
  char out[64];
  int status = -1;
  EXPECT_EQ(VIDOZE_ERR_CONNECT, Command("getniccfg", out, sizeof(out), &status));
}

}  // namespace

namespace {

// A call of one object entry point with the given arguments, on one transport.
struct ObjectCall {
  const char* what;
  std::function<int(decltype(&spcmpSerialObjectName), decltype(&spcmpSerialObjectIdGet),
                    decltype(&spcmpSerialObjectIdSet))>
      call;
};

}  // namespace

// The serial and the TCP transport refuse the same arguments, before
// anything reaches a card: an element index the card has not (the TCP body's
// index byte would have carried 17 or wrapped 256 to 0), a room of zero or
// less, a null pointer.
TEST_F(SpcmpTcp, BothTransportsRefuseTheSameArguments) {
  StartCard();
  Open();
  char buffer[64] = "abc";
  int status = 0;
  const ObjectCall calls[] = {
      {"set index 17", [&](auto, auto, auto set) { return set(3, 17, 2, 17, buffer, &status); }},
      {"set index 256", [&](auto, auto, auto set) { return set(3, 17, 2, 256, buffer, &status); }},
      {"set index -1", [&](auto, auto, auto set) { return set(3, 17, 2, -1, buffer, &status); }},
      {"set null value", [&](auto, auto, auto set) { return set(3, 17, 2, 0, nullptr, &status); }},
      {"name room -1", [&](auto name, auto, auto) { return name(3, buffer, buffer, -1, &status); }},
      {"name room 0", [&](auto name, auto, auto) { return name(3, buffer, buffer, 0, &status); }},
      {"get room -1",
       [&](auto, auto get, auto) { return get(3, 16, 2, 0, buffer, -1, &status); }},
      {"get null status",
       [&](auto, auto get, auto) { return get(3, 16, 2, 0, buffer, 16, nullptr); }},
  };
  for (const ObjectCall& c : calls) {
    EXPECT_EQ(VIDOZE_ERR_INVALID_PARAMETER,
              c.call(spcmpSerialObjectName, spcmpSerialObjectIdGet, spcmpSerialObjectIdSet))
        << "serial: " << c.what;
    EXPECT_EQ(VIDOZE_ERR_INVALID_PARAMETER,
              c.call(spcmpTcpObjectName, spcmpTcpObjectIdGet, spcmpTcpObjectIdSet))
        << "tcp: " << c.what;
  }
  EXPECT_TRUE(card.Received().empty()) << "a refused call reached the card";
  // The highest index still goes.
  EXPECT_EQ(0, spcmpTcpObjectIdSet(3, 17, 2, 16, buffer, &status));
  EXPECT_EQ(1u, card.Received().size());
}
