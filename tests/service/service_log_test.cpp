// What an operator reads when the service runs without a terminal: its
// warnings and errors reach the system log (a /dev/log socket the test
// owns), start failures included; on a terminal the trace output stays as it
// is and the system log gets no warnings or errors (only the notices of what
// the card makes the host do, which a failed start has none of).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "notify_socket.h"
#include "proc_util.h"
#include "svc_util.h"
#include "syslog_sink.h"

namespace {

using svc::Kelsvc;

// Facility daemon (3) with the priority: error 3, warning 4, notice 5.
const std::string kDaemonErr = "<27>";
const std::string kDaemonNotice = "<29>";

void KillAllServices() {
  // A monitor starts new workers: end the monitor (parent) first.
  for (int round = 0; round < 20; ++round) {
    std::vector<pid_t> left = svc::FindProcesses("kelsvc");
    if (left.empty()) return;
    for (pid_t pid : left) kt::Kill(pid);
  }
}

struct StartFailure {
  const char* label;
  bool daemon;
  void (*prepare)();
  std::vector<std::string> args;
  std::vector<std::string> expected;  // parts of one error record
};
void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.label; }

class StartFailureTest : public ::testing::TestWithParam<StartFailure> {};

TEST_P(StartFailureTest, ReachesSystemLogAsError) {
  const StartFailure& c = GetParam();
  svc::SyslogSink log;
  ASSERT_TRUE(log.Ok());
  if (c.prepare) c.prepare();
  std::vector<std::string> argv = {Kelsvc()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  kt::RunResult r = kt::Run(argv, 10000);  // standard output is a pipe, not a terminal
  if (c.daemon) {
    EXPECT_EQ(r.status, 0);
  } else {
    EXPECT_EQ(r.status, 255);
  }
  std::vector<std::string> parts = {kDaemonErr, "kelsvc["};
  parts.insert(parts.end(), c.expected.begin(), c.expected.end());
  std::string record = log.WaitFor(parts, 30000);  // a monitor gives up after 7 starts, 1 s apart
  KillAllServices();
  EXPECT_NE(record, "") << "records:\n" << ::testing::PrintToString(log.Records());
  EXPECT_EQ(record.find('\n'), std::string::npos) << "one record, one line: " << record;
}

INSTANTIATE_TEST_SUITE_P(
    Causes, StartFailureTest,
    ::testing::Values(
        StartFailure{"DaemonMissingDevice", true, nullptr, {"-d", "/dev/kel-missing"},
                     {"Failed to open serial device /dev/kel-missing", "errno = 2 (No such file or directory)"}},
        StartFailure{"DaemonMissingDeviceNamedByServer", true, nullptr, {"-d", "/dev/kel-missing"},
                     {"[  MessageServer]", "Failed on attempt to open device: /dev/kel-missing"}},
        StartFailure{"DaemonMonitorGivesUp", true, nullptr, {"-d", "/dev/kel-missing"},
                     {"service failed 7 times in a row, not started again"}},
        StartFailure{"ForegroundMissingDevice", false, nullptr, {"-f", "-d", "/dev/kel-missing"},
                     {"failed to start message server"}},
        StartFailure{"PidFileNotWritable", false, [] { mkdir(svc::kPidFile.c_str(), 0755); }, {"-e"},
                     {"unable to open service monitor file! error = 21"}},
        // A read-only file system where the socket is to be made.
        StartFailure{"SocketNotCreated", false,
                     [] {
                       mkdir(svc::kSocketDir.c_str(), 0700);
                       mount("none", svc::kSocketDir.c_str(), "tmpfs", MS_RDONLY, "mode=0700");
                     },
                     {"-e"},
                     {"Failed to create server pipe"}}),
    [](const ::testing::TestParamInfo<StartFailure>& i) { return std::string(i.param.label); });

// On a terminal the service is watched by a person: the system log gets no
// warnings or errors, the trace output goes to the terminal as before.
TEST(ServiceSyslog, TerminalGetsTraceAndSystemLogNothing) {
  svc::SyslogSink log;
  ASSERT_TRUE(log.Ok());
  svc::Pty terminal;
  pid_t pid = kt::Spawn({Kelsvc(), "-f", "-d", "/dev/kel-missing"}, terminal.Slave());
  int status = -1;
  ASSERT_TRUE(kt::WaitExit(pid, 10000, &status));
  EXPECT_EQ(status, 255);
  EXPECT_TRUE(log.Records().empty()) << log.Records().front();
  kt::Kill(pid);
}

// SIGUSR1 leaves one notice each time, saying which way it switched.
TEST(ServiceSyslog, Sigusr1SwitchIsLoggedAsNotice) {
  svc::SyslogSink log;
  ASSERT_TRUE(log.Ok());
  // Signalled once it is ready (all its threads made), as an operator would.
  svc::NotifySocket manager("/run/notify.sock");
  ASSERT_TRUE(manager.Ok());
  pid_t pid = svc::StartService({"-e"}, {"NOTIFY_SOCKET=/run/notify.sock"});
  ASSERT_EQ(manager.Next(10000), "READY=1") << svc::ServiceOutput();
  kill(pid, SIGUSR1);
  EXPECT_NE(log.WaitFor({kDaemonNotice, "kelsvc[", "Trace output switched off"}, 5000), "");
  kill(pid, SIGUSR1);
  EXPECT_NE(log.WaitFor({kDaemonNotice, "kelsvc[", "Trace output switched on"}, 5000), "");
  EXPECT_NE(svc::ServiceOutput().find("Trace output switched off (SIGUSR1)\n"), std::string::npos);
  kill(pid, SIGINT);
  EXPECT_TRUE(kt::WaitExit(pid, 5000));
  kt::Kill(pid);
}

}  // namespace
