// The XML transport end to end against the simulator's HTTPS face on
// 127.0.0.1:443, through the interface table as an outside program calls
// it: session record, vidozeInit, requests, vidozeUninit. Each case in its
// own network namespace; what the card received is read back from the
// simulator's request log.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "https_test_util.h"
#include "net_test_util.h"
#include "proc_util.h"
#include "stdout_capture.h"
#include "vidoze.h"
#include "xmlTcp.h"

namespace {

const char kPassword[] = "s3cret%pw";

// Fixture shared by every XmlE2eTest case: a temporary directory that holds certificates, the
// known-cards file and the simulator's files, one simulated card, and the interface table fetched
// again in each SetUp.
class XmlE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library logs at every level, so the password checks below see every line the library
    // could print.
    ht::LogEverything();
    vi = vidozeGetInterface(VIDOZE_USER_SIGNATURE);
    // The CA that the simulator's certificates chain to lives under the temporary directory, so
    // each case trusts only its own card.
    setenv("SSL_CERT_FILE", (dir.Path() + "/certs/ca.pem").c_str(), 1);
    // Pins go to a per-case file, so a pin recorded in one case cannot make a later case pass.
    setenv("VIDOZE_KNOWN_CARDS", (dir.Path() + "/known_cards").c_str(), 1);
    // One case sets VIDOZE_TLS_INSECURE with setenv and never unsets it; clearing it here keeps
    // verification on for the cases that follow.
    unsetenv("VIDOZE_TLS_INSECURE");
  }
  // Ends any session a case left open, so the next case starts with no session.
  void TearDown() override { vi->vidozeUninit(); }

  // The credentials go after the caller's options, so every card accepts admin with kPassword.
  bool StartCard(std::vector<std::string> args = {}, const std::string& certDir = "") {
    args.insert(args.end(), {"--user", "admin", "--password", kPassword});
    // Stopping first lets one case restart the card with new options on the same port 443.
    card.Stop();
    return card.Start(dir.Path(), args, 443, certDir);
  }

  // Session type 4 to 127.0.0.1, default port; vidozeInit's status.
  int Init(const char* password = kPassword) {
    // A port of -1 picks the default port, which is 443 to match StartCard.
    ZOVA_TRANSPORT_INFO info = ht::XmlSession("127.0.0.1", -1, password);
    // EXPECT rather than ASSERT, so vidozeInit still runs and its status reaches the caller.
    EXPECT_EQ(0, vi->zovaSetTransportSessionInfo(&info));
    return vi->vidozeInit();
  }

  // Keeps only the simulator log lines whose JSON "path" field equals the path given, in the order
  // the card logged them.
  std::vector<std::string> Requests(const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& line : card.Requests()) {
      if (ht::JsonField(line, "path") == path) out.push_back(line);
    }
    return out;
  }

  std::string Path(const std::string& name) { return dir.Path() + "/" + name; }

  const vidozeInterface* vi = nullptr;
  vt::TempDir dir;
  ht::WebCard card;
};

// Makes deterministic pseudo-random file contents: each byte is bits 16 to 23 of a linear
// congruential step. For seed 1 the first state is 1103527590, and 1103527590 >> 16 is 16838,
// whose low byte is 198.
std::string Bytes(size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every run and
    // platform.
    seed = seed * 1103515245u + 12345u;
    out[i] = (char)(seed >> 16);
  }
  return out;
}

TEST_F(XmlE2eTest, SessionCommandsAndObjectsOverHttps) {
  // The extra object gives group 16, object 2 a third instance holding "third", which is read back
  // below.
  ASSERT_TRUE(StartCard({"--object", "16:2:3=third"}));
  // The capture starts before Init, so the login's log lines are also searched for the password.
  StdoutCapture capture;
  ASSERT_EQ(0, Init());

  // The login: the password only inside the TLS session, its % doubled.
  auto logins = Requests("/cgi/login_rkeladm");
  ASSERT_EQ(1u, logins.size());
  EXPECT_EQ(ht::JsonField(logins[0], "body_hex"),
            [] {
              std::string hex;
              for (char c : std::string("user=admin&passwd=s3cret%%pw") + '\0') {
                char b[3];
                snprintf(b, sizeof(b), "%02x", (unsigned char)c);
                hex += b;
              }
              return hex;
            }());

  char answer[4096] = {0};
  int status = -2;
  // The answer to getniccfg must begin with the card's address, so find returns position 0.
  EXPECT_EQ(0, vi->spcmpObjectName(3, (char*)"getniccfg", answer, sizeof(answer), &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ(0u, std::string(answer).find("IPADDR=192.168.0.120"));

  // The five special characters cross escaped (the value's own quotes give
  // the fifth: one inside the value is refused), and come back unescaped.
  const char value[] = "a<b>&'c";
  // Sets group 17, object 2, instance 0; the command sent for it is checked as inputs[1] below.
  EXPECT_EQ(0, vi->spcmpObjectIdSet(3, 17, 2, 0, (char*)value, &status));
  EXPECT_EQ(0, status);
  char read[256] = {0};
  EXPECT_EQ(0, vi->spcmpObjectIdGet(3, 17, 2, 0, read, sizeof(read), &status));
  EXPECT_EQ(0, status);
  EXPECT_STREQ(value, read);
  EXPECT_EQ(0, vi->spcmpObjectIdGet(3, 16, 2, 3, read, sizeof(read), &status));
  EXPECT_STREQ("third", read);
  EXPECT_EQ(0, vi->spcmpObjectIdGet(3, 16, 2, 0, read, sizeof(read), &status));
  EXPECT_STREQ("192.168.0.120", read);
  // A value of exactly valueSize - 1 characters fits; one less room does not.
  EXPECT_EQ(0, vi->spcmpObjectIdGet(3, 16, 2, 0, read, 14, &status));
  EXPECT_EQ(0x20E, vi->spcmpObjectIdGet(3, 16, 2, 0, read, 13, &status));

  auto commands = Requests("/cgi/bin");
  std::vector<std::string> inputs;
  for (const auto& c : commands) inputs.push_back(ht::JsonField(c, "cmdinput"));
  // At least five commands were sent: getniccfg, one set and four gets, and the first four are
  // checked in order.
  ASSERT_GE(inputs.size(), 5u);
  EXPECT_EQ("getniccfg", inputs[0]);
  // Every special character in the value appears as its XML entity, and the value's own double
  // quotes appear as &quot;.
  EXPECT_EQ("setoid -G17 -O2 &quot;a&lt;b&gt;&amp;&apos;c&quot;", inputs[1]);
  EXPECT_EQ("getoid -G17 -O2", inputs[2]);
  // Instance 0 is sent without -i, while instance 3 adds -i3.
  EXPECT_EQ("getoid -G16 -O2 -i3", inputs[3]);
  // The command's request head carries the session id as a cookie.
  std::string sid = ht::JsonField(commands[0], "head");
  EXPECT_NE(std::string::npos, sid.find("Cookie: sid="));

  EXPECT_EQ(0, vi->vidozeUninit());
  auto logouts = Requests("/cgi/logout_rkeladm");
  ASSERT_EQ(1u, logouts.size());
  // The logout asks the card to close the connection.
  EXPECT_NE(std::string::npos, ht::JsonField(logouts[0], "head").find("Connection: close"));
  // The password never reaches a log line, at any level.
  std::string log = capture.Take();
  EXPECT_EQ(std::string::npos, log.find("s3cret")) << log;
  // Over: a request now is refused by the library itself.
  EXPECT_EQ(0x201, vi->spcmpObjectName(3, (char*)"getniccfg", answer, sizeof(answer), &status));
}

// One row of ReturnCodesOfCommands: the simulator options, then the expected function result,
// status and answer text.
struct CommandCase {
  const char* name;
  std::vector<std::string> cardArgs;
  int result;
  int status;
  const char* response;
};

TEST_F(XmlE2eTest, ReturnCodesOfCommands) {
  const CommandCase cases[] = {
      {"privilege RC", {"--bin-rc", "0x63"}, 0x213, 0x63, ""},
      {"RC with output", {"--bin-rc", "0x5", "--bin-output", "failed: x<y"}, 0, 5, "failed: x<y"},
      {"RC without output", {"--bin-rc", "0x21", "--bin-output", ""}, 0x21, 0x21, ""},
  };
  // Each row restarts the card with its own --bin-rc and output and opens a fresh session, which
  // the row closes at its end.
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartCard(c.cardArgs));
    ASSERT_EQ(0, Init());
    char answer[256];
    int status = 0;
    // answer starts uninitialised, so STREQ below holds only if the call writes the answer string
    // in every case, an empty one included.
    EXPECT_EQ(c.result, vi->spcmpObjectName(3, (char*)"getniccfg", answer, sizeof(answer), &status));
    EXPECT_EQ(c.status, status);
    EXPECT_STREQ(c.response, answer);
    vi->vidozeUninit();
  }
}

