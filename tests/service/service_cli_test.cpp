// kelsvc as a user meets it: texts, the stop command, the already-running
// refusal, and a daemon whose worker cannot start. Each case runs in its own
// namespaces, so the PID file and socket paths are private to it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "kel_version.h"
#include "proc_util.h"
#include "svc_util.h"

namespace {

using svc::Kelsvc;
using svc::kPidFile;

const std::string kUsage =
    "\nUsage: \nkelsvc -d <devicename> -f\n\n"
    "    -d  specify device name (default = /dev/ttyS2)\n"
    "    -f  run service in foreground as app (default is daemon)\n"
    "    -s  stop service if it is running\n"
    "\n"
    "example: kelsvc -d /dev/ttyS2\n"
    "\n";

const std::string kHeader =
    "\n*********************************************\n"
    " KEL (KEL) Service\n"
    " version " KEL_VERSION " (Build " KEL_BUILD ")\n"
    " Copyright (c) the kelsvc developers\n"
    " All rights reserved.\n"
    "*********************************************\n";

const std::string kNotRunning = "Service (daemon) does not appear to be running\n";
const std::string kAlreadyRunning = "Service is already running, exiting...\n";
const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};

std::vector<std::string> Cmd(const std::vector<std::string>& args, bool asNobody = false) {
  std::vector<std::string> argv = asNobody ? kAsNobody : std::vector<std::string>{};
  argv.push_back(Kelsvc());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Every case starts without a PID file, also when several run in one
// namespace (ctest gives each its own).
class FreshPidFile : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    unlink(kPidFile.c_str());
    rmdir(kPidFile.c_str());
  }
};
const bool kFreshPidFile = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshPidFile);
  return true;
}();

// A process the tests may point the PID file at.
class Bystander {
 public:
  Bystander() : m_pid(kt::Spawn({"sleep", "30"})) {}
  ~Bystander() { kt::Kill(m_pid); }
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid;
};

// ---------------------------------------------------------------------------
// Usage

struct UsageCase {
  const char* label;
  std::vector<std::string> args;
  const char* diagnostic;  // the option parser's own line on standard error
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.label; }

class ServiceUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(ServiceUsageTest, PrintsUsageAndEndsWithZero) {
  const UsageCase& c = GetParam();
  kt::RunResult r = kt::Run(Cmd(c.args), 5000);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kUsage);
  if (c.diagnostic)
    EXPECT_NE(r.err.find(c.diagnostic), std::string::npos) << r.err;
  else
    EXPECT_EQ(r.err, "");
  EXPECT_FALSE(kt::FileExists(kPidFile)) << "nothing may start";
}

INSTANTIATE_TEST_SUITE_P(
    Options, ServiceUsageTest,
    ::testing::Values(UsageCase{"h", {"-h"}, nullptr}, UsageCase{"question_mark", {"-?"}, nullptr},
                      UsageCase{"unknown_option", {"-x"}, "invalid option -- 'x'"},
                      UsageCase{"d_without_name", {"-d"}, "option requires an argument -- 'd'"},
                      UsageCase{"h_after_f", {"-f", "-h"}, nullptr},
                      UsageCase{"h_before_s", {"-h", "-s"}, nullptr}),
    [](const ::testing::TestParamInfo<UsageCase>& i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------
// Header

TEST(ServiceHeader, PrintedThenServiceGoesOn) {
  pid_t pid = kt::Spawn(Cmd({"-v", "-f", "-d", "/nonexistent"}), "/run/out.txt");
  int status = 0;
  ASSERT_TRUE(kt::WaitExit(pid, 10000, &status));
  std::string out = kt::ReadFile("/run/out.txt");
  EXPECT_EQ(out.substr(0, kHeader.size()), kHeader);
  // It went on: the worker wrote its PID, then failed on the device.
  EXPECT_EQ(status, 255);
  EXPECT_EQ(svc::PidFromFile(), pid);
}

TEST(ServiceHeader, StopCommandActsBeforeHeader) {
  kt::RunResult r = kt::Run(Cmd({"-s", "-v"}), 5000);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kNotRunning);
}

// ---------------------------------------------------------------------------
// Stop command and already-running check with a PID file that names no
// service: no file, no valid ID, a process that has ended, or a live process
// that is no service (a file left behind whose ID has been taken since).

enum class PidKind { None, Zero, MinusOne, Garbage, TooLarge, Dead, Stranger };

struct NoServiceCase {
  const char* label;
  PidKind kind;
};
void PrintTo(const NoServiceCase& c, std::ostream* os) { *os << c.label; }

class NoServiceTest : public ::testing::TestWithParam<NoServiceCase> {
 protected:
  void SetUp() override {
    switch (GetParam().kind) {
      case PidKind::Stranger:
        kt::WriteFile(kPidFile, std::to_string(bystander.Pid()) + "\n");
        break;
      case PidKind::None:
        break;
      case PidKind::Zero:
        kt::WriteFile(kPidFile, "0\n");
        break;
      case PidKind::MinusOne:
        kt::WriteFile(kPidFile, "-1\n");
        break;
      case PidKind::Garbage:
        kt::WriteFile(kPidFile, "kelsvc\n");
        break;
      case PidKind::TooLarge:  // wraps to -1 if read carelessly into an int
        kt::WriteFile(kPidFile, "4294967295\n");
        break;
      case PidKind::Dead: {
        pid_t dead = kt::Spawn({"true"});
        ASSERT_TRUE(kt::WaitExit(dead, 5000));
        kt::WriteFile(kPidFile, std::to_string(dead) + "\n");
        break;
      }
    }
  }

  Bystander bystander;
};

TEST_P(NoServiceTest, StopReportsNotRunningAndSignalsNobody) {
  kt::RunResult r = kt::Run(Cmd({"-s"}), 5000);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kNotRunning);
  usleep(100 * 1000);
  EXPECT_TRUE(kt::IsAlive(bystander.Pid())) << "a process was signalled";
}

