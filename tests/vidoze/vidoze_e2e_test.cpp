// The library and kelctl through a running kelsvc on the pseudo-terminal of
// the controller simulator, each case in its own namespaces. What the card
// received is read back from the simulator's JSON-lines log.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/utsname.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kelsim_log.h"
#include "proc_util.h"
#include "vidoze.h"
#include "vidoze_test_util.h"

namespace {

using vt::Bytes;

const char kSocket[] = "/var/run/kelsvc/.KelMessageHandlerService";
const int kStartMs = 10000;

// The simulator and the service on its line, ended by PID.
class Card {
 public:
  ~Card() { Stop(); }

  bool Start(const std::vector<std::string>& simArgs) {
    std::vector<std::string> argv = {"python3", kt::SourcePath("tools/kelsim.py"), "--jsonl",
                                     Path("card.jsonl"), "--log", Path("card.log"),
                                     "--timeout-s", "300"};
    argv.insert(argv.end(), simArgs.begin(), simArgs.end());
    m_sim = kt::Spawn(argv, Path("sim.out"));
    std::string pty;
    if (!kt::WaitFor([&] { return FirstLine(Path("sim.out"), &pty); }, kStartMs)) return false;
    return StartService(pty);
  }

  bool StartService(const std::string& pty) {
    m_pty = pty;
    m_svc = kt::Spawn({kt::BinPath("kelsvc"), "-f", "-d", pty}, Path("svc.out"));
    return kt::WaitFor([] { return kt::FileExists(kSocket); }, kStartMs);
  }

  void StopService() {
    if (m_svc > 0) {
      kill(m_svc, SIGTERM);
      if (!kt::WaitExit(m_svc, 5000)) kt::Kill(m_svc);
      m_svc = -1;
    }
  }

  void Stop() {
    StopService();
    if (m_sim > 0) kt::Kill(m_sim);
    m_sim = -1;
  }

  // Request bodies the card received, in order, for requests of this first byte.
  std::vector<Bytes> Received(uint8_t firstByte) {
    std::vector<Bytes> out;
    std::ifstream f(Path("card.jsonl"));
    for (std::string line; std::getline(f, line);) {
      if (line.find("\"dir\": \"rx\"") == std::string::npos) continue;
      Bytes m = kt::FromHex(kt::JsonField(line, "hex"));
      if (m.size() >= 5 && m[0] == firstByte) out.push_back(Bytes(m.begin() + 4, m.end() - 1));
    }
    return out;
  }

  int Count(uint8_t firstByte, const std::string& text) {
    int n = 0;
    for (const Bytes& body : Received(firstByte)) n += body == vt::Text(text) ? 1 : 0;
    return n;
  }
  bool ReceivedText(uint8_t firstByte, const std::string& text) {
    return Count(firstByte, text) > 0;
  }

  std::string Path(const std::string& name) const { return m_dir.Path() + "/" + name; }

 private:
  static bool FirstLine(const std::string& path, std::string* out) {
    std::istringstream in(kt::ReadFile(path));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("/dev/", 0) == 0) {
        *out = line;
        return true;
      }
    }
    return false;
  }

  vt::TempDir m_dir;
  pid_t m_sim = -1;
  pid_t m_svc = -1;
  std::string m_pty;
};

class EndToEnd : public ::testing::Test {
 protected:
  void StartCard(const std::vector<std::string>& simArgs = {}) {
    ASSERT_TRUE(card.Start(simArgs)) << kt::ReadFile(card.Path("sim.out"))
                                     << kt::ReadFile(card.Path("svc.out"));
    ASSERT_EQ(0, vidozeInit());
    initialised = true;
  }
  void TearDown() override {
    if (initialised) vidozeUninit();
  }
  int Command(const char* line, char* out, int size, int* status) {
    return spcmpObjectName(3, (char*)line, out, size, status);
  }
  kt::RunResult Kelctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kt::BinPath("kelctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return kt::Run(argv, 30000);
  }

  Card card;
  bool initialised = false;
};

TEST_F(EndToEnd, CommandObjectReadAndWrite) {
  StartCard();
  char out[1024] = {0};
  int status = -1;
  ASSERT_EQ(0, Command("getniccfg", out, sizeof(out), &status));
  EXPECT_EQ(0, status);
  EXPECT_NE(0u, strlen(out));
  EXPECT_TRUE(card.ReceivedText(0x50, "getniccfg"));

  char value[64] = {0};
  ASSERT_EQ(0, spcmpObjectIdGet(3, 16, 2, 0, value, sizeof(value), &status));
  EXPECT_EQ(0, status);
  EXPECT_STREQ("192.168.0.120", value);
  std::vector<Bytes> reads = card.Received(0x30);
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ((Bytes{0x90, 0x00, 0x02, 0x00}), reads.back());

  ASSERT_EQ(0, spcmpObjectIdSet(3, 17, 9, 3, (char*)"hello world", &status));
  EXPECT_EQ(0, status);
  EXPECT_TRUE(card.ReceivedText(0x50, "setoid -G 17 -O 9 -i 3 \"hello world\""));
  memset(value, 0, sizeof(value));
  ASSERT_EQ(0, spcmpObjectIdGet(3, 17, 9, 3, value, sizeof(value), &status));
  EXPECT_STREQ("hello world", value) << "the card kept what was written";
}