TEST_F(XmlE2eTest, CommandsThatCannotBeSentWholeAreRefusedBeforeSending) {
  ASSERT_TRUE(StartCard());
  ASSERT_EQ(0, Init());
  // The request count taken after login shows that none of the three refused calls below reaches
  // the card.
  size_t before = card.Requests().size();
  char answer[64];
  int status = 0;
  // A 512-character command is refused as it stands, before any escaping.
  std::string longCommand(512, 'x');
  EXPECT_EQ(0x202, vi->spcmpObjectName(3, &longCommand[0], answer, sizeof(answer), &status));
  // 200 apostrophes: fine as text, too long once escaped (200 x 6 bytes).
  std::string quotes = "getoid " + std::string(200, '\'');
  EXPECT_EQ(0x202, vi->spcmpObjectName(3, &quotes[0], answer, sizeof(answer), &status));
  // A 300-character value also gives 0x202 through spcmpObjectIdSet.
  std::string value(300, 'v');
  EXPECT_EQ(0x202, vi->spcmpObjectIdSet(3, 17, 2, 0, &value[0], &status));
  EXPECT_EQ(before, card.Requests().size());
  // Output beyond the caller's room is refused, never cut.
  EXPECT_EQ(0x20E, vi->spcmpObjectName(3, (char*)"getniccfg", answer, 10, &status));
}

// Each row starts the card with a login result and an expected vidozeInit status. A wrong password
// and login code 0x140005 both give 0x20F, code 0x14000c gives 0x213, and 0x140000 comes back
// unchanged.
TEST_F(XmlE2eTest, RefusedLogins) {
  const struct {
    std::vector<std::string> args;
    const char* password;
    int status;
  } cases[] = {
      {{}, "wrong", 0x20F},
      {{"--login-rc", "0x140005"}, kPassword, 0x20F},
      {{"--login-rc", "0x14000c"}, kPassword, 0x213},
      {{"--login-rc", "0x140000"}, kPassword, 0x140000},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(StartCard(c.args));
    StdoutCapture capture;
    EXPECT_EQ(c.status, Init(c.password));
    // Whatever the status, the failure is printed in the same form.
    EXPECT_NE(std::string::npos, capture.Take().find("Login failed!, status = "));
    // sslSocket is the transport's socket object, read here directly rather than through the
    // interface table.
    EXPECT_EQ(0, sslSocket.IsConnected()) << "a failed login closes the connection";
  }
}

TEST_F(XmlE2eTest, SessionNotYetValidTwiceThenOpens) {
  // The card answers "not yet valid" to the first two post-login checks before it opens the
  // session.
  ASSERT_TRUE(StartCard({"--not-valid", "2"}));
  // Output is turned off through the interface, yet the test still expects one dot on standard
  // output for each wait.
  vi->vidozeSetOutputEnable(0);
  StdoutCapture capture;
  long long start = kt::NowMs();
  ASSERT_EQ(0, Init());
  long long took = kt::NowMs() - start;
  std::string out = capture.Take();
  EXPECT_EQ(2, (int)std::count(out.begin(), out.end(), '.')) << out;
  // Two waits take at least 24000 ms in all, so the library sleeps between its post-login checks.
  EXPECT_GE(took, 24000);
  // Two post-login requests match the two not-yet-valid answers, which means the one that opened
  // the session was not logged under this path.
  EXPECT_EQ(2u, Requests("/cgi/postlogin_rr").size());
}

