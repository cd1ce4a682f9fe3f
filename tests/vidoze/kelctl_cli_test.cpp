// kelctl's command line where no card is needed: help, usage errors with
// their exit status, and the text of a status code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include "kel_version.h"
#include "proc_util.h"
#include "vidoze_test_util.h"

namespace {

// Configuration files, when a case has them, live in the scratch directory
// `config` names; no case reads the host's.
kt::RunResult Kelctl(const std::vector<std::string>& args, const std::string& config = "/nonexistent") {
  std::vector<std::string> argv = {kt::BinPath("kelctl")};
  argv.insert(argv.end(), args.begin(), args.end());
  return kt::Run(argv, 10000, {"KELCTL_SYSTEM_CONFIG=" + config + "/system.conf",
                               "XDG_CONFIG_HOME=" + config + "/xdg", "KELCTL_PASSWORD=x"});
}

TEST(KelctlCli, Help) {
  kt::RunResult r = Kelctl({"--help"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0u, r.out.find("Usage: kelctl [OPTIONS] COMMAND [ARGS] [OPTIONS]\n"));
  for (const char* command : {"run", "getoid", "setoid", "settime", "hostinfo", "ip", "status",
                              "error", "put", "fetch", "probe", "trust", "config", "help"}) {
    EXPECT_NE(std::string::npos, r.out.find(std::string("\n  ") + command + " ")) << command;
  }
  for (const char* option : {"\n  -v ", "\n  -q ", "\n  -T tcp ", "\n  -H HOSTS ", "\n  -U USER ",
                             "\n  -f FILE ", "\n  -x HOSTS ", "\n  -g GROUP ", "\n  -C ",
                             "\n  --fanout N ", "\n  --json ", "\n  -h, --help ",
                             "\n  --version ", "card[01-03,10-12]", "@FILE", "65536",
                             "Exit status: 0 success, 1 library failure, 2 ", "64 usage error"}) {
    EXPECT_NE(std::string::npos, r.out.find(option)) << option;
  }
  for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    EXPECT_LE(end - at, 80u) << r.out.substr(at, end - at);
  }
  EXPECT_EQ("", r.err);
  EXPECT_EQ(r.out, Kelctl({"help"}).out);
}

// A command's own usage, asked for in either form, anywhere among options.
TEST(KelctlCli, CommandHelp) {
  const std::vector<std::vector<std::string>> forms = {
      {"help", "fetch"}, {"fetch", "--help"}, {"-T", "tcp", "fetch", "x", "-h"}};
  for (const auto& args : forms) {
    kt::RunResult r = Kelctl(args);
    EXPECT_EQ(0, r.status) << args[0];
    EXPECT_EQ(0u, r.out.find("Usage: kelctl [OPTIONS] fetch REMOTE LOCAL\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("%h")) << r.out;
  }
  // run's words are the card's, except a first --help.
  EXPECT_EQ(0u, Kelctl({"run", "--help"}).out.find("Usage: kelctl [OPTIONS] run LINE..."));
  EXPECT_EQ(64, Kelctl({"help", "frobnicate"}).status);
}

// Options after the command, and --json's forms: status_hex beside the
// number, a usage error as one object.
TEST(KelctlCli, OptionsAfterTheCommandAndJson) {
  kt::RunResult r = Kelctl({"error", "0x20f", "--json"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0u, r.out.find("{\"card\": \"local\", \"command\": \"error 0x20f\", \"status\": 0, "
                           "\"status_hex\": \"0x0\", "))
      << r.out;
  // After "--", nothing is an option.
  r = Kelctl({"error", "--", "--json"});
  EXPECT_EQ(64, r.status);
  EXPECT_EQ("", r.out);

  const std::vector<std::vector<std::string>> usage = {
      {"--json", "getoid", "16"},
      {"getoid", "16", "--json"},
      {"--json", "-T", "tcp", "-H", "a,b", "-U", "u", "-C", "status"},
      {"--json", "frobnicate"}};
  for (const auto& args : usage) {
    r = Kelctl(args);
    EXPECT_EQ(64, r.status) << args[1];
    EXPECT_EQ(0u, r.out.find("{\"exit\": 64, \"message\": \"")) << r.out;
    EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n')) << r.out;
    EXPECT_EQ("", r.err);
  }
}

// Configuration files as kelctl config shows them, and the entries it refuses.
TEST(KelctlCli, Configuration) {
  vt::TempDir dir;
  ASSERT_EQ(0, mkdir((dir.Path() + "/xdg").c_str(), 0700));
  ASSERT_EQ(0, mkdir((dir.Path() + "/xdg/kelctl").c_str(), 0700));
  dir.Write("system.conf", "transport = https\nfanout = 4\ntimeout = 30\n[group a]\nx[1-2]\n");
  dir.Write("xdg/kelctl/config", "; the user's\ntransport = tcp\n[group a]\ny\n[group b]\nz\n");
  kt::RunResult r = Kelctl({"config", "-U", "me"}, dir.Path());
  EXPECT_EQ(0, r.status) << r.err;
  const std::string user = dir.Path() + "/xdg/kelctl/config";
  const std::string system = dir.Path() + "/system.conf";
  const std::string lines[] = {
      "transport      = tcp                      # " + user + ":2\n",
      "user           = me                       # command line\n",
      "fanout         = 4                        # " + system + ":2\n",
      "timeout        = 30                       # " + system + ":3\n",
      "[group a] y # " + user + ":3\n",
      "[group b] z # " + user + ":5\n"};
  for (const std::string& line : lines) EXPECT_NE(std::string::npos, r.out.find(line)) << r.out;

  const char* bad[] = {"fanout = 0\n", "fanout = 1025\n", "timeout = -1\n", "colour = red\n",
                       "[section]\n", "[group ]\n", "transport\n", "user =\n"};
  for (const char* text : bad) {
    dir.Write("system.conf", text);
    r = Kelctl({"config"}, dir.Path());
    EXPECT_EQ(64, r.status) << text;
    EXPECT_NE(std::string::npos, r.err.find(system + ":1: ")) << text << r.err;
  }
  // Help needs no configuration, even a broken one.
  EXPECT_EQ(0, Kelctl({"--help"}, dir.Path()).status);

  // A file closed to this user (another user's HOME) is passed over.
  dir.Write("system.conf", "fanout = 5\n");
  ASSERT_EQ(0, chmod(dir.Path().c_str(), 0711));
  ASSERT_EQ(0, chmod((dir.Path() + "/xdg").c_str(), 0700));
  std::vector<std::string> argv = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                   "--clear-groups", kt::BinPath("kelctl"), "config"};
  r = kt::Run(argv, 10000, {"KELCTL_SYSTEM_CONFIG=" + system, "XDG_CONFIG_HOME=" + dir.Path() + "/xdg"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("# not readable for this user: " + user)) << r.out;
}

// config --json: what a program reads instead of the text, groups expanded
// as -g expands them, so it needs no copy of the list grammar.
TEST(KelctlCli, ConfigurationAsJson) {
  vt::TempDir dir;
  dir.Write("system.conf", "transport = tcp\n[group rack]\ncard[08-10]\nspare,card09\n");
  kt::RunResult r = Kelctl({"--json", "config", "-U", "me"}, dir.Path());
  EXPECT_EQ(0, r.status) << r.err;
  const std::string system = dir.Path() + "/system.conf";
  const std::string parts[] = {
      "\"transport\": {\"value\": \"tcp\", \"origin\": \"" + system + ":1\"}",
      "\"user\": {\"value\": \"me\", \"origin\": \"command line\"}",
      "\"timeout\": {\"value\": null, \"origin\": \"default\"}",
      "\"groups\": [{\"name\": \"rack\", \"cards\": [\"card08\", \"card09\", \"card10\", "
      "\"spare\"], \"origin\": \"" + system + ":2\"}]",
      "\"read\": [\"" + system + "\"]"};
  for (const std::string& part : parts) EXPECT_NE(std::string::npos, r.out.find(part)) << r.out;
  EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n')) << r.out;

  // A group that does not expand fails as a whole: no partial inventory.
  dir.Write("system.conf", "[group rack]\ncard[3-1]\n");
  r = Kelctl({"--json", "config"}, dir.Path());
  EXPECT_EQ(64, r.status);
  EXPECT_EQ(0u, r.out.find("{\"exit\": 64, \"message\": \"group rack (" + system + ":1): ")) << r.out;
}

// A file another user could have written decides nothing: a configuration
// file is passed over with its reason (on standard error, and in kelctl
// config), and a password file or card list one names is refused before
// any card is asked.
TEST(KelctlCli, ConfigurationAnotherUserControls) {
  const uid_t kOther = 65534;
  vt::TempDir dir;
  ASSERT_EQ(0, mkdir((dir.Path() + "/xdg").c_str(), 0700));
  ASSERT_EQ(0, mkdir((dir.Path() + "/xdg/kelctl").c_str(), 0700));
  const std::string user = dir.Write("xdg/kelctl/config", "fanout = 7\n");
  const struct {
    const char* what;
    uid_t owner;
    mode_t mode;
    std::string reason;
  } files[] = {
      {"another user's", kOther, 0644,
       user + " belongs to another user (uid 65534), neither this user nor root"},
      {"writable by others", 0, 0666, user + " is writable by others (mode 0666)"},
      {"writable by its group", 0, 0664, user + " is writable by others (mode 0664)"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.what);
    ASSERT_EQ(0, chown(user.c_str(), f.owner, f.owner));
    ASSERT_EQ(0, chmod(user.c_str(), f.mode));
    kt::RunResult r = Kelctl({"config"}, dir.Path());
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("# ignored: " + f.reason)) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("fanout         = 16 ")) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("configuration ignored: " + f.reason)) << r.err;
  }
  ASSERT_EQ(0, unlink(user.c_str()));

  std::string password = dir.Write("password", "secret\n");
  std::string cards = dir.Write("cards", "127.0.0.1\n");
  for (const std::string& file : {password, cards}) {
    ASSERT_EQ(0, chown(file.c_str(), kOther, kOther));
    ASSERT_EQ(0, chmod(file.c_str(), 0600));
  }
  // The group's list is named relative to the file that holds it.
  dir.Write("system.conf", "transport = tcp\n[group r]\n@cards\n");
  kt::RunResult r = Kelctl({"config"}, dir.Path());
  EXPECT_NE(std::string::npos, r.out.find("[group r] @" + cards + " #")) << r.out;
  r = Kelctl({"-g", "r", "-U", "u", "getoid", "1", "1"}, dir.Path());
  EXPECT_EQ(64, r.status);
  EXPECT_NE(std::string::npos,
            r.err.find("the card list " + cards + " belongs to another user (uid 65534)"))
      << r.err;
  ASSERT_EQ(0, chown(cards.c_str(), 0, 0));
  r = Kelctl({"-g", "r", "-x", "127.0.0.1", "-U", "u", "getoid", "1", "1"}, dir.Path());
  EXPECT_EQ(64, r.status);
  EXPECT_NE(std::string::npos, r.err.find("no cards left")) << r.err;

  dir.Write("system.conf", "transport = tcp\npassword_file = " + password + "\n");
  r = Kelctl({"-H", "127.0.0.1", "-U", "u", "getoid", "1", "1"}, dir.Path());
  EXPECT_EQ(64, r.status);
  EXPECT_NE(std::string::npos,
            r.err.find("the password file " + password + " belongs to another user (uid 65534)"))
      << r.err;
}

// A second section of the same group in one file is a mistake to mend, not
// lines to drop: both places are named.
TEST(KelctlCli, GroupTwiceInOneFile) {
  vt::TempDir dir;
  const std::string system = dir.Write("system.conf", "[group r]\na\n[group s]\nb\n[group r]\nc\n");
  kt::RunResult r = Kelctl({"config"}, dir.Path());
  EXPECT_EQ(64, r.status);
  EXPECT_NE(std::string::npos,
            r.err.find(system + ":5: [group r] again (first at " + system + ":1)"))
      << r.err;
}

// Card lists, password files and configuration files are regular files of
// bounded size: a FIFO, a device or a huge file in their place is refused
// at once (exit 64, nothing sent), or for a configuration file, passed over.
TEST(KelctlCli, FilesThatNeverEnd) {
  vt::TempDir dir;
  const std::string fifo = dir.Path() + "/fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string huge = dir.Write("huge", "");  // sparse, 16 MiB and a byte
  ASSERT_EQ(0, truncate(huge.c_str(), (16 << 20) + 1));
  const std::string longPassword = dir.Write("long", std::string(5000, 'p'));
  ASSERT_EQ(0, chmod(longPassword.c_str(), 0600));
  const struct {
    std::vector<std::string> options;
    std::string reason;
  } cases[] = {
      {{"-H", "@/dev/zero"}, "the card list /dev/zero is not a regular file"},
      {{"-H", "@" + fifo}, "the card list " + fifo + " is not a regular file"},
      {{"-H", "a,b", "-x", "@" + fifo}, "the card list " + fifo + " is not a regular file"},
      {{"-H", "@" + huge}, "the card list " + huge + " is larger than 16777216 bytes"},
      {{"-H", "127.0.0.1", "-f", fifo}, "the password file " + fifo + " is not a regular file"},
      {{"-H", "127.0.0.1", "-f", "/dev/zero"}, "the password file /dev/zero is not a regular file"},
      {{"-H", "127.0.0.1", "-f", longPassword},
       "the password file " + longPassword + " is larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    std::vector<std::string> args = {"-T", "tcp", "-U", "u"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"getoid", "1", "1"});
    long long start = kt::NowMs();
    kt::RunResult r = Kelctl(args);
    EXPECT_LT(kt::NowMs() - start, 5000);
    EXPECT_EQ(64, r.status);
    EXPECT_EQ(0u, r.err.find("kelctl: " + c.reason + "\n")) << r.err;
  }
  ASSERT_EQ(0, mkdir((dir.Path() + "/xdg").c_str(), 0700));
  ASSERT_EQ(0, mkdir((dir.Path() + "/xdg/kelctl").c_str(), 0700));
  ASSERT_EQ(0, mkfifo((dir.Path() + "/xdg/kelctl/config").c_str(), 0600));
  kt::RunResult r = Kelctl({"config"}, dir.Path());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("/xdg/kelctl/config is not a regular file")) << r.out;
}

// A list naming what no card's name can be is refused before a single name
// is made: thousands of brackets once took the stack.
TEST(KelctlCli, NamesNoCardCanHave) {
  std::string brackets = "a";
  for (int i = 0; i < 40000; ++i) brackets += "[0]";
  const std::string lists[] = {brackets, std::string(254, 'a') + ",127.0.0.1",
                               "127.0.0.1,b[1-2]" + std::string(252, 'c')};
  for (const std::string& list : lists) {
    kt::RunResult r = Kelctl({"-T", "tcp", "-U", "u", "-H", list, "getoid", "1", "1"});
    EXPECT_EQ(64, r.status) << list.substr(0, 20);
    EXPECT_NE(std::string::npos, r.err.find("longer than 253 characters")) << r.err;
  }
}

TEST(KelctlCli, VersionOfTheBuild) {
  kt::RunResult r = Kelctl({"--version"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("kelctl " KEL_VERSION " (Build " KEL_BUILD ")\n", r.out);
}

TEST(KelctlCli, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-x"},
      {"frobnicate"},
      {"run"},
      {"getoid", "16"},
      {"getoid", "16", "two"},
      {"getoid", "16", "2", "-i"},
      {"getoid", "16", "2", "-i", "x"},
      {"getoid", "16", "2", "3"},
      // Numbers are decimal or 0x-hex, and must fit the byte the wire carries.
      {"getoid", "16", "2", "-i", "300"},
      {"getoid", "16", "256"},
      {"getoid", "128", "2"},
      {"getoid", "-1", "2"},
      {"getoid", "0x", "2"},
      {"getoid", "0x1g", "2"},
      {"getoid", "1e1", "2"},
      {"setoid", "16", "2", "-i", "0x100", "v"},
      {"setoid", "17", "2"},
      {"settime", "1600000000"},
      {"settime", "-5", "0"},
      {"settime", "1", "2", "3"},
      {"hostinfo", "now"},
      {"ip", "x"},
      {"status", "x"},
      {"error"},
      {"error", "0x20g"},
      {"error", "0x100000000"},
      // Nested ranges are counted, not made: no memory runs out.
      {"-T", "tcp", "-H", "a[0-65535]b[0-65535]", "-U", "u", "status"},
      {"-T", "tcp", "-H", "a[0-65535],b", "-U", "u", "status"},
      {"-T", "tcp", "-H", "a", "-x", "a", "-U", "u", "status"},
      {"-T", "tcp", "-H", "a,b", "-U", "u", "fetch", "log.txt", "./nodir/out"},
      {"-x"},
      {"-g", "nosuch", "-T", "tcp", "-U", "u", "status"},
  };
  for (const auto& args : cases) {
    kt::RunResult r = Kelctl(args);
    std::string what = args.empty() ? "(none)" : args[0] + (args.size() > 1 ? " " + args[1] : "");
    EXPECT_EQ(64, r.status) << what;
    EXPECT_EQ("", r.out) << what;
    EXPECT_EQ(0u, r.err.find("kelctl: ")) << what << ": " << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Try 'kelctl --help'.\n")) << what;
  }
}

TEST(KelctlCli, ErrorTexts) {
  struct Case {
    const char* code;
    const char* out;
  };
  const Case cases[] = {
      {"0x20f", "0x20f: Authentication failed - Invalid user name or password\n"},
      {"527", "0x20f: Authentication failed - Invalid user name or password\n"},
      {"0x239", "0x239: KEL controller is currently resetting\n"},
      {"0xEC", "0xec: SPCMP: invalid checksum\n"},
      {"0", "0x0: OK\n"},
      {"-1", "0xffffffff: UNTRANSLATED ERROR\n"},
      {"0xffffffff", "0xffffffff: UNTRANSLATED ERROR\n"},
      {"0x207", "0x207: Unknown transport error code [0x00000207]\n"},
      // Texts written for trace lines are shown without their place holders.
      {"0x20B", "0x20b: Invalid message ID\n"},
      {"0x20c", "0x20c: Invalid message type\n"},
      {"010", "0xa: NOT ACCESSIBLE VIA TELNET CONNECTION\n"},  // ten, not eight
  };
  for (const Case& c : cases) {
    kt::RunResult r = Kelctl({"error", c.code});
    EXPECT_EQ(0, r.status) << c.code;
    EXPECT_EQ(c.out, r.out) << c.code;
    EXPECT_EQ("", r.err) << c.code;
  }
}

}  // namespace

namespace {

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text + " ") {
    if (c == ' ' || c == '\n') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  std::sort(words.begin(), words.end());
  return words;
}

// The names the man page's COMMANDS section gives its entries: the first
// word of the line after each .TP, outside the nested lists (.RS/.RE).
std::string ManPageCommands(const std::string& page) {
  size_t begin = page.find("\n.SH COMMANDS\n");
  size_t end = page.find("\n.SH ", begin + 1);
  std::string section = page.substr(begin, end - begin);
  std::string names;
  int nested = 0;
  size_t at = 0;
  for (size_t next; (next = section.find('\n', at)) != std::string::npos; at = next + 1) {
    std::string line = section.substr(at, next - at);
    if (line == ".RS") ++nested;
    if (line == ".RE") --nested;
    if (line != ".TP" || nested != 0) continue;
    size_t lineEnd = section.find('\n', next + 1);
    std::string entry = section.substr(next + 1, lineEnd - next - 1);
    size_t space = entry.find(' ');  // after the font macro
    std::string name = entry.substr(space + 1, entry.find(' ', space + 1) - space - 1);
    names += name + " ";
  }
  return names;
}

}  // namespace