TEST_F(EndToEnd, ClockAddressAndStatus) {
  StartCard();
  EXPECT_EQ(0, zovaSetTimeOnKel(3, 1600000000u, -18000));
  EXPECT_TRUE(card.ReceivedText(0x50, "setgmt -u 0x5f5e1000 -o 0xffffb9b0"));
  EXPECT_EQ(0, card.Count(0x50, "setoid -G 17 -O 9 \"x\" -O 3 \"y\""));

  // -v: the exchanges on standard error, standard output only the answer.
  kt::RunResult traced = Kelctl({"-v", "getoid", "16", "2"});
  EXPECT_EQ(0, traced.status);
  EXPECT_EQ("192.168.0.120\n", traced.out);
  EXPECT_NE(std::string::npos, traced.err.find("request type 0x")) << traced.err;
  EXPECT_NE(std::string::npos, traced.err.find("answer type 0x")) << traced.err;
  EXPECT_NE(std::string::npos, traced.err.find(" status 0x00\n")) << traced.err;
  char address[32] = {0};
  EXPECT_EQ(0, zovaGetInBandIpAddress(3, address));
  EXPECT_STREQ("192.168.0.120", address);
  EXPECT_EQ(0, zovaGetKelStatus());
  EXPECT_EQ(0, zovaSetOsTypeOnKel(3, 3));
  EXPECT_TRUE(card.ReceivedText(0x50, "setoid -G 17 -O 4 \"0x3\""));
}

struct FaultCase {
  const char* what;
  std::vector<std::string> simArgs;
  int result;
};

// Faulty answers to one command; the event thread's traffic stays sound.
TEST_F(EndToEnd, FaultyAnswers) {
  const FaultCase cases[] = {
      {"wrong type", {"--wrong-type", "--match", "getniccfg"}, VIDOZE_ERR_INVALID_MESSAGE_TYPE},
      {"9-byte answer", {"--reply-len", "9", "--match", "getniccfg"}, VIDOZE_ERR_INVALID_RESPONSE},
      {"card error", {"--status", "12", "--match", "getniccfg"}, 0},
  };
  for (const FaultCase& c : cases) {
    Card faulty;
    ASSERT_TRUE(faulty.Start(c.simArgs)) << c.what;
    ASSERT_EQ(0, vidozeInit());
    char out[1024];
    int status = -1;
    EXPECT_EQ(c.result, Command("getniccfg", out, sizeof(out), &status)) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(12, status) << c.what;
    }
    vidozeUninit();
  }
}

// A 20-byte answer into 16 bytes of room: the 11 data bytes and the status.
TEST_F(EndToEnd, AnswerCopiedAsReceived) {
  StartCard({"--reply-len", "20", "--match", "getniccfg", "--status", "7"});
  char out[32];
  memset(out, 0x7E, sizeof(out));
  int status = 0;
  ASSERT_EQ(0, Command("getniccfg", out, 16, &status));
  EXPECT_EQ(7, status);
  for (int i = 11; i < 32; ++i) EXPECT_EQ(0x7E, out[i]) << "nothing written at " << i;
}

// One API call waits three read time-outs of 5 s.
TEST_F(EndToEnd, SilentCardTimesOut) {
  StartCard({"--silent", "--match", "getniccfg"});
  char out[64];
  int status = 0;
  long long start = kt::NowMs();
  EXPECT_EQ(VIDOZE_ERR_TIMEOUT, Command("getniccfg", out, sizeof(out), &status));
  long long elapsed = kt::NowMs() - start;
  EXPECT_GE(elapsed, 14500);
  EXPECT_LT(elapsed, 22000);
  // Each retry waits in the relay for the forced end of the previous
  // request's turn (about 5.2 s), longer than the 5 s the library waits, so
  // the third copy comes up for the card about when the call gives up: it
  // goes out if the library's connection is still there, and is dropped if
  // the library has already left (a request is sent only for a client that
  // still holds its slot). Never more than the three the library made.
  EXPECT_TRUE(kt::WaitFor([&] { return card.Count(0x50, "getniccfg") >= 2; }, 3000))
      << "copies: " << card.Count(0x50, "getniccfg");
  usleep(3000 * 1000);
  int copies = card.Count(0x50, "getniccfg");
  EXPECT_TRUE(copies == 2 || copies == 3) << "copies: " << copies;
}