// Shortened pacing: a session that never becomes valid ends the wait with
// its state; the SID stays and the next init uses it without a login.
TEST_F(XmlE2eTest, EndlessNotYetValidGivesUpAndTheSidIsReused) {
  // A count of 1000 keeps the session not yet valid for far longer than the shortened pacing
  // waits.
  ASSERT_TRUE(StartCard({"--not-valid", "1000"}));
  XmlLoginPacing pacing = {10, 10, 50};
  // The pacing is set before Init and cleared at the end with nullptr, so other cases keep the
  // default timing.
  xmlTcpSetLoginPacing(&pacing);
  vi->vidozeSetOutputEnable(0);
  // The wait ends with the card's session state as vidozeInit's result, not with a library status.
  EXPECT_EQ(0x140008, Init());
  size_t waits = Requests("/cgi/postlogin_rr").size();
  // The test allows between four and seven polls, so the exact count depends on timing.
  EXPECT_GE(waits, 4u);
  EXPECT_LE(waits, 7u);
  ASSERT_EQ(0, Init());
  // The second Init reuses the stored SID: the count of login requests stays 1 over both Inits.
  EXPECT_EQ(1u, Requests("/cgi/login_rkeladm").size()) << "no second login";
  char answer[256];
  int status = -1;
  EXPECT_EQ(0, vi->spcmpObjectName(3, (char*)"getniccfg", answer, sizeof(answer), &status));
  std::string loginAnswerSid = ht::JsonField(Requests("/cgi/postlogin_rr")[0], "head");
  std::string commandSid = ht::JsonField(Requests("/cgi/bin")[0], "head");
  size_t at = loginAnswerSid.find("Cookie: ");
  ASSERT_NE(std::string::npos, at);
  // Cuts the "Cookie: ..." header line out of the first post-login request, up to its CRLF, so it
  // can be looked for in the command's head.
  std::string cookie = loginAnswerSid.substr(at, loginAnswerSid.find("\r\n", at) - at);
  EXPECT_NE(std::string::npos, commandSid.find(cookie));
  xmlTcpSetLoginPacing(nullptr);
}

TEST_F(XmlE2eTest, AConnectionTheCardDropsIsMadeAgain) {
  // The card drops the connection after two requests, so the third command cannot use the first
  // connection.
  ASSERT_TRUE(StartCard({"--drop-after", "2"}));
  ASSERT_EQ(0, Init());
  char answer[256];
  int status = -1;
  // Three commands must all succeed, which means the library opens a new connection without a
  // fresh Init.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(0, vi->spcmpObjectName(3, (char*)"getniccfg", answer, sizeof(answer), &status)) << i;
    EXPECT_EQ(0, status);
  }
  std::vector<std::string> conns;
  // Collects the distinct "conn" values in the card's log; at least two prove that a second
  // connection was opened.
  for (const auto& r : card.Requests()) {
    std::string c = ht::JsonField(r, "conn");
    if (std::find(conns.begin(), conns.end(), c) == conns.end()) conns.push_back(c);
  }
  EXPECT_GE(conns.size(), 2u);
}

TEST_F(XmlE2eTest, FilesRoundTripByteForByte) {
  ASSERT_TRUE(StartCard());
  ASSERT_EQ(0, Init());
  // The sizes cover an empty file, multiples of 2048 (the block size seen in the TFTP log below),
  // a size that is not a multiple, and 1 MiB.
  for (size_t size : {0u, 100u, 2048u, 4096u, 5000u, 1048576u}) {
    SCOPED_TRACE(size);
    // Each size seeds Bytes differently, so no file equals another.
    std::string data = Bytes(size, (unsigned)size + 7);
    std::string name = "f" + std::to_string(size);
    ASSERT_TRUE(kt::WriteFile(Path(name), data));
    // The card stores an upload under its "card" subdirectory, which is compared byte for byte.
    EXPECT_EQ(0, vi->zovaPutFile(3, (char*)Path(name).c_str(), (char*)name.c_str()));
    EXPECT_EQ(data, kt::ReadFile(Path("card/" + name)));
    std::string back = Path(name + ".back");
    EXPECT_EQ(0, vi->zovaGetFile(3, (char*)back.c_str(), (char*)name.c_str()));
    EXPECT_EQ(data, kt::ReadFile(back));
  }
}

