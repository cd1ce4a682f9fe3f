// kelctl over the network as a user runs it: the card's network face at
// 127.0.0.5 and, for files, a real FTP server at 127.0.0.6 port 21.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "net_test_util.h"
#include "proc_util.h"
#include "vidoze_test_util.h"

namespace {

const char kCardAddress[] = "127.0.0.5";
const char kFtpAddress[] = "127.0.0.6";

class KelctlTcp : public ::testing::Test {
 protected:
  void StartCard(const std::vector<std::string>& args = {}) {
    ASSERT_TRUE(card.Start(kCardAddress, args)) << kt::ReadFile(card.Path("card.out"));
  }
  // kelctl -T tcp -H card -U admin ARGS, with extra environment entries.
  kt::RunResult Kelctl(const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {"KELCTL_PASSWORD=admin"},
                       const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {kt::BinPath("kelctl"), "-T", "tcp", "-H", kCardAddress,
                                     "-U", "admin"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> all = env;
    all.insert(all.end(), {"KELCTL_SYSTEM_CONFIG=" + dir.Path() + "/no-system-config",
                           "XDG_CONFIG_HOME=" + dir.Path() + "/no-user-config"});
    return kt::Run(argv, 60000, all);
  }

  vt::TempDir dir;
  nt::NetCard card{dir.Path()};
};

TEST_F(KelctlTcp, CommandsWithThePasswordFromTheEnvironment) {
  StartCard();
  kt::RunResult r = Kelctl({"run", "getniccfg"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0u, r.out.rfind("IPADDR=", 0)) << r.out;

  r = Kelctl({"setoid", "17", "2", "myhost"});
  EXPECT_EQ(0, r.status) << r.err;
  r = Kelctl({"getoid", "17", "2"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("myhost\n", r.out);

  r = Kelctl({"status"});
  EXPECT_EQ(0, r.status) << r.err;
  r = Kelctl({"settime", "1600000000", "-18000"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(1, card.LogCount("clock set: utc=0x5f5e1000"));
  // Every request went over TCP after a login: nothing needs a service.
  EXPECT_GE(card.LogCount("login of 'admin' accepted"), 5);
}

// A password file others can read is still used, with a warning naming its
// mode; one for its owner alone gets none.
TEST_F(KelctlTcp, PasswordFromAFile) {
  StartCard();
  std::string file = dir.Write("password", "admin\nsecond line is ignored\n");
  const struct {
    mode_t mode;
    std::string err;
  } cases[] = {
      {0600, ""},
      {0400, ""},
      {0640, "kelctl: warning: the password file " + file +
                 " is readable by its group (mode 0640); chmod 600 it\n"},
      {0644, "kelctl: warning: the password file " + file +
                 " is readable by others (mode 0644); chmod 600 it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(0, chmod(file.c_str(), c.mode));
    kt::RunResult r = Kelctl({"getoid", "16", "2"}, {}, {"-f", file});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::string(kCardAddress) + "\n", r.out);
    EXPECT_EQ(c.err, r.err);
  }
  // -f wins over the environment.
  ASSERT_EQ(0, chmod(file.c_str(), 0600));
  kt::RunResult r = Kelctl({"getoid", "16", "2"}, {"KELCTL_PASSWORD=wrong"}, {"-f", file});
  EXPECT_EQ(0, r.status) << r.err;
}

// By the time kelctl reads a password it is no longer dumpable: no core
// file can hold the password, and a process of the same user cannot read
// its memory. Seen from outside as /proc/PID turning root's while, running
// as an ordinary user with the password read from its file, it waits on a
// card that never sends its login challenge.
TEST_F(KelctlTcp, NotDumpableOnceItReadsAPassword) {
  const uid_t kUser = 65534;
  StartCard({"--net-silent-login"});
  ASSERT_EQ(0, chmod(dir.Path().c_str(), 0711));
  std::string password = dir.Write("password", "admin\n");
  ASSERT_EQ(0, chmod(password.c_str(), 0600));
  ASSERT_EQ(0, chown(password.c_str(), kUser, kUser));
  pid_t pid = kt::Spawn({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                         kt::BinPath("kelctl"), "-T", "tcp", "-H", kCardAddress, "-U", "admin",
                         "-f", password, "status"},
                        dir.Path() + "/kelctl.out");
  std::string proc = "/proc/" + std::to_string(pid);
  struct stat st;
  // kelctl itself (setpriv has made way for it), waiting for the challenge.
  bool waiting = kt::WaitFor([&] {
    std::string exe(256, '\0');
    ssize_t n = readlink((proc + "/exe").c_str(), &exe[0], exe.size());
    return n > 0 && exe.compare(0, (size_t)n, kt::BinPath("kelctl")) == 0 &&
           card.LogCount("silent, no challenge") > 0;
  }, 10000);
  EXPECT_TRUE(waiting) << kt::ReadFile(dir.Path() + "/kelctl.out");
  ASSERT_EQ(0, stat((proc + "/environ").c_str(), &st));
  EXPECT_EQ(0u, st.st_uid) << "still dumpable: /proc/PID belongs to the user";
  kt::Kill(pid);
}

TEST_F(KelctlTcp, MissingPasswordIsAUsageErrorAndSendsNothing) {
  StartCard();
  const struct {
    const char* what;
    std::vector<std::string> options;
  } cases[] = {
      {"no source", {}},
      {"unreadable file", {"-f", "/nonexistent/password"}},
  };
  for (const auto& c : cases) {
    kt::RunResult r = Kelctl({"run", "getniccfg"}, {}, c.options);
    EXPECT_EQ(64, r.status) << c.what;
    EXPECT_NE(std::string::npos, r.err.find("password")) << c.what << ": " << r.err;
  }
  EXPECT_EQ(0, card.LogCount("net: connection from"));
}

TEST_F(KelctlTcp, UsageErrors) {
  const struct {
    std::vector<std::string> argv;
  } cases[] = {
      {{"-T", "udp", "status"}},
      {{"-T", "tcp", "status"}},                            // no host
      {{"-T", "tcp", "-H", kCardAddress, "status"}},        // no user
      {{"-H", kCardAddress, "status"}},                     // host without -T tcp
      {{"-T"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kt::BinPath("kelctl")};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    kt::RunResult r = kt::Run(argv, 10000, {"KELCTL_PASSWORD=admin"});
    EXPECT_EQ(64, r.status) << c.argv[1] << " " << r.err;
  }
}

// A name longer than the session record's address field: kelctl resolves
// it for the record and the card is reached; the limit is the DNS's 253.
TEST_F(KelctlTcp, LongCardNames) {
  StartCard();
  const std::string name = "card01.rack12.dc1.example-fleet.internal";  // 40 characters
  std::string hosts = dir.Write("hosts", std::string(kCardAddress) + " " + name + "\n");
  std::vector<std::string> argv = {kt::BinPath("kelctl"), "-T", "tcp", "-H", name, "-U", "admin",
                                   "getoid", "16", "2"};
  kt::RunResult r = kt::Run(nt::WithHostsFile(hosts, argv), 60000, {"KELCTL_PASSWORD=admin"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::string(kCardAddress) + "\n", r.out);
  r = kt::Run(nt::WithHostsFile(hosts, {kt::BinPath("kelctl"), "probe", name}), 60000);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("3 spcmp-tcp\n", r.out);

  // A list of long names, folded by their numbers.
  dir.Write("hosts", std::string(kCardAddress) + " " + name + "\n" + kCardAddress + " " +
                         "card02.rack12.dc1.example-fleet.internal\n");
  argv = {kt::BinPath("kelctl"), "-T", "tcp", "-H", "card[01-02].rack12.dc1.example-fleet.internal",
          "-U", "admin", "-C", "--fanout", "1", "status"};
  r = kt::Run(nt::WithHostsFile(hosts, argv), 60000, {"KELCTL_PASSWORD=admin"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("\ncard[01-02].rack12.dc1.example-fleet.internal\n"))
      << r.out;

  argv[4] = "nosuchcard.rack12.dc1.example-fleet.invalid";
  r = kt::Run(nt::WithHostsFile(hosts, argv), 60000, {"KELCTL_PASSWORD=admin"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("cannot find the address of nosuchcard")) << r.err;
  r = Kelctl({"getoid", "16", "2"}, {"KELCTL_PASSWORD=admin"}, {"-H", std::string(254, 'a')});
  EXPECT_EQ(64, r.status);
}

// A card on an IPv6 address answers kelctl as one on IPv4 does, written
// bare or in brackets; with -v each connection names the card as written
// and the address it went to; -4 keeps kelctl off IPv6.
TEST_F(KelctlTcp, Ipv6Card) {
  const char kSix[] = "fd00::5";
  ASSERT_TRUE(nt::AddLoopbackAddress(kSix));
  vt::TempDir sixDir;
  nt::NetCard six(sixDir.Path());
  ASSERT_TRUE(six.Start(kSix)) << kt::ReadFile(six.Path("card.out"));
  const struct {
    const char* host;
    std::vector<std::string> options;
    int status;
  } cases[] = {
      {"fd00::5", {}, 0},
      {"[fd00::5]", {}, 0},
      {"fd00:0:0::5", {}, 0},
      {"fd00::5", {"-6"}, 0},
      {"fd00::5", {"-4"}, 1},
      {"[fd00::5]:5869", {}, 64},  // the TCP port is fixed
      {"fd00::5:5869", {}, 1},     // an address of its own, where no card is
  };
  for (const auto& c : cases) {
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"-H", c.host});
    kt::RunResult r = Kelctl({"getoid", "16", "2"}, {"KELCTL_PASSWORD=admin"}, options);
    EXPECT_EQ(c.status, r.status) << c.host << " " << r.err;
    if (c.status == 0) {
      EXPECT_EQ("fd00::5\n", r.out) << c.host;
    }
  }
  kt::RunResult r = Kelctl({"status"}, {"KELCTL_PASSWORD=admin"}, {"-v", "-H", "fd00:0::5"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("card fd00:0::5: connected to fd00::5 port 5869"))
      << r.err;
  r = kt::Run({kt::BinPath("kelctl"), "probe", kSix}, 10000);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("3 spcmp-tcp\n", r.out);

  // Beside an IPv4 card in one list; -C does not fold the IPv6 address.
  StartCard();
  r = Kelctl({"-C", "status"}, {"KELCTL_PASSWORD=admin"}, {"-H", "fd00::5,127.0.0.5"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("\nfd00::5,127.0.0.5\n")) << r.out;
}

// A name with an IPv4 and an IPv6 address is tried at both, in the
// resolver's order; -4 and -6 keep to one family; a name with an IPv6
// address only works too.
TEST_F(KelctlTcp, DualStackName) {
  ASSERT_TRUE(nt::AddLoopbackAddress("fd00::5"));
  vt::TempDir sixDir;
  nt::NetCard six(sixDir.Path());
  ASSERT_TRUE(six.Start("fd00::5")) << kt::ReadFile(six.Path("card.out"));
  // Nothing listens at 127.0.0.9: that address refuses at once.
  std::string hosts =
      dir.Write("hosts", "127.0.0.9 dual.lab\nfd00::5 dual.lab\nfd00::5 sixonly.lab\n");
  const struct {
    const char* family;
    const char* name;
    int status;
  } cases[] = {{"", "dual.lab", 0}, {"-6", "dual.lab", 0}, {"-4", "dual.lab", 1},
               {"", "sixonly.lab", 0}, {"-4", "sixonly.lab", 1}};
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kt::BinPath("kelctl"), "-v", "-T", "tcp", "-H", c.name,
                                     "-U", "admin", "getoid", "16", "2"};
    if (c.family[0] != '\0') argv.insert(argv.begin() + 1, c.family);
    kt::RunResult r = kt::Run(nt::WithHostsFile(hosts, argv), 60000, {"KELCTL_PASSWORD=admin"});
    EXPECT_EQ(c.status, r.status) << c.family << " " << c.name << " " << r.err;
    if (c.status != 0) continue;
    EXPECT_EQ("fd00::5\n", r.out) << c.family << " " << c.name;
    EXPECT_NE(std::string::npos,
              r.err.find(std::string("card ") + c.name + ": connected to fd00::5 port 5869"))
        << r.err;
  }
}

TEST_F(KelctlTcp, WrongPasswordIsALibraryFailure) {
  StartCard();
  kt::RunResult r = Kelctl({"run", "getniccfg"}, {"KELCTL_PASSWORD=wrong"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("0x20f")) << r.err;
  r = Kelctl({"getoid", "16", "2", "--json"}, {"KELCTL_PASSWORD=wrong"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.out.find("\"status\": 527, \"status_hex\": \"0x20f\", "))
      << r.out;
  // The state names the refusal, as status would, not just a failed call.
  EXPECT_NE(std::string::npos, r.out.find("\"state\": \"login-refused\", \"exit\": 1"))
      << r.out;
}

TEST_F(KelctlTcp, ProbeTellsTheSessionType) {
  const struct {
    std::vector<std::string> args;
    const char* out;
  } cases[] = {{{"--net-xml"}, "4 xml-https\n"}, {{}, "3 spcmp-tcp\n"}};
  for (const auto& c : cases) {
    vt::TempDir caseDir;
    nt::NetCard probed(caseDir.Path());
    ASSERT_TRUE(probed.Start(kCardAddress, c.args));
    kt::RunResult r = kt::Run({kt::BinPath("kelctl"), "probe", kCardAddress}, 10000);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(c.out, r.out);
  }
  kt::RunResult r = kt::Run({kt::BinPath("kelctl"), "probe", kCardAddress}, 10000);
  EXPECT_EQ(1, r.status) << "no card any more";
}

TEST_F(KelctlTcp, PutAndFetchByFtp) {
  StartCard();
  std::string served = dir.Path() + "/served";
  mkdir(served.c_str(), 0700);
  nt::FtpServer ftp;
  ASSERT_TRUE(ftp.Start(kFtpAddress, served, "kelftp", "kelftp", dir.Path() + "/ftp.log"));
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = (char)(i * 13 + i / 7);
  std::string up = dir.Write("fw.bin", content);
  kt::RunResult r = Kelctl({"put", up, "fw.bin"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(content == kt::ReadFile(served + "/fw.bin"));
  std::string down = dir.Path() + "/back.bin";
  r = Kelctl({"fetch", "fw.bin", down});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(content == kt::ReadFile(down));
}

// Two cards, 127.0.0.5 and 127.0.0.7, each with its own FTP server serving
// log.txt: "log of card 0" and "log of card 1".
class KelctlTwoCards : public KelctlTcp {
 protected:
  static constexpr const char* kSecondCard = "127.0.0.7";  // its FTP server: 127.0.0.8
  void SetUp() override {
    StartCard();
    ASSERT_TRUE(second.Start(kSecondCard));
    const char* ftpAddress[] = {kFtpAddress, "127.0.0.8"};
    for (int i = 0; i < 2; ++i) {
      std::string served = dir.Path() + "/served" + std::to_string(i);
      ASSERT_EQ(0, mkdir(served.c_str(), 0700));
      ASSERT_TRUE(kt::WriteFile(served + "/log.txt", "log of card " + std::to_string(i) + "\n"));
      ASSERT_TRUE(ftp[i].Start(ftpAddress[i], served, "kelftp", "kelftp",
                               dir.Path() + "/ftp" + std::to_string(i) + ".log"));
    }
  }

  vt::TempDir secondDir;
  nt::NetCard second{secondDir.Path()};
  nt::FtpServer ftp[2];
};

// fetch from several cards: each card's file under a name of its own, or
// nothing at all when LOCAL would hold only one of them.
TEST_F(KelctlTwoCards, FetchFromSeveralCardsKeepsEveryFile) {
  const std::string hosts = "127.0.0.[5,7]";
  std::string out = dir.Path() + "/out";
  ASSERT_EQ(0, mkdir(out.c_str(), 0700));

  kt::RunResult r = Kelctl({"-H", hosts, "fetch", "log.txt", out + "/%h.txt"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("log of card 0\n", kt::ReadFile(out + "/127.0.0.5.txt"));
  EXPECT_EQ("log of card 1\n", kt::ReadFile(out + "/127.0.0.7.txt"));

  r = Kelctl({"-H", hosts, "fetch", "log.txt", out});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("log of card 0\n", kt::ReadFile(out + "/127.0.0.5/log.txt"));
  EXPECT_EQ("log of card 1\n", kt::ReadFile(out + "/127.0.0.7/log.txt"));

  int logins = card.LogCount("login of 'admin' accepted");
  for (const std::string& local : {out + "/one.txt", out + "/nodir/"}) {
    r = Kelctl({"-H", hosts, "fetch", "log.txt", local});
    EXPECT_EQ(64, r.status) << local;
    EXPECT_NE(std::string::npos, r.err.find("%h")) << r.err;
    EXPECT_FALSE(kt::FileExists(out + "/one.txt"));
  }
  EXPECT_EQ(logins, card.LogCount("login of 'admin' accepted"));

  // One card: LOCAL as given, as ever.
  r = Kelctl({"fetch", "log.txt", out + "/one.txt"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("log of card 0\n", kt::ReadFile(out + "/one.txt"));
}

// A local user prepares shared/127.0.0.5/ (shared/ being sticky and
// writable by all) with log.txt a link to root's file before root fetches
// into shared/: root's file is never written. The folder another user made
// is refused for the directory form; a link another user owns is refused
// (0x21A, with the link and its owner) for %h and for one card alike. The
// other card's file arrives.
TEST_F(KelctlTwoCards, FetchNeverWritesThroughAnotherUsersFolderOrLink) {
  const uid_t kOther = 65534;
  std::string secret = dir.Write("secret", "root only\n");
  ASSERT_EQ(0, chmod(secret.c_str(), 0600));
  std::string shared = dir.Path() + "/shared";
  ASSERT_EQ(0, mkdir(shared.c_str(), 0700));
  ASSERT_EQ(0, chmod(shared.c_str(), 01777));
  std::string folder = shared + "/127.0.0.5";
  std::string link = folder + "/log.txt";
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  ASSERT_EQ(0, chown(folder.c_str(), kOther, kOther));
  ASSERT_EQ(0, symlink(secret.c_str(), link.c_str()));
  ASSERT_EQ(0, lchown(link.c_str(), kOther, kOther));
  const std::string refusedLink = "kelctl: error 0x21a: Failed to open file: symbolic link " +
                                  link + " (owner 65534) is not followed: it belongs to "
                                  "neither this user nor root\n";
  const struct {
    const char* what;
    std::vector<std::string> options;
    std::string local;
    std::string err;
  } cases[] = {
      {"directory", {"-q", "-H", "127.0.0.[5,7]"}, shared,
       "127.0.0.5: kelctl: " + folder + " belongs to another user (uid 65534), neither this "
       "user nor root\n"},
      {"%h", {"-q", "-H", "127.0.0.[5,7]"}, shared + "/%h/log.txt", "127.0.0.5: " + refusedLink},
      {"one card", {"-q"}, link, refusedLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string other = shared + "/127.0.0.7/log.txt";
    unlink(other.c_str());
    kt::RunResult r = Kelctl({"fetch", "log.txt", c.local}, {"KELCTL_PASSWORD=admin"}, c.options);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ("root only\n", kt::ReadFile(secret));
    if (c.options.size() > 1) {
      EXPECT_EQ("log of card 1\n", kt::ReadFile(other));
    }
  }
}

// An existing HOST folder is used only when no one else can write in it.
TEST_F(KelctlTwoCards, FetchIntoAFolderOthersCanWriteIsRefused) {
  std::string out = dir.Path() + "/out";
  ASSERT_EQ(0, mkdir(out.c_str(), 0755));
  ASSERT_EQ(0, mkdir((out + "/127.0.0.5").c_str(), 0755));
  ASSERT_EQ(0, mkdir((out + "/127.0.0.7").c_str(), 0755));
  ASSERT_EQ(0, chmod((out + "/127.0.0.7").c_str(), 0775));
  kt::RunResult r = Kelctl({"fetch", "log.txt", out}, {"KELCTL_PASSWORD=admin"},
                           {"-q", "-H", "127.0.0.[5,7]"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("127.0.0.7: kelctl: " + out + "/127.0.0.7 is writable by others (mode 0775); "
            "chmod go-w it\n", r.err);
  EXPECT_EQ("log of card 0\n", kt::ReadFile(out + "/127.0.0.5/log.txt"));
  EXPECT_FALSE(kt::FileExists(out + "/127.0.0.7/log.txt"));
}

}  // namespace

namespace {

// 32 cards on 127.0.0.10 to 127.0.0.41, each answering its own address for
// object 16:2; the one at 127.0.0.20 accepts connections and stays silent.
class KelctlFleet : public ::testing::Test {
 protected:
  static const int kCards = 32;
  static const int kSilent = 10;  // 127.0.0.20

  // Cases that need fewer cards start fewer: each is a process of its own.
  virtual int Cards() const { return kCards; }
  void SetUp() override {
    for (int i = 0; i < Cards(); ++i) {
      std::string sub = dir.Path() + "/card" + std::to_string(i);
      ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
      cards.emplace_back(new nt::NetCard(sub));
      std::vector<std::string> args;
      if (i == kSilent) args = {"--net-silent-login"};
      ASSERT_TRUE(cards.back()->Start(Address(i), args)) << Address(i);
    }
  }
  static std::string Address(int i) { return "127.0.0." + std::to_string(10 + i); }
  kt::RunResult Kelctl(const std::string& hosts, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kt::BinPath("kelctl"), "-T", "tcp", "-H", hosts, "-U",
                                     "admin"};
    argv.insert(argv.end(), args.begin(), args.end());
    return KelctlWithConfig(argv, {"KELCTL_PASSWORD=admin"});
  }
  // kelctl with the configuration files of this scratch directory only:
  // system.conf for the system's, xdg/kelctl/config for the user's.
  kt::RunResult KelctlWithConfig(std::vector<std::string> argv, std::vector<std::string> env) {
    if (argv[0] != kt::BinPath("kelctl")) argv.insert(argv.begin(), kt::BinPath("kelctl"));
    env.insert(env.end(), {"KELCTL_SYSTEM_CONFIG=" + dir.Path() + "/system.conf",
                           "XDG_CONFIG_HOME=" + dir.Path() + "/xdg", "HOME=" + dir.Path()});
    return kt::Run(argv, 120000, env);
  }
  int Logins(int i) const { return cards[i]->LogCount("login of 'admin' accepted"); }

  vt::TempDir dir;
  std::vector<std::unique_ptr<nt::NetCard>> cards;
};

// Every healthy card answers, in the list's order and under its own name;
// the silent one costs no more than its own time-out; the exit status is
// the worst of the cards'.
TEST_F(KelctlFleet, ThirtyTwoCardsOneSilent) {
  long long start = kt::NowMs();
  kt::RunResult alone = Kelctl(Address(kSilent), {"getoid", "16", "2"});
  long long silentAlone = kt::NowMs() - start;
  EXPECT_EQ(1, alone.status) << alone.err;

  start = kt::NowMs();
  kt::RunResult r = Kelctl("127.0.0.[10-41]", {"--fanout", "32", "getoid", "16", "2"});
  long long all = kt::NowMs() - start;
  EXPECT_EQ(1, r.status);
  std::string expected;
  for (int i = 0; i < kCards; ++i) {
    if (i != kSilent) expected += Address(i) + ": " + Address(i) + "\n";
  }
  EXPECT_EQ(expected, r.out);
  EXPECT_EQ(0u, r.err.find(Address(kSilent) + ": kelctl: error 0x")) << r.err;
  EXPECT_LT(all, silentAlone + 10000) << "alone " << silentAlone << " ms";

}

// The first 16 cards of the fleet, the silent one among them.
class KelctlRack : public KelctlFleet {
 protected:
  int Cards() const override { return 16; }
};

// -C: cards with identical results share one block under their names in
// folded form; cards that failed share one by their error; the exit
// status is the worst.
TEST_F(KelctlRack, IdenticalResultsShareAFoldedBlock) {
  // 127.0.0.60 and .61 hold no card: nothing answers there.
  kt::RunResult r =
      Kelctl("127.0.0.[10-19],127.0.0.60,127.0.0.[21-25],127.0.0.61", {"-C", "status"});
  EXPECT_EQ(1, r.status) << r.err;
  const char rule[] = "---------------\n";
  // status names each card's state on standard output, the ones that do
  // not answer included.
  EXPECT_EQ(std::string(rule) + "127.0.0.[10-19,21-25]\n" + rule + "KEL controller answers\n" +
                rule + "127.0.0.[60-61]\n" + rule + "KEL controller does not answer\n",
            r.out);
  EXPECT_EQ("", r.err);
  int before = Logins(0);
  r = Kelctl("127.0.0.[10-11]", {"-C", "--json", "status"});
  EXPECT_EQ(64, r.status);
  EXPECT_EQ(0u, r.out.find("{\"exit\": 64, \"message\": ")) << r.out;
  EXPECT_EQ(before, Logins(0));
}

// Brackets with lists, -x and repeated names: each card named is asked
// once, in the order it first appears; the cards left out are not asked.
TEST_F(KelctlRack, ListsExclusionAndRepeats) {
  std::string excluded = dir.Write("excluded", "127.0.0.13\n");
  kt::RunResult r = Kelctl("127.0.0.[15,11-14],127.0.0.11,127.0.0.15",
                           {"-x", "127.0.0.12", "getoid", "16", "2", "-x", "@" + excluded});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("127.0.0.15: 127.0.0.15\n127.0.0.11: 127.0.0.11\n127.0.0.14: 127.0.0.14\n", r.out);
  const int asked[] = {0, 1, 0, 0, 1, 1};  // 127.0.0.10 to .15
  for (int i = 0; i < 6; ++i) EXPECT_EQ(asked[i], Logins(i)) << Address(i);

  r = Kelctl("127.0.0.[10-12]", {"-x", "127.0.0.[10-12]", "status"});
  EXPECT_EQ(64, r.status);
  EXPECT_NE(std::string::npos, r.err.find("no cards left")) << r.err;
}

// The configuration files: the user's over the system's, the command line
// over both; -g adds a group's cards; a password file named there that
// others may read is refused before any card is asked.
TEST_F(KelctlRack, SettingsAndGroupsFromTheConfiguration) {
  std::string password = dir.Write("password", "admin\n");
  ASSERT_EQ(0, chmod(password.c_str(), 0600));
  dir.Write("system.conf",
            "# for every user\ntransport = tcp\nuser = nobody\nfanout = 2\n"
            "[group rack]\n127.0.0.[10-11]\n127.0.0.13\n");
  ASSERT_EQ(0, mkdir((dir.Path() + "/xdg").c_str(), 0700));
  ASSERT_EQ(0, mkdir((dir.Path() + "/xdg/kelctl").c_str(), 0700));
  dir.Write("xdg/kelctl/config", "user = admin\npassword_file = " + password +
                                     "\n[group spare]\n127.0.0.[14-15]\n");
  kt::RunResult r = KelctlWithConfig({"-g", "rack", "-x", "127.0.0.11", "-g", "spare",
                                      "getoid", "16", "2"}, {});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("127.0.0.10: 127.0.0.10\n127.0.0.13: 127.0.0.13\n127.0.0.14: 127.0.0.14\n"
            "127.0.0.15: 127.0.0.15\n", r.out);

  r = KelctlWithConfig({"config", "--fanout", "8"}, {});
  EXPECT_EQ(0, r.status) << r.err;
  const char* lines[] = {"transport      = tcp", "system.conf:2", "user           = admin",
                         "xdg/kelctl/config:1", "fanout         = 8                        "
                         "# command line", "[group rack] 127.0.0.[10-11],127.0.0.13 #"};
  for (const char* line : lines) EXPECT_NE(std::string::npos, r.out.find(line)) << r.out;

  r = KelctlWithConfig({"-g", "nosuch", "status"}, {});
  EXPECT_EQ(64, r.status);
  ASSERT_EQ(0, chmod(password.c_str(), 0640));
  int before = Logins(0);
  r = KelctlWithConfig({"-H", Address(0), "status"}, {});
  EXPECT_EQ(64, r.status);
  EXPECT_NE(std::string::npos, r.err.find("mode 0640")) << r.err;
  // On the command line, the file is the user's choice.
  r = KelctlWithConfig({"-H", Address(0), "-f", password, "status"}, {});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(before + 1, Logins(0));
  dir.Write("system.conf", "transport = udp\n");
  r = KelctlWithConfig({"-H", Address(0), "status"}, {});
  EXPECT_EQ(64, r.status);
  EXPECT_NE(std::string::npos, r.err.find("system.conf:1")) << r.err;
}

// --json: one object per card, in order, each naming its card.
TEST_F(KelctlFleet, JsonOnePerCard) {
  kt::RunResult r = Kelctl("127.0.0.[10-19],127.0.0.[21-41]", {"--json", "getoid", "16", "2"});
  EXPECT_EQ(0, r.status) << r.err;
  ASSERT_TRUE(kt::WriteFile(dir.Path() + "/out.json", r.out));
  const char parser[] =
      "import json, sys\n"
      "for line in open(sys.argv[1]):\n"
      "    o = json.loads(line)\n"
      "    assert o['answer'] == o['card'] and o['status'] == 0, o\n"
      "    print(o['card'])\n";
  kt::RunResult py = kt::Run({"python3", "-c", parser, dir.Path() + "/out.json"});
  EXPECT_EQ(0, py.status) << py.err;
  std::string expected;
  for (int i = 0; i < kCards; ++i) {
    if (i != kSilent) expected += Address(i) + "\n";
  }
  EXPECT_EQ(expected, py.out);
}

// --timeout bounds the whole call per card: a card that accepts and never
// says a word is ended at the deadline, alone or among others, and reports
// so (also in its JSON object); the others are not held up.
TEST(KelctlTimeout, SilentCardIsEndedAtTheDeadline) {
  vt::TempDir dir;
  nt::NetCard healthy(dir.Path() + "/healthy");
  nt::NetCard silent(dir.Path() + "/silent");
  ASSERT_EQ(0, mkdir((dir.Path() + "/healthy").c_str(), 0700));
  ASSERT_EQ(0, mkdir((dir.Path() + "/silent").c_str(), 0700));
  ASSERT_TRUE(healthy.Start("127.0.0.5"));
  ASSERT_TRUE(silent.Start("127.0.0.7", {"--net-silent-login"}));
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } cases[] = {
      {"alone", {"-H", "127.0.0.7", "--timeout", "2", "getoid", "16", "2"}, "",
       "kelctl: timed out after 2 s\n"},
      {"among others", {"-H", "127.0.0.5,127.0.0.7", "--timeout", "2", "getoid", "16", "2"},
       "127.0.0.5: 127.0.0.5\n", "127.0.0.7: kelctl: timed out after 2 s\n"},
      {"json", {"-H", "127.0.0.7,127.0.0.5", "--timeout", "2", "--json", "getoid", "16", "2"},
       "{\"card\": \"127.0.0.7\", \"command\": \"getoid 16 2\", \"status\": 530, "
       "\"status_hex\": \"0x212\", \"status_text\": \"Timeout occurred\", \"answer\": \"\", "
       "\"state\": \"not-answering\", \"exit\": 1, \"seconds\": 2.000}\n",
       "127.0.0.7: kelctl: timed out after 2 s\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {kt::BinPath("kelctl"), "-T", "tcp", "-U", "admin"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    long long start = kt::NowMs();
    kt::RunResult r = kt::Run(argv, 60000, {"KELCTL_PASSWORD=admin"});
    long long took = kt::NowMs() - start;
    EXPECT_EQ(1, r.status);
    EXPECT_GE(took, 2000);
    EXPECT_LT(took, 4000);
    EXPECT_EQ(c.err, r.err);
    if (std::string(c.what) == "json") {
      // The healthy card's object follows the cut-off card's.
      EXPECT_EQ(0u, r.out.find(c.out)) << r.out;
      EXPECT_NE(std::string::npos, r.out.find("{\"card\": \"127.0.0.5\"")) << r.out;
    } else {
      EXPECT_EQ(c.out, r.out);
    }
  }
  // --timeout 0 is "no bound" (the network's default is 90 s); less is a mistake.
  kt::RunResult r = kt::Run({kt::BinPath("kelctl"), "-T", "tcp", "-U", "admin", "-H",
                             "127.0.0.7", "--timeout", "-1", "status"}, 10000,
                            {"KELCTL_PASSWORD=admin"});
  EXPECT_EQ(64, r.status) << r.err;
}

// Lists that cannot be read are usage errors, and nothing is sent.
TEST(KelctlHostList, BadListsAreUsageErrors) {
  const std::vector<std::string> lists = {"card[3-1]", "card[a-b]", "a,,b", "@/nonexistent/list",
                                          "card[1-2"};
  for (const std::string& list : lists) {
    kt::RunResult r = kt::Run({kt::BinPath("kelctl"), "-T", "tcp", "-H", list, "-U", "admin",
                               "status"}, 10000, {"KELCTL_PASSWORD=admin"});
    EXPECT_EQ(64, r.status) << list << ": " << r.err;
  }
  kt::RunResult r = kt::Run({kt::BinPath("kelctl"), "-H", "a,b", "status"}, 10000);
  EXPECT_EQ(64, r.status);
}

}  // namespace

namespace {

// A card's answer holding a carriage return and escape sequences: shown as
// visible escapes on a terminal and always in the fan-out's per-card lines,
// so it can neither forge another card's line nor drive the terminal; a
// single card's output into a pipe stays byte for byte what the card sent.
TEST(KelctlCardText, ControlCharactersAreShownNotObeyed) {
  const std::string hostile = "ok\r127.0.0.7: forged\x1b]0;title\x07\x1b[2J\x7f";
  const std::string shown = "ok\\r127.0.0.7: forged\\x1b]0;title\\x07\\x1b[2J\\x7f";
  vt::TempDir dir;
  nt::NetCard card(dir.Path() + "/a");
  nt::NetCard other(dir.Path() + "/b");
  ASSERT_EQ(0, mkdir((dir.Path() + "/a").c_str(), 0700));
  ASSERT_EQ(0, mkdir((dir.Path() + "/b").c_str(), 0700));
  ASSERT_TRUE(card.Start("127.0.0.5", {"--object", "17:2=" + hostile}));
  ASSERT_TRUE(other.Start("127.0.0.7", {"--object", "17:2=fine"}));
  const std::vector<std::string> env = {"KELCTL_PASSWORD=admin"};
  auto argv = [](const std::string& hosts) {
    return std::vector<std::string>{kt::BinPath("kelctl"), "-T", "tcp", "-H", hosts, "-U",
                                    "admin", "getoid", "17", "2"};
  };

  kt::RunResult piped = kt::Run(argv("127.0.0.5"), 30000, env);
  EXPECT_EQ(0, piped.status) << piped.err;
  EXPECT_EQ(hostile + "\n", piped.out);

  kt::RunResult fanned = kt::Run(argv("127.0.0.5,127.0.0.7"), 30000, env);
  EXPECT_EQ(0, fanned.status) << fanned.err;
  EXPECT_EQ("127.0.0.5: " + shown + "\n127.0.0.7: fine\n", fanned.out);

  std::string seen;
  EXPECT_EQ(0, kt::RunOnTerminal(argv("127.0.0.5"), &seen, env));
  EXPECT_EQ(shown + "\r\n", seen);
}

}  // namespace