TEST_F(EndToEnd, StoppedServiceCannotBeReached) {
  StartCard();
  card.StopService();
  ASSERT_FALSE(kt::FileExists(kSocket));
  char out[64];
  int status = 0;
  long long start = kt::NowMs();
  EXPECT_EQ(VIDOZE_ERR_CONNECT, Command("getniccfg", out, sizeof(out), &status));
  // No socket at all: nothing to wait for.
  EXPECT_LT(kt::NowMs() - start, 1000);
}

// The card announces a reset: the service answers every request with its
// reset status, which the library reports at once.
TEST_F(EndToEnd, ResetInProgress) {
  StartCard({"--event", "EVENT=\"quiesce\";"});
  char out[64];
  int status = 0;
  int result = 0;
  ASSERT_TRUE(kt::WaitFor(
      [&] {
        result = Command("getniccfg", out, sizeof(out), &status);
        return result == VIDOZE_ERR_CONTROLLER_RESETTING;
      },
      15000, 200))
      << "last result 0x" << std::hex << result;
  long long start = kt::NowMs();
  EXPECT_EQ(VIDOZE_ERR_CONTROLLER_RESETTING, Command("getniccfg", out, sizeof(out), &status));
  EXPECT_LT(kt::NowMs() - start, 1000);
}

TEST_F(EndToEnd, CProgramUsesTheSharedLibrary) {
  StartCard();
  kt::RunResult r = kt::Run({kt::BinPath("vidoze_c_client"), "getniccfg"}, 30000);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0u, r.out.rfind("status 0: ", 0)) << r.out;
  r = kt::Run({kt::BinPath("vidoze_c_client"), "nosuchcommand"}, 30000);
  EXPECT_EQ(2, r.status) << r.err;
  EXPECT_EQ("status 1: \n", r.out);
}

TEST_F(EndToEnd, KelctlAsAUserRunsIt) {
  StartCard();
  struct utsname u;
  uname(&u);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact standard output ("*": any)
    std::string err;  // exact standard error
  };
  const Case cases[] = {
      {{"getoid", "16", "2"}, 0, "192.168.0.120\n", ""},
      {{"ip"}, 0, "192.168.0.120\n", ""},
      {{"setoid", "17", "9", "-i", "2", "blue sky"}, 0, "", ""},
      {{"getoid", "17", "9", "-i", "2"}, 0, "blue sky\n", ""},
      {{"run", "getoid -G 17 -O 9 -i 2"}, 0, "OID -G 17 -O 9 -i 2 blue sky\n", ""},
      {{"settime", "1600000000", "-18000"}, 0, "clock set to 1600000000, offset -18000\n", ""},
      {{"settime"}, 0, "*", ""},
      {{"status"}, 0, "KEL controller answers\n", ""},
      {{"run", "frobnicate"}, 2, "", "kelctl: error 0x1: UNKNOWN COMMAND\n"},
      {{"getoid", "17", "99"}, 2, "", "kelctl: error 0x21: INVALID IDENTIFIER\n"},
      {{"setoid", "17", "9", "-i", "17", "x"}, 1, "",
       "kelctl: error 0x202: An invalid parameter was passed into function\n"},
      // Words not quoted are joined into one line, as ssh joins them.
      {{"run", "getoid", "-G", "17", "-O", "9", "-i", "2"}, 0, "OID -G 17 -O 9 -i 2 blue sky\n",
       ""},
      // A leading zero is decimal; 0x is hexadecimal.
      {{"getoid", "016", "0x2"}, 0, "192.168.0.120\n", ""},
      // A value that would end its quotes early never leaves the host.
      {{"setoid", "17", "9", "x\" -O 3 \"y"}, 1, "",
       "kelctl: error 0x202: An invalid parameter was passed into function\n"},
  };
  for (const Case& c : cases) {
    kt::RunResult r = Kelctl(c.args);
    std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(c.status, r.status) << what << ": " << r.err;
    if (c.out != "*") {
      EXPECT_EQ(c.out, r.out) << what;
    }
    EXPECT_EQ(c.err, r.err) << what;
  }
  EXPECT_TRUE(card.ReceivedText(0x50, "setgmt -u 0x5f5e1000 -o 0xffffb9b0"));
  EXPECT_EQ(0, card.Count(0x50, "setoid -G 17 -O 9 \"x\" -O 3 \"y\""));

  // -v: the exchanges on standard error, standard output only the answer.
  kt::RunResult traced = Kelctl({"-v", "getoid", "16", "2"});
  EXPECT_EQ(0, traced.status);
  EXPECT_EQ("192.168.0.120\n", traced.out);
  EXPECT_NE(std::string::npos, traced.err.find("request type 0x")) << traced.err;
  EXPECT_NE(std::string::npos, traced.err.find("answer type 0x")) << traced.err;
  EXPECT_NE(std::string::npos, traced.err.find(" status 0x00\n")) << traced.err;

  kt::RunResult r = Kelctl({"hostinfo"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0u, r.out.find(std::string("hostname: ") + u.nodename + "\n")) << r.out;
  EXPECT_TRUE(card.ReceivedText(0x50, std::string("setoid -G 17 -O 2 \"") + u.nodename + "\""));
}