// The download keeps what is at the local name what it is, and a local
// name no download can use is refused before anything is posted.
TEST_F(XmlE2eTest, DownloadKeepsTheTargetsKindOwnerAndMode) {
  ASSERT_TRUE(StartCard());
  ASSERT_EQ(0, Init());
  ASSERT_TRUE(kt::WriteFile(Path("card/d.bin"), "new contents"));
  ASSERT_TRUE(kt::WriteFile(Path("real"), "old"));
  // The symlink's relative target "real" resolves inside the temporary directory.
  ASSERT_EQ(0, symlink("real", Path("link").c_str()));
  // The download writes through the link and leaves the link in place, as the lstat and read below
  // show.
  ASSERT_EQ(0, vi->zovaGetFile(3, (char*)Path("link").c_str(), (char*)"d.bin"));
  struct stat st;
  ASSERT_EQ(0, lstat(Path("link").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ("new contents", kt::ReadFile(Path("real")));
  ASSERT_EQ(0, chmod(Path("real").c_str(), 0600));
  // The owner 65534 must survive the download, together with the 0600 mode set just before.
  ASSERT_EQ(0, chown(Path("real").c_str(), 65534, 65534));
  ASSERT_EQ(0, vi->zovaGetFile(3, (char*)Path("real").c_str(), (char*)"d.bin"));
  ASSERT_EQ(0, stat(Path("real").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(65534u, st.st_uid);

  size_t posts = card.Requests().size();
  // Path("") ends in a slash and names the temporary directory itself. Both directions give
  // VIDOZE_ERR_FILE_OPEN, and the request count shows that nothing went to the card.
  EXPECT_EQ(VIDOZE_ERR_FILE_OPEN, vi->zovaGetFile(3, (char*)Path("").c_str(), (char*)"d.bin"));
  EXPECT_EQ(VIDOZE_ERR_FILE_OPEN, vi->zovaPutFile(3, (char*)Path("").c_str(), (char*)"d.bin"));
  EXPECT_EQ(posts, card.Requests().size()) << "nothing was posted";
}

TEST_F(XmlE2eTest, AnAcknowledgementOfTheBlockBeforeSendsTheBlockAgain) {
  // Block 1 is acknowledged one block behind, once, and each TFTP packet is logged to tftp.log.
  ASSERT_TRUE(StartCard({"--tftp-ack-behind", "1", "--tftp-ack-behind-at", "1", "--tftp-log",
                         Path("tftp.log")}));
  ASSERT_EQ(0, Init());
  std::string data = Bytes(5000, 1);
  ASSERT_TRUE(kt::WriteFile(Path("up"), data));
  EXPECT_EQ(0, vi->zovaPutFile(3, (char*)Path("up").c_str(), (char*)"up"));
  EXPECT_EQ(data, kt::ReadFile(Path("card/up")));
  std::vector<std::string> blocks;
  std::ifstream f(Path("tftp.log"));
  for (std::string line; std::getline(f, line);) {
    if (ht::JsonField(line, "dir") == "in" && ht::JsonField(line, "op") == "DATA") {
      blocks.push_back(ht::JsonField(line, "block") + ":" + ht::JsonField(line, "size"));
    }
  }
  // 5000 bytes make blocks of 2048, 2048 and 904. Block 1 appears twice because the behind
  // acknowledgement made the library send it again.
  EXPECT_EQ((std::vector<std::string>{"1:2048", "1:2048", "2:2048", "3:904"}), blocks);
}

TEST_F(XmlE2eTest, ABlockTheCardKeepsRefusingIsSentThreeTimesMoreAtMost) {
  // The card keeps refusing block 2 for as long as it is sent.
  ASSERT_TRUE(StartCard({"--refuse-block", "2", "--tftp-log", Path("tftp.log")}));
  ASSERT_EQ(0, Init());
  ASSERT_TRUE(kt::WriteFile(Path("up"), Bytes(5000, 2)));
  // The upload fails with 0x214 once the sends are spent.
  EXPECT_EQ(0x214, vi->zovaPutFile(3, (char*)Path("up").c_str(), (char*)"up"));
  std::string blocks;
  std::ifstream f(Path("tftp.log"));
  for (std::string line; std::getline(f, line);) {
    if (ht::JsonField(line, "dir") == "in" && ht::JsonField(line, "op") == "DATA") {
      blocks += ht::JsonField(line, "block");
    }
  }
  // "12222" is block 1 once and block 2 four times, which is its first send plus three more.
  EXPECT_EQ("12222", blocks);
}

TEST_F(XmlE2eTest, ABadDownloadChecksumFailsAndLeavesNoFile) {
  ASSERT_TRUE(StartCard({"--tftp-bad-checksum"}));
  // The remote file is 3000 bytes, so more than one block crosses before the checksum is checked.
  ASSERT_TRUE(kt::WriteFile(Path("card/remote"), Bytes(3000, 3)));
  ASSERT_TRUE(kt::WriteFile(Path("kept"), "earlier content"));
  ASSERT_EQ(0, Init());
  EXPECT_EQ(0x215, vi->zovaGetFile(3, (char*)Path("new").c_str(), (char*)"remote"));
  // A download to a new name leaves no file at all when it fails.
  EXPECT_FALSE(kt::FileExists(Path("new")));
  EXPECT_EQ(0x215, vi->zovaGetFile(3, (char*)Path("kept").c_str(), (char*)"remote"));
  // A failed download over an existing file keeps the earlier content, and leaves no ".part" file
  // beside it.
  EXPECT_EQ("earlier content", kt::ReadFile(Path("kept")));
  EXPECT_FALSE(kt::FileExists(Path("kept.part")));
}

TEST_F(XmlE2eTest, AnErrorPacketFailsTheTransfer) {
  // The card answers transfers with an error packet, so the upload fails with 0x214 and the
  // download with 0x215.
  ASSERT_TRUE(StartCard({"--tftp-error", "2"}));
  ASSERT_TRUE(kt::WriteFile(Path("up"), "data"));
  ASSERT_EQ(0, Init());
  EXPECT_EQ(0x214, vi->zovaPutFile(3, (char*)Path("up").c_str(), (char*)"up"));
  EXPECT_EQ(0x215, vi->zovaGetFile(3, (char*)Path("down").c_str(), (char*)"up"));
  // The failed download leaves no local file.
  EXPECT_FALSE(kt::FileExists(Path("down")));
}

// --- verification -----------------------------------------------------------

TEST_F(XmlE2eTest, ASelfSignedCardIsRefusedUntilTrusted) {
  ASSERT_TRUE(StartCard({"--cert-mode", "self-signed"}));
  std::string fingerprint = ht::Fingerprint(Path("certs/card.pem"));
  ASSERT_FALSE(fingerprint.empty());
  StdoutCapture capture;
  // The self-signed certificate is refused with 0x208 before any login is posted.
  EXPECT_EQ(0x208, Init());
  std::string log = capture.Take();
  EXPECT_NE(std::string::npos, log.find("Certificate of 127.0.0.1:443 is not trusted")) << log;
  EXPECT_NE(std::string::npos, log.find(fingerprint)) << log;
  // The refusal names host and port, the certificate's fingerprint and the kelctl command that
  // pins it.
  EXPECT_NE(std::string::npos, log.find("kelctl trust 127.0.0.1:443")) << log;
  EXPECT_TRUE(Requests("/cgi/login_rkeladm").empty()) << "no password went out";

  // kelctl runs as a separate program, pointed at the same known-cards file by its environment;
  // --yes records without asking.
  kt::RunResult trust = kt::Run({kt::BinPath("kelctl"), "trust", "--yes", "127.0.0.1"}, 30000,
                                {"VIDOZE_KNOWN_CARDS=" + Path("known_cards")});
  EXPECT_EQ(0, trust.status) << trust.out << trust.err;
  EXPECT_NE(std::string::npos, trust.out.find(fingerprint)) << trust.out;
  // After the pin, the same Init that failed with 0x208 succeeds.
  EXPECT_EQ(0, Init());
}

// A list: every certificate is shown before any is recorded; one card that
// cannot be reached stops the whole list.
TEST_F(XmlE2eTest, TrustTakesAList) {
  ASSERT_TRUE(StartCard({"--cert-mode", "self-signed"}));
  std::string fingerprint = ht::Fingerprint(Path("certs/card.pem"));
  const std::vector<std::string> env = {"VIDOZE_KNOWN_CARDS=" + Path("known_cards")};
  kt::RunResult bad = kt::Run({kt::BinPath("kelctl"), "trust", "--yes", "127.0.0.1,127.0.0.2:444"},
                              30000, env);
  EXPECT_EQ(1, bad.status);
  EXPECT_FALSE(kt::FileExists(Path("known_cards"))) << "nothing recorded";

  // The same card under two spellings, with and without the port, is recorded as two separate
  // lines.
  kt::RunResult r = kt::Run({kt::BinPath("kelctl"), "trust", "--yes", "127.0.0.1,127.0.0.1:443"},
                            30000, env);
  EXPECT_EQ(0, r.status) << r.out << r.err;
  // Searching from index 1 skips an occurrence of "Certificate of" at the very start of the output
  // and finds the second one.
  size_t second = r.out.find("Certificate of", 1);
  ASSERT_NE(std::string::npos, second) << r.out;
  EXPECT_LT(second, r.out.find("Recorded for")) << "both shown before the first is recorded";
  std::string known = kt::ReadFile(Path("known_cards"));
  EXPECT_NE(std::string::npos, known.find("127.0.0.1 " + fingerprint)) << known;
  EXPECT_NE(std::string::npos, known.find("127.0.0.1:443 " + fingerprint)) << known;
}

TEST_F(XmlE2eTest, APinnedCardWhoseCertificateChangesIsRefused) {
  ASSERT_TRUE(StartCard({"--cert-mode", "self-signed"}, Path("certs-a")));
  // Written as a user might: no colons, lower case, no port.
  std::string fp = ht::Fingerprint(Path("certs-a/card.pem"));
  std::string plain;
  for (char c : fp) {
    // The pin is written without colons and in lower case, and Init accepts it.
    if (c != ':') plain += (char)tolower((unsigned char)c);
  }
  // The pin file starts with a comment line, which Init must pass over to find the pin.
  kt::WriteFile(Path("known_cards"), "# pinned by hand\n127.0.0.1 " + plain + "\n");
  ASSERT_EQ(0, Init());
  vi->vidozeUninit();

  // certs-b gives the restarted card a different self-signed certificate, so the pinned
  // fingerprint no longer matches.
  ASSERT_TRUE(StartCard({"--cert-mode", "self-signed"}, Path("certs-b")));
  StdoutCapture capture;
  EXPECT_EQ(0x208, Init());
  std::string log = capture.Take();
  EXPECT_NE(std::string::npos, log.find("Certificate of 127.0.0.1:443 has changed")) << log;
  // The refusal shows the new certificate's fingerprint.
  EXPECT_NE(std::string::npos, log.find(ht::Fingerprint(Path("certs-b/card.pem")))) << log;
}

TEST_F(XmlE2eTest, ACertificateForAnotherNameIsRefused) {
  ASSERT_TRUE(StartCard({"--cert-mode", "other-name"}));
  StdoutCapture capture;
  EXPECT_EQ(0x208, Init());
  EXPECT_NE(std::string::npos, capture.Take().find("issued for another name"));
}

TEST_F(XmlE2eTest, InsecureModeConnectsAndWarnsOnEveryConnect) {
  ASSERT_TRUE(StartCard({"--cert-mode", "self-signed"}));
  // Setting the variable before Init turns verification off, so the self-signed card is accepted.
  setenv("VIDOZE_TLS_INSECURE", "1", 1);
  StdoutCapture capture;
  ASSERT_EQ(0, Init());
  std::string log = capture.Take();
  // The warning comes through the library's own logger at WARN level.
  EXPECT_NE(std::string::npos, log.find("WARN:  [ LinuxSSLSocket] TLS verification is off")) << log;
}

// --- without libssl -----------------------------------------------------------

TEST_F(XmlE2eTest, WithoutTheSslLibraryInitFailsAndTheSerialTransportWorks) {
  // A null-terminated list of library names with no real library on it, so loading the SSL library
  // fails.
  const char* const none[] = {"libkel-no-such-ssl.so", nullptr};
  SSLLibrarySetNames(none);
  ASSERT_TRUE(StartCard());
  EXPECT_EQ(0x22C, Init());
  // The failed Init reached no card: the simulator logged no request.
  EXPECT_TRUE(card.Requests().empty());

  vt::FakeService service;
  ASSERT_TRUE(service.Start(vt::FakeService::Answer(vt::Text("serial answer"))));
  // Transport 0 uses the fake service, which answers every command with "serial answer".
  ASSERT_EQ(0, vidozeSetTransport(0));
  ASSERT_EQ(0, vi->vidozeInit());
  char answer[512] = {0};
  int status = -1;
  EXPECT_EQ(0, vi->spcmpObjectName(3, (char*)"getniccfg", answer, sizeof(answer), &status));
  EXPECT_STREQ("serial answer", answer);
  EXPECT_EQ(0, vi->vidozeUninit());

  nt::NetCard tcpCard(dir.Path());
  ASSERT_TRUE(tcpCard.Start("127.0.0.5"));
  ZOVA_TRANSPORT_INFO tcp = nt::TcpSession("127.0.0.5", VIDOZE_SESSION_SPCMP_TCP, "admin");
  ASSERT_EQ(0, vi->zovaSetTransportSessionInfo(&tcp));
  ASSERT_EQ(0, vi->vidozeInit());
  EXPECT_EQ(0, vi->spcmpObjectName(3, (char*)"getniccfg", answer, sizeof(answer), &status));
  EXPECT_EQ(0, strncmp(answer, "IPADDR=", 7)) << answer;
  // Restores the default library names so that later cases can load the SSL library.
  SSLLibrarySetNames(nullptr);
}

// The programs carry no link to libssl: they start without it.
TEST(XmlLinkTest, NeitherTheServiceNorTheLibraryLinksLibssl) {
  for (const std::string& file : {kt::BinPath("kelsvc"), std::string(KEL_LIB_DIR) + "/libvidoze.so",
                                  kt::BinPath("kelctl")}) {
    // readelf -d lists the dynamic section, which includes every shared library needed at load
    // time.
    kt::RunResult r = kt::Run({"readelf", "-d", file});
    ASSERT_EQ(0, r.status) << file;
    EXPECT_EQ(std::string::npos, r.out.find("libssl")) << file;
    EXPECT_EQ(std::string::npos, r.out.find("libcrypto")) << file;
  }
}

}  // namespace

namespace {

// kelctl over HTTPS: every command, the password from the environment.
// A card known by a name longer than the session record's address field:
// the certificate is checked against that name, and a pin by the name (or
// by the address) is found.
TEST_F(XmlE2eTest, ALongCardNameIsCheckedAndPinnedByName) {
  // Longer than the session record's address field, as the comment above says.
  const std::string name = "card01.rack12.dc1.example-fleet.internal";  // 40 characters
  std::string hosts = Path("hosts");
  // The name resolves only through this hosts file, which nt::WithHostsFile applies to each kelctl
  // run.
  ASSERT_TRUE(kt::WriteFile(hosts, "127.0.0.1 " + name + "\n"));
  const std::vector<std::string> env = {"KELCTL_PASSWORD=" + std::string(kPassword),
                                        "SSL_CERT_FILE=" + Path("certs/ca.pem"),
                                        "VIDOZE_KNOWN_CARDS=" + Path("known_cards")};
  auto kelctl = [&](const std::vector<std::string>& words) {
    std::vector<std::string> argv = {kt::BinPath("kelctl")};
    argv.insert(argv.end(), words.begin(), words.end());
    return kt::Run(nt::WithHostsFile(hosts, argv), 60000, env);
  };
  // -v adds verbose output, and getoid 16 2 reads the card's address.
  const std::vector<std::string> getoid = {"-v", "-T", "https", "-H", name, "-U", "admin",
                                           "getoid", "16", "2"};

  // Signed by the authority for the name: trusted as it is.
  ASSERT_TRUE(StartCard({"--cert-name", name}));
  kt::RunResult r = kelctl(getoid);
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("192.168.0.120")) << r.out;

  // Self-signed: refused, the refusal naming the card as the user did, until
  // it is pinned by that name.
  ASSERT_TRUE(StartCard({"--cert-mode", "self-signed", "--cert-name", name}));
  r = kelctl(getoid);
  // kelctl exits 1, and the refusal names the card as the user wrote it, with the port 443 added.
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, (r.out + r.err).find("Certificate of " + name + ":443 is not trusted"))
      << r.out << r.err;
  r = kelctl({"trust", "--yes", name});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  // The pin is recorded under the name as the first field of the file's first line.
  EXPECT_EQ(0u, kt::ReadFile(Path("known_cards")).find(name + " ")) << kt::ReadFile(Path("known_cards"));
  r = kelctl(getoid);
  EXPECT_EQ(0, r.status) << r.out << r.err;

  // A pin of the address stands too; a changed one under the name does not.
  std::string fingerprint = ht::Fingerprint(Path("certs/card.pem"));
  // A pin written for the address alone is also accepted when kelctl is given the name.
  ASSERT_TRUE(kt::WriteFile(Path("known_cards"), "127.0.0.1 " + fingerprint + "\n"));
  r = kelctl(getoid);
  EXPECT_EQ(0, r.status) << r.out << r.err;
  std::string other(fingerprint.size(), '0');
  // Builds a fingerprint with the same length and colon layout as the real one; written under the
  // name, the test expects kelctl to report that the certificate has changed.
  for (size_t i = 2; i < other.size(); i += 3) other[i] = ':';
  ASSERT_TRUE(kt::WriteFile(Path("known_cards"), name + " " + other + "\n"));
  r = kelctl(getoid);
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, (r.out + r.err).find("Certificate of " + name + ":443 has changed"))
      << r.out << r.err;
}

TEST_F(XmlE2eTest, KelctlRunsEveryCommandOverHttps) {
  ASSERT_TRUE(StartCard());
  kt::WriteFile(Path("up.bin"), Bytes(5000, 9));
  const std::vector<std::string> env = {"KELCTL_PASSWORD=" + std::string(kPassword),
                                        "SSL_CERT_FILE=" + Path("certs/ca.pem"),
                                        "VIDOZE_KNOWN_CARDS=" + Path("known_cards")};
  // Each row gives kelctl's words, its expected exit status and text that must appear in its
  // standard output; an empty text always matches.
  const struct {
    std::vector<std::string> words;
    int exit;
    const char* out;
  } cases[] = {
      {{"run", "getniccfg"}, 0, "IPADDR=192.168.0.120"},
      {{"setoid", "17", "2", "host<&>name"}, 0, ""},
      {{"getoid", "17", "2"}, 0, "host<&>name"},
      {{"ip"}, 0, "192.168.0.120"},
      {{"status"}, 0, "answers"},
      {{"settime", "1700000000", "60"}, 0, "clock set"},
      {{"hostinfo"}, 0, "hostname:"},
      {{"put", Path("up.bin"), "up.bin"}, 0, ""},
      {{"fetch", "up.bin", Path("down.bin")}, 0, ""},
      {{"run", "nosuchcommand"}, 2, ""},
  };
  // Each row is a separate kelctl run with its own login, so the login and logout counts below
  // must be equal.
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kt::BinPath("kelctl"), "-T", "https", "-H", "127.0.0.1:443",
                                     "-U", "admin"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    kt::RunResult r = kt::Run(argv, 60000, env);
    // An unknown command run on the card makes kelctl exit 2.
    EXPECT_EQ(c.exit, r.status) << c.words[0] << "\n" << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find(c.out)) << c.words[0] << "\n" << r.out;
  }
  // The put and fetch rows together round-trip the 5000-byte file.
  EXPECT_EQ(kt::ReadFile(Path("up.bin")), kt::ReadFile(Path("down.bin")));
  EXPECT_EQ(Requests("/cgi/login_rkeladm").size(), Requests("/cgi/logout_rkeladm").size());

  kt::RunResult bad = kt::Run({kt::BinPath("kelctl"), "-T", "https", "-H", "127.0.0.1:99999", "-U",
                               "admin", "ip"}, 10000, env);
  // Port 99999 cannot exist, and kelctl exits 64 for it.
  EXPECT_EQ(64, bad.status);
}