TEST_P(NoServiceTest, StartGoesOn) {
  pid_t pid = kt::Spawn(Cmd({"-f", "-d", "/nonexistent"}), "/run/out.txt");
  int status = 0;
  ASSERT_TRUE(kt::WaitExit(pid, 10000, &status));
  EXPECT_EQ(kt::ReadFile("/run/out.txt").find(kAlreadyRunning), std::string::npos);
  EXPECT_EQ(status, 255);  // it started, then failed on the device
  EXPECT_EQ(svc::PidFromFile(), pid);
  EXPECT_TRUE(kt::IsAlive(bystander.Pid()));
}

INSTANTIATE_TEST_SUITE_P(PidFiles, NoServiceTest,
                         ::testing::Values(NoServiceCase{"no_file", PidKind::None},
                                           NoServiceCase{"zero", PidKind::Zero},
                                           NoServiceCase{"minus_one", PidKind::MinusOne},
                                           NoServiceCase{"not_a_number", PidKind::Garbage},
                                           NoServiceCase{"out_of_range", PidKind::TooLarge},
                                           NoServiceCase{"dead_process", PidKind::Dead},
                                           NoServiceCase{"live_stranger", PidKind::Stranger}),
                         [](const ::testing::TestParamInfo<NoServiceCase>& i) {
                           return std::string(i.param.label);
                         });

// A worker that cannot write its PID file ends with -1 rather than running
// where neither -s nor a monitor could find it.
TEST(ServicePidFile, UnwritableEndsWorkerBeforeRelayStarts) {
  ASSERT_EQ(mkdir(kPidFile.c_str(), 0755), 0);  // a directory cannot be opened for writing
  kt::RunResult r = kt::Run(Cmd({"-e"}), 5000);
  EXPECT_EQ(r.status, 255);
  EXPECT_FALSE(kt::FileExists(svc::kSocketDir));
  rmdir(kPidFile.c_str());
}

// ---------------------------------------------------------------------------
// A running service

// A caller who may not signal root's service is told so, and it runs on.
TEST(ServiceStopCommand, ServiceThatMayNotBeSignalled) {
  svc::Daemon d;
  ASSERT_TRUE(d.Start());
  kt::RunResult r = kt::Run(Cmd({"-s"}, true), 5000);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Failed to stop service (daemon)\n");
  EXPECT_TRUE(kt::IsAlive(d.worker));
  EXPECT_TRUE(kt::IsAlive(d.monitor));
}

struct RunningCase {
  const char* label;
  bool asNobody;  // then the lock file cannot be opened, and the service may not be signalled
};
void PrintTo(const RunningCase& c, std::ostream* os) { *os << c.label; }

class AlreadyRunningTest : public ::testing::TestWithParam<RunningCase> {};

TEST_P(AlreadyRunningTest, RefusedBeforeAnyFork) {
  svc::Daemon d;
  ASSERT_TRUE(d.Start());
  std::string content = kt::ReadFile(kPidFile);
  kt::RunResult r = kt::Run(Cmd({"-d", "/nonexistent"}, GetParam().asNobody), 5000);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kAlreadyRunning);
  std::vector<pid_t> running = svc::FindProcesses("kelsvc");
  std::sort(running.begin(), running.end());
  std::vector<pid_t> service = {d.monitor, d.worker};
  std::sort(service.begin(), service.end());
  EXPECT_EQ(running, service) << "no other daemon may be left";
  EXPECT_EQ(kt::ReadFile(kPidFile), content);
}

INSTANTIATE_TEST_SUITE_P(Callers, AlreadyRunningTest,
                         ::testing::Values(RunningCase{"root", false}, RunningCase{"may_not_signal", true}),
                         [](const ::testing::TestParamInfo<RunningCase>& i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------
// Daemon whose worker cannot start

// The monitor starts the worker 7 times in all, about a second apart, then
// gives up; the last worker's PID file stays. Each worker writes its own ID,
// so the file's changing contents count the starts.
TEST(ServiceDaemon, FailingWorkerStartedSevenTimes) {
  kt::RunResult r = kt::Run(Cmd({"-d", "/nonexistent"}), 5000);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "* Service is started as a background process (daemon)\n");

  std::vector<pid_t> workers;
  std::vector<long long> seenAt;
  long long deadline = kt::NowMs() + 20000;
  while (kt::NowMs() < deadline) {
    pid_t pid = svc::PidFromFile();
    if (pid > 0 && (workers.empty() || workers.back() != pid)) {
      workers.push_back(pid);
      seenAt.push_back(kt::NowMs());
    }
    if (!workers.empty() && svc::FindProcesses("kelsvc").empty()) break;
    usleep(20 * 1000);
  }
  ASSERT_TRUE(svc::FindProcesses("kelsvc").empty()) << "monitor still running after 20 s";
  EXPECT_EQ(workers.size(), 7u);
  for (size_t i = 1; i < seenAt.size(); ++i) {
    long long gap = seenAt[i] - seenAt[i - 1];
    EXPECT_GE(gap, 900) << "start " << i;
    EXPECT_LT(gap, 2500) << "start " << i;
  }
  EXPECT_EQ(svc::PidFromFile(), workers.back()) << "the last worker's PID file stays";
}

}  // namespace