// The command table is the one list: the man page documents each of its
// commands and no other, and the completion offers exactly them.
TEST(KelctlCli, EveryCommandInTheManPageAndTheCompletion) {
  kt::RunResult listed = Kelctl({"help", "--commands"});
  ASSERT_EQ(0, listed.status);
  std::vector<std::string> commands = Words(listed.out);
  ASSERT_NE(std::find(commands.begin(), commands.end(), "getoid"), commands.end());

  EXPECT_EQ(commands, Words(ManPageCommands(kt::ReadFile(kt::SourcePath("man/kelctl.1.in")))));

  std::vector<std::string> complete = {
      "bash", "-c", "source \"$1\"; COMP_WORDS=(kelctl ''); COMP_CWORD=1; _kelctl; "
                    "echo \"${COMPREPLY[*]}\"",
      "_", KELCTL_COMPLETION};
  kt::RunResult offered = kt::Run(complete);
  ASSERT_EQ(0, offered.status) << offered.err;
  EXPECT_EQ(commands, Words(offered.out));
}

// Faults the table's one parser mends: every command takes --help (help
// too), and a usage error with --json is a JSON object whatever the
// command that found it.
TEST(KelctlCli, HelpOfHelpAndUsageErrorsAsJson) {
  kt::RunResult r = Kelctl({"help", "--help"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0u, r.out.find("Usage: kelctl [OPTIONS] help [COMMAND]\n")) << r.out;

  const std::vector<std::vector<std::string>> cases = {
      {"--json", "status", "x"}, {"status", "x", "--json"}, {"--json", "hostinfo", "now"},
      {"--json", "getoid", "16"}, {"--json", "frobnicate"}};
  for (const auto& args : cases) {
    r = Kelctl(args);
    EXPECT_EQ(64, r.status) << args[1];
    EXPECT_EQ(0u, r.out.find("{\"exit\": 64, \"message\": \"")) << args[1] << ": " << r.out;
    EXPECT_EQ('\n', r.out.empty() ? 0 : r.out.back()) << args[1];
    EXPECT_EQ("", r.err) << args[1];
  }
}

// A setting written after a [group NAME] head is no card name: one a group
// takes for its cards is the group's (and config shows it there), any other
// is refused with its file and line, like any bad entry.
TEST(KelctlCli, SettingsInsideAGroupAreRefused) {
  vt::TempDir dir;
  const std::string system = dir.Path() + "/system.conf";
  for (const char* line : {"fanout = 4", "colour = red", "port = 0", "timeout = x"}) {
    dir.Write("system.conf", std::string("[group rack1]\ncard[1-2]\n") + line + "\n");
    kt::RunResult r = Kelctl({"config"}, dir.Path());
    EXPECT_EQ(64, r.status) << line;
    EXPECT_NE(std::string::npos, r.err.find(system + ":3: ")) << line << ": " << r.err;
  }
  dir.Write("system.conf", "[group rack1]\ncard[1-2]\nuser = admin\n  transport=tcp  \n");
  kt::RunResult own = Kelctl({"config"}, dir.Path());
  EXPECT_EQ(0, own.status) << own.err;
  for (const std::string& line : {"  transport    = tcp                      # " + system + ":4",
                                 "  user         = admin                    # " + system + ":3"}) {
    EXPECT_NE(std::string::npos, own.out.find(line)) << own.out;
  }
  dir.Write("system.conf", "[group rack1]\ncard[1-2]\n# a comment\n\nspare\n");
  kt::RunResult r = Kelctl({"config"}, dir.Path());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("[group rack1] card[1-2],spare # ")) << r.out;
}