// A card on an IPv6 address: commands and files as over IPv4; the
// certificate's IP name matches the address however it is written; the
// Host header is [address]:port. A certificate without that IP name is
// refused until pinned, and the pin, kept as [address]:port, matches any
// form of the address.
TEST_F(XmlE2eTest, KelctlOverIpv6) {
  // fd00::5 is added to the loopback interface, so the card can listen on it.
  ASSERT_TRUE(nt::AddLoopbackAddress("fd00::5"));
  ASSERT_TRUE(StartCard({"--address", "fd00::5"}));
  kt::WriteFile(Path("up.bin"), Bytes(5000, 6));
  const std::vector<std::string> env = {"KELCTL_PASSWORD=" + std::string(kPassword),
                                        "SSL_CERT_FILE=" + Path("certs/ca.pem"),
                                        "VIDOZE_KNOWN_CARDS=" + Path("known_cards")};
  auto kelctl = [&](const std::string& host, const std::vector<std::string>& words) {
    std::vector<std::string> argv = {kt::BinPath("kelctl"), "-T", "https", "-H", host, "-U",
                                     "admin"};
    argv.insert(argv.end(), words.begin(), words.end());
    return kt::Run(argv, 60000, env);
  };
  // Three spellings of the same address: bare, bracketed with a port, and upper case with the
  // zeros written out. Each must give the same answer.
  for (const char* host : {"fd00::5", "[fd00::5]:443", "[FD00:0:0::5]:443"}) {
    kt::RunResult r = kelctl(host, {"ip"});
    EXPECT_EQ(0, r.status) << host << "\n" << r.out << r.err;
    EXPECT_EQ("192.168.0.120\n", r.out) << host;
  }
  ASSERT_EQ(0, kelctl("[fd00::5]:443", {"put", Path("up.bin"), "up.bin"}).status);
  ASSERT_EQ(0, kelctl("fd00::5", {"fetch", "up.bin", Path("down.bin")}).status);
  EXPECT_EQ(kt::ReadFile(Path("up.bin")), kt::ReadFile(Path("down.bin")));
  auto logins = Requests("/cgi/login_rkeladm");
  ASSERT_FALSE(logins.empty());
  // The Host header carries the address in brackets, followed by the port.
  EXPECT_NE(std::string::npos, ht::JsonField(logins[0], "head").find("Host: [fd00::5]:443"))
      << logins[0];

  card.Stop();
  // The card is restarted by hand on port 8443 because StartCard always uses port 443.
  ASSERT_TRUE(card.Start(dir.Path(), {"--address", "fd00::5", "--cert-mode", "other-name", "--user",
                                      "admin", "--password", kPassword},
                         8443));
  kt::RunResult r = kelctl("[fd00::5]:8443", {"ip"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos,
            r.err.find("[fd00::5]:8443: certificate refused: it was issued for another name"))
      << r.err;
  // The suggested command names the card exactly as the user wrote it.
  EXPECT_NE(std::string::npos, r.err.find("run: kelctl trust [fd00::5]:8443")) << r.err;
  r = kt::Run({kt::BinPath("kelctl"), "trust", "--yes", "[fd00::5]:8443"}, 30000, env);
  EXPECT_EQ(0, r.status) << r.out << r.err;
  std::string known = kt::ReadFile(Path("known_cards"));
  // The pin is kept in the "[address]:port" form, and the file holds nothing else.
  EXPECT_EQ("[fd00::5]:8443 " + ht::Fingerprint(Path("certs/card.pem")) + "\n", known);
  // "[fd00:0::5]" is another spelling of the same address, and it matches the pin.
  r = kelctl("[fd00:0::5]:8443", {"ip"});
  EXPECT_EQ(0, r.status) << r.err;
}

}  // namespace