// --json: one object a script can parse, the exit status unchanged.
TEST_F(EndToEnd, KelctlJsonForScripts) {
  StartCard();
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string parsed;  // status|status_text|answer|exit|card|command
  };
  const Case cases[] = {
      {{"getoid", "16", "2"}, 0, "0|OK|192.168.0.120|0|local|getoid 16 2"},
      {{"run", "frobnicate"}, 2, "1|UNKNOWN COMMAND||2|local|run frobnicate"},
      {{"setoid", "17", "9", "say \\ \u00e9t\u00e9"}, 0,
       "0|OK||0|local|setoid 17 9 say \\ \u00e9t\u00e9"},
      {{"getoid", "17", "9"}, 0, "0|OK|say \\ \u00e9t\u00e9|0|local|getoid 17 9"},
  };
  const char parser[] =
      "import json, sys\n"
      "o = json.loads(open(sys.argv[1], encoding='utf-8').read())\n"
      "assert isinstance(o['seconds'], float)\n"
      "print(o['status'], o['status_text'], o['answer'], o['exit'], o['card'], o['command'],"
      " sep='|', end='')\n";
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    kt::RunResult r = Kelctl(args);
    EXPECT_EQ(c.exit, r.status) << c.args[0] << ": " << r.err;
    ASSERT_TRUE(kt::WriteFile(card.Path("out.json"), r.out));
    kt::RunResult py = kt::Run({"python3", "-c", parser, card.Path("out.json")});
    EXPECT_EQ(0, py.status) << r.out << py.err;
    EXPECT_EQ(c.parsed, py.out) << r.out;
  }
}

// A user without the right to the service's socket is told so, at once.
TEST_F(EndToEnd, KelctlTellsAUserWithoutPermission) {
  StartCard();
  long long start = kt::NowMs();
  kt::RunResult r = kt::Run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                             kt::BinPath("kelctl"), "run", "getniccfg"}, 30000);
  EXPECT_LT(kt::NowMs() - start, 2000);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("kelctl: error 0x208: A connection to the KEL controller could not be established: "
            "permission denied: the service's socket is for root\n", r.err);
}

// Without a service the library fails at once: exit 1, the status's text and why.
TEST(KelctlNoService, LibraryFailure) {
  long long start = kt::NowMs();
  kt::RunResult r = kt::Run({kt::BinPath("kelctl"), "run", "getniccfg"}, 30000);
  EXPECT_LT(kt::NowMs() - start, 1000);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("kelctl: error 0x208: A connection to the KEL controller could not be established: "
            "kelsvc is not running: no /var/run/kelsvc/.KelMessageHandlerService\n",
            r.err);
  // status names the state as its answer, with an exit status of its own.
  r = kt::Run({kt::BinPath("kelctl"), "status"}, 30000);
  EXPECT_EQ(3, r.status);
  EXPECT_EQ("kelsvc is not running\n", r.out);
  EXPECT_EQ("", r.err);
  // -v turns the trace log on: the failed connections show on standard error.
  r = kt::Run({kt::BinPath("kelctl"), "-v", "run", "getniccfg"}, 30000);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos, r.err.find(" - Failed to connect to server\n")) << r.err;
}

// File commands go through the service too: no wait for a socket that is not
// there, the same reason as for requests, and a fetch leaves no file behind.
TEST(KelctlNoService, FileCommandsFailAtOnce) {
  vt::TempDir dir;
  std::string local = dir.Write("fw.bin", "firmware");
  std::string target = dir.Path() + "/fetched.bin";
  const std::vector<std::string> commands[] = {{"put", local, "fw.bin"},
                                               {"fetch", "fw.bin", target}};
  for (const auto& command : commands) {
    std::vector<std::string> argv = {kt::BinPath("kelctl")};
    argv.insert(argv.end(), command.begin(), command.end());
    long long start = kt::NowMs();
    kt::RunResult r = kt::Run(argv, 30000);
    EXPECT_LT(kt::NowMs() - start, 1000) << command[0];
    EXPECT_EQ(1, r.status) << command[0];
    EXPECT_EQ("kelctl: error 0x208: A connection to the KEL controller could not be established: "
              "kelsvc is not running: no /var/run/kelsvc/.KelMessageHandlerService\n",
              r.err)
        << command[0];
  }
  EXPECT_FALSE(kt::FileExists(target));
  EXPECT_EQ("firmware", kt::ReadFile(local));
}

}  // namespace
