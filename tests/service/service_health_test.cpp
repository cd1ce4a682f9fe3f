// What the service tells an operator about itself: a daemon's system log
// holds no routine lines; the loss and return of the serial line are told
// once each as they happen; the state file beside the socket says what the
// service knows, for whoever may use the socket and nobody else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "proc_util.h"
#include "svc_util.h"
#include "syslog_sink.h"

namespace {

const std::string kStateFile = svc::kSocketDir + "/state";
const char kCardLink[] = "/run/kelcard";
// Facility daemon (3) with the priority: warning 4, notice 5.
const std::string kDaemonWarning = "<28>";
const std::string kDaemonNotice = "<29>";

std::map<std::string, std::string> ReadState() {
  std::map<std::string, std::string> state;
  std::istringstream in(kt::ReadFile(kStateFile));
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) state[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return state;
}

std::vector<std::string> Notices(svc::SyslogSink* log, const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& r : log->Matching(text))
    if (r.compare(0, kDaemonNotice.size(), kDaemonNotice) == 0) found.push_back(r);
  return found;
}

// A daemon polling a healthy card puts nothing into the system log: no
// request/answer trace, no warning of any kind.
TEST(ServiceHealth, DaemonLogsNoRoutineLines) {
  svc::SyslogSink log;
  ASSERT_TRUE(log.Ok());
  svc::Sim sim({"--hold-ms", "50"});
  svc::Daemon daemon;
  ASSERT_TRUE(daemon.Start(sim.Pty()));
  // Each poll used to leave two warning lines.
  ASSERT_TRUE(sim.WaitCommands("getevents", 8, 20000));
  for (const std::string& r : log.Records()) {
    EXPECT_EQ(r.find("type 0x"), std::string::npos) << r;
    EXPECT_NE(r.compare(0, kDaemonWarning.size(), kDaemonWarning), 0) << r;
  }
  EXPECT_EQ(Notices(&log, "host information pushed to the card").size(), 1u)
      << ::testing::PrintToString(log.Records());
}

// The state file: there while the service runs, for the socket's owner
// alone (as the socket), replaced as things change, gone at the stop.
TEST(ServiceHealth, StateFileFollowsTheService) {
  svc::Sim sim({"--hold-ms", "50"});
  pid_t pid = svc::StartService({"-f", "-d", sim.Pty()});
  ASSERT_TRUE(svc::WaitSocket(5000)) << svc::ServiceOutput();
  ASSERT_TRUE(sim.WaitCommands("getevents", 3, 10000));
  ASSERT_TRUE(kt::WaitFor([] { return ReadState()["card"] == "answering"; }, 5000)) << kt::ReadFile(kStateFile);
  std::map<std::string, std::string> state = ReadState();
  EXPECT_EQ(state["pid"], std::to_string(pid));
  EXPECT_EQ(state["device"], sim.Pty());
  EXPECT_EQ(state["line"], "up");
  EXPECT_EQ(state["hold_until"], "0");
  EXPECT_NEAR(atoll(state["line_since"].c_str()), time(nullptr), 15);
  struct stat file, socket;
  ASSERT_EQ(stat(kStateFile.c_str(), &file), 0);
  ASSERT_EQ(stat(svc::kSocket.c_str(), &socket), 0);
  EXPECT_EQ(file.st_mode & 0777, socket.st_mode & 0777);
  EXPECT_EQ(file.st_uid, socket.st_uid);
  EXPECT_EQ(file.st_gid, socket.st_gid);

  sim.Control("event EVENT=\"crstatus\";");
  EXPECT_TRUE(kt::WaitFor([] { return ReadState()["last_event"] == "crstatus"; }, 5000)) << kt::ReadFile(kStateFile);

  kill(pid, SIGINT);
  EXPECT_TRUE(kt::WaitExit(pid, 5000));
  EXPECT_TRUE(svc::FilesRemoved()) << "state file left: " << kt::FileExists(kStateFile);
  kt::Kill(pid);
}

// The card goes away and comes back: the failed write, the loss of the line
// (with the reason) and its return are one notice each, in that order, and
// meanwhile the state file says since when the line is down.
TEST(ServiceHealth, LineLostAndBackAreToldOnce) {
  svc::SyslogSink log;
  ASSERT_TRUE(log.Ok());
  svc::Sim sim({"--link", kCardLink, "--hangup-mode", "relink", "--relink-delay-ms", "8000", "--hold-ms", "50"});
  pid_t pid = svc::StartService({"-f", "-d", kCardLink});
  ASSERT_TRUE(svc::WaitSocket(5000)) << svc::ServiceOutput();
  ASSERT_TRUE(sim.WaitCommands("getevents", 1, 10000));
  long long before = time(nullptr);
  sim.Control("hangup");
  // A request finds the line gone when it is written; the card is back only
  // after the first reopens have failed.
  const std::vector<unsigned char> request = svc::CommandMessage("getniccfg", 1);
  ASSERT_TRUE(kt::WaitFor(
      [&] {
        svc::Exchange(request, 300);
        return ReadState()["line"] == "down";
      },
      10000))
      << kt::ReadFile(kStateFile);
  std::map<std::string, std::string> down = ReadState();
  EXPECT_GE(atoll(down["line_since"].c_str()), before);
  EXPECT_FALSE(down["line_reason"].empty());

  std::string back = log.WaitFor({kDaemonNotice, "serial line back: /run/kelcard (down "}, 30000);
  EXPECT_NE(back, "") << ::testing::PrintToString(log.Records()) << svc::ServiceOutput();
  EXPECT_TRUE(kt::WaitFor([] { return ReadState()["line"] == "up"; }, 5000));
  EXPECT_EQ(ReadState()["relay_rebuilds"], "1");

  std::vector<std::string> rebuilt = Notices(&log, "rebuilding the relay after a write failure on /run/kelcard (write: ");
  std::vector<std::string> lost =
      Notices(&log, "serial line lost: /run/kelcard (open: No such file or directory); reopening");
  EXPECT_EQ(rebuilt.size(), 1u) << ::testing::PrintToString(log.Records());
  EXPECT_EQ(lost.size(), 1u) << "one line however many reopens failed";
  EXPECT_EQ(Notices(&log, "serial line back").size(), 1u);
  kill(pid, SIGINT);
  EXPECT_TRUE(kt::WaitExit(pid, 5000));
  kt::Kill(pid);
}

}  // namespace