namespace {

// --- the known-cards file and kelctl trust ------------------------------------

// Pinning rewrites the known-cards file through a fresh temporary beside it:
// a name planted in the directory beforehand (the old fixed FILE.tmp, as a
// link to another file) is never written, nothing is left beside the file,
// and the file keeps its mode (a new one is 0644).
TEST_F(XmlE2eTest, TrustWritesTheKnownCardsFileThroughAFreshTemporary) {
  ASSERT_TRUE(StartCard({"--cert-mode", "self-signed"}));
  // Its own directory lets the "ls -A" check below see every name beside the known-cards file.
  ASSERT_EQ(0, mkdir(Path("pins").c_str(), 0700));
  std::string known = Path("pins/known_cards");
  kt::WriteFile(Path("victim"), "not yours");
  // known_cards.tmp is planted as a link to victim, before kelctl ever runs.
  ASSERT_EQ(0, symlink(Path("victim").c_str(), (known + ".tmp").c_str()));
  const std::vector<std::string> env = {"VIDOZE_KNOWN_CARDS=" + known};
  for (const char* host : {"127.0.0.1", "127.0.0.1:443"}) {
    SCOPED_TRACE(host);
    kt::RunResult r = kt::Run({kt::BinPath("kelctl"), "trust", "--yes", host}, 30000, env);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // victim keeps its content after each run, so the planted link was never written through.
    EXPECT_EQ("not yours", kt::ReadFile(Path("victim")));
    // Only the known-cards file and the planted link remain in the directory, so the run left no
    // temporary file behind.
    EXPECT_EQ("known_cards\nknown_cards.tmp\n", kt::Run({"ls", "-A", Path("pins")}).out);
    struct stat st;
    ASSERT_EQ(0, stat(known.c_str(), &st));
    // The first run creates the file with 0644. The loop then sets 0600, so the second run must
    // keep 0600.
    EXPECT_EQ(std::string(host) == "127.0.0.1" ? 0644u : 0600u, st.st_mode & 07777);
    ASSERT_EQ(0, chmod(known.c_str(), 0600));
  }
  std::string fingerprint = ht::Fingerprint(Path("certs/card.pem"));
  // Both runs added a line for the same fingerprint, in the order they ran.
  EXPECT_EQ("127.0.0.1 " + fingerprint + "\n127.0.0.1:443 " + fingerprint + "\n",
            kt::ReadFile(known));
}

}  // namespace

