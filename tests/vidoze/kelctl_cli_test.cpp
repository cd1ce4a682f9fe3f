// kelctl's command line where no card is needed: help, usage errors with
// their exit status, and the text of a status code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kel_version.h"
#include "proc_util.h"

namespace {

kt::RunResult Kelctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kt::BinPath("kelctl")};
  argv.insert(argv.end(), args.begin(), args.end());
  return kt::Run(argv, 10000);
}

TEST(KelctlCli, Help) {
  kt::RunResult r = Kelctl({"--help"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0u, r.out.find("Usage: kelctl [-v] [-T serial|tcp|https] [-H HOST[:PORT] -U USER "
                           "[-f FILE]] COMMAND [ARGS]\n"));
  for (const char* command : {"run", "getoid", "setoid", "settime", "hostinfo", "ip", "status",
                              "error", "put", "fetch", "probe", "trust"}) {
    EXPECT_NE(std::string::npos, r.out.find(std::string("\n  ") + command + " ")) << command;
  }
  EXPECT_EQ("", r.err);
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