namespace {

// With the certificate check switched off, kelctl says so on standard error
// for every card it contacts (not only in a trace line); without it, not.
TEST_F(XmlE2eTest, KelctlWarnsForEveryCardContactedWithoutTheCheck) {
  ASSERT_TRUE(StartCard({"--cert-mode", "self-signed"}));
  const std::string warning =
      "kelctl: warning: VIDOZE_TLS_INSECURE=1: the certificate of %s is not checked; the "
      "password goes to whoever answers there\n";
  // Builds the exact expected warning line by putting the host in place of %s.
  auto warned = [&](const std::string& host) {
    std::string line = warning;
    return line.replace(line.find("%s"), 2, host);
  };
  const struct {
    const char* hosts;
    const char* insecure;
    int exit;
    std::string err;
  } cases[] = {
      {"127.0.0.1", "1", 0, warned("127.0.0.1")},
      {"127.0.0.1,127.0.0.1:443", "1", 0,
       "127.0.0.1: " + warned("127.0.0.1") + "127.0.0.1:443: " + warned("127.0.0.1:443")},
      {"127.0.0.1", "0", 8, ""},  // status: certificate refused
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hosts + std::string(" ") + c.insecure);
    kt::RunResult r = kt::Run(
        {kt::BinPath("kelctl"), "-T", "https", "-H", c.hosts, "-U", "admin", "status"}, 60000,
        {"KELCTL_PASSWORD=" + std::string(kPassword), std::string("VIDOZE_TLS_INSECURE=") + c.insecure,
         "VIDOZE_KNOWN_CARDS=" + Path("known_cards")});
    // With the check on, the self-signed card is refused and kelctl exits 8.
    EXPECT_EQ(c.exit, r.status) << r.err;
    if (c.exit == 0) {
      // Standard error must hold exactly the warnings and nothing else.
      EXPECT_EQ(c.err, r.err);
    } else {
      EXPECT_EQ(std::string::npos, r.err.find("warning")) << r.err;
    }
  }
}

}  // namespace

namespace {

// A different certificate where one is pinned shows both fingerprints and is
// not taken on --yes alone (that is what a man in the middle looks like);
// --yes --replace takes it. A certificate issued for another name is pinned
// on --yes only with a warning line.
TEST_F(XmlE2eTest, TrustReplacesAPinOnlyWhenToldToAndWarnsOfAnotherName) {
  const std::vector<std::string> env = {"VIDOZE_KNOWN_CARDS=" + Path("known_cards")};
  auto trust = [&](const std::vector<std::string>& words) {
    std::vector<std::string> argv = {kt::BinPath("kelctl"), "trust"};
    argv.insert(argv.end(), words.begin(), words.end());
    return kt::Run(argv, 30000, env);
  };
  ASSERT_TRUE(StartCard({"--cert-mode", "self-signed"}, Path("certs-a")));
  // The first pin succeeds on --yes alone, because nothing is pinned yet.
  ASSERT_EQ(0, trust({"--yes", "127.0.0.1"}).status);
  std::string oldFp = ht::Fingerprint(Path("certs-a/card.pem"));
  std::string pinned = kt::ReadFile(Path("known_cards"));
  ASSERT_EQ("127.0.0.1 " + oldFp + "\n", pinned);

  ASSERT_TRUE(StartCard({"--cert-mode", "self-signed"}, Path("certs-b")));
  std::string newFp = ht::Fingerprint(Path("certs-b/card.pem"));
  kt::RunResult r = trust({"--yes", "127.0.0.1"});
  // A different certificate with --yes alone exits 1, prints both fingerprints and leaves the file
  // unchanged.
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.out.find("  SHA-256 fingerprint: " + newFp + "\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("  PINNED NOW:  " + oldFp + "\n")) << r.out;
  EXPECT_EQ("kelctl: 127.0.0.1 is pinned to another certificate (" + oldFp + ", now " + newFp +
                "); not replaced\nkelctl: nothing recorded: confirm on a terminal or add "
                "--replace\n",
            r.err);
  EXPECT_EQ(pinned, kt::ReadFile(Path("known_cards")));

  // --replace records the new fingerprint in place of the old one and prints nothing to standard
  // error.
  r = trust({"--yes", "--replace", "127.0.0.1"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_NE(std::string::npos, r.out.find("  PINNED NOW:  " + oldFp + "\n")) << r.out;
  EXPECT_EQ("127.0.0.1 " + newFp + "\n", kt::ReadFile(Path("known_cards")));

  ASSERT_TRUE(StartCard({"--cert-mode", "other-name"}, Path("certs-c")));
  r = trust({"--yes", "127.0.0.1:443"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0u, r.err.find("kelctl: warning: the certificate of 127.0.0.1:443 is not issued for "
                           "this address (subject "))
      << r.err;
  // For the other-name certificate, --yes records the pin and standard error holds exactly one
  // line, the warning.
  EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
}

// --expect is the operator's fingerprint given in advance: a card that
// presents it is pinned at once, replacing an older pin; any other is
// refused and nothing is recorded, named as a refused certificate.
TEST_F(XmlE2eTest, TrustExpectPinsOnlyTheFingerprintGiven) {
  const std::vector<std::string> env = {"VIDOZE_KNOWN_CARDS=" + Path("known_cards")};
  auto trust = [&](const std::vector<std::string>& words) {
    // --json puts a "state" field in the output, which is read below.
    std::vector<std::string> argv = {kt::BinPath("kelctl"), "--json", "trust"};
    argv.insert(argv.end(), words.begin(), words.end());
    return kt::Run(argv, 30000, env);
  };
  ASSERT_TRUE(StartCard({"--cert-mode", "self-signed"}, Path("certs-a")));
  std::string oldFp = ht::Fingerprint(Path("certs-a/card.pem"));
  // --expect with the current fingerprint pins at once.
  ASSERT_EQ(0, trust({"--expect", oldFp, "127.0.0.1"}).status);
  ASSERT_TRUE(StartCard({"--cert-mode", "self-signed"}, Path("certs-b")));
  std::string newFp = ht::Fingerprint(Path("certs-b/card.pem"));

  kt::RunResult r = trust({"--expect", oldFp, "127.0.0.1"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("kelctl: 127.0.0.1 presents SHA-256 " + newFp + ", not the expected " + oldFp +
                "\nkelctl: nothing recorded\n",
            r.err);
  // A mismatch is reported as the state "certificate-refused", and the earlier pin stays.
  EXPECT_EQ("certificate-refused", ht::JsonField(r.out, "state")) << r.out;
  EXPECT_EQ("127.0.0.1 " + oldFp + "\n", kt::ReadFile(Path("known_cards")));

  // The fingerprint as people copy it: no colons, any case.
  std::string plain = newFp;
  plain.erase(std::remove(plain.begin(), plain.end(), ':'), plain.end());
  std::transform(plain.begin(), plain.end(), plain.begin(), ::tolower);
  // The lower-case, colon-free form of the fingerprint is accepted and replaces the older pin.
  r = trust({"--expect", plain, "127.0.0.1"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("127.0.0.1 " + newFp + "\n", kt::ReadFile(Path("known_cards")));

  // A too-short fingerprint and an --expect with no value after it both exit 64.
  EXPECT_EQ(64, trust({"--expect", "C3:F6", "127.0.0.1"}).status);
  EXPECT_EQ(64, trust({"127.0.0.1", "--expect"}).status);
}

}  // namespace
