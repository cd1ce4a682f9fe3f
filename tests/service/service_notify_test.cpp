// Under a service manager that asked for notices ($NOTIFY_SOCKET) the worker
// says READY=1 once its socket listens and STOPPING=1 when it begins to stop,
// for both address forms the manager may give.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "notify_socket.h"
#include "proc_util.h"
#include "svc_util.h"
#include "syslog_sink.h"

namespace {

class NotifyTest : public ::testing::TestWithParam<const char*> {};

TEST_P(NotifyTest, ReadyWhenListeningThenStopping) {
  // Abstract names are shared by the whole network namespace: make ours unique.
  std::string name = GetParam();
  if (name[0] == '@') name += "-" + std::to_string(kt::NowMs());
  svc::NotifySocket manager(name);
  ASSERT_TRUE(manager.Ok());
  pid_t pid = svc::StartService({"-e"}, {"NOTIFY_SOCKET=" + name});
  EXPECT_EQ(manager.Next(10000), "READY=1") << svc::ServiceOutput();
  EXPECT_TRUE(kt::FileExists(svc::kSocket)) << "ready before the socket listens";
  kill(pid, SIGTERM);
  EXPECT_EQ(manager.Next(5000), "STOPPING=1");
  int status = -1;
  EXPECT_TRUE(kt::WaitExit(pid, 5000, &status));
  EXPECT_EQ(status, 0);
  kt::Kill(pid);
}

INSTANTIATE_TEST_SUITE_P(AddressForms, NotifyTest, ::testing::Values("/run/notify.sock", "@kelsvc-test-notify"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param[0] == '@' ? "Abstract" : "Path");
                         });

// Out of line: inlined, GCC 12 warns wrongly about the copy in Spcmp.
__attribute__((noinline)) std::vector<unsigned char> Probe() { return svc::CommandMessage("getniccfg", 1); }

// Every change of state is a STATUS= line for the service manager: the
// relay running with the card answering, the line lost with the time since
// when it is down, and back.
TEST(NotifyStatus, StatusLineOnEveryChangeOfState) {
  svc::NotifySocket manager("/run/notify.sock");
  ASSERT_TRUE(manager.Ok());
  svc::Sim sim({"--link", "/run/kelcard", "--hangup-mode", "relink", "--relink-delay-ms", "2000", "--hold-ms", "50"});
  pid_t pid = svc::StartService({"-f", "-d", "/run/kelcard"}, {"NOTIFY_SOCKET=/run/notify.sock"});
  ASSERT_EQ(manager.Next(10000), "READY=1") << svc::ServiceOutput();
  auto waitStatus = [&](const std::string& start, int ms) {
    long long deadline = kt::NowMs() + ms;
    while (kt::NowMs() < deadline)
      if (manager.NextAny(100).rfind("STATUS=" + start, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(waitStatus("relaying on /run/kelcard; card answering", 5000)) << ::testing::PrintToString(manager.Seen());
  sim.Control("hangup");
  svc::Exchange(Probe(), 500);  // the write that finds the line gone
  EXPECT_TRUE(waitStatus("serial line /run/kelcard down since ", 10000)) << ::testing::PrintToString(manager.Seen());
  EXPECT_TRUE(waitStatus("relaying on /run/kelcard", 20000)) << ::testing::PrintToString(manager.Seen());
  kill(pid, SIGTERM);
  EXPECT_TRUE(kt::WaitExit(pid, 5000));
  kt::Kill(pid);
}

// Times of the watchdog pings received within ms.
std::vector<long long> Pings(svc::NotifySocket* manager, int ms) {
  std::vector<long long> at;
  long long deadline = kt::NowMs() + ms;
  for (long long left = ms; left > 0; left = deadline - kt::NowMs())
    if (manager->NextAny((int)left) == "WATCHDOG=1") at.push_back(kt::NowMs());
  return at;
}

// The longest time without a ping from `from` to `to`.
long long LongestGap(long long from, const std::vector<long long>& at, long long to) {
  long long longest = 0;
  for (long long t : at) {
    longest = std::max(longest, t - from);
    from = t;
  }
  return std::max(longest, to - from);
}

const char kWatchdog2s[] = "WATCHDOG_USEC=2000000";

// With a watchdog of 2 s a healthy worker pings about every second.
TEST(NotifyWatchdog, HealthyServicePings) {
  svc::NotifySocket manager("/run/notify.sock");
  ASSERT_TRUE(manager.Ok());
  pid_t pid = svc::StartService({"-e"}, {"NOTIFY_SOCKET=/run/notify.sock", kWatchdog2s});
  ASSERT_EQ(manager.Next(10000), "READY=1") << svc::ServiceOutput();
  long long start = kt::NowMs();
  std::vector<long long> at = Pings(&manager, 4500);
  EXPECT_GE(at.size(), 4u);
  EXPECT_LT(LongestGap(start, at, kt::NowMs()), 1600);
  kill(pid, SIGTERM);
  EXPECT_TRUE(kt::WaitExit(pid, 5000));
  kt::Kill(pid);
}

// A card side that never reads: the write thread hangs in its write far
// longer than the watchdog's period, so the pings stop until it gives up.
TEST(NotifyWatchdog, StalledRelayStopsPinging) {
  svc::SyslogSink log;
  ASSERT_TRUE(log.Ok());
  svc::NotifySocket manager("/run/notify.sock");
  ASSERT_TRUE(manager.Ok());
  svc::Pty pty;
  pid_t pid = svc::StartService({"-f", "-d", pty.Slave()}, {"NOTIFY_SOCKET=/run/notify.sock", kWatchdog2s});
  ASSERT_EQ(manager.Next(10000), "READY=1") << svc::ServiceOutput();
  ASSERT_EQ(Pings(&manager, 1500).empty(), false) << "no ping before the stall";
  int fd = svc::ConnectBy(kt::NowMs() + 2000);
  ASSERT_GE(fd, 0);
  // Event-wait requests go onto the line back to back until it takes no more.
  for (unsigned char id = 0; id < 8; ++id) {
    kt::Bytes body(16000, 'f');
    body.push_back(0);
    kt::Bytes frame = kt::Frame(2, kt::Spcmp(0x58, id, body));
    ASSERT_EQ(write(fd, frame.data(), frame.size()), (ssize_t)frame.size());
  }
  long long start = kt::NowMs();
  std::vector<long long> at = Pings(&manager, 6000);
  EXPECT_GE(LongestGap(start, at, kt::NowMs()), 3500) << at.size() << " pings\n" << svc::ServiceOutput();
  // Why, once, as an error: the journal says what systemd's restart was for.
  EXPECT_EQ(log.Matching("<27>").size(), 1u) << ::testing::PrintToString(log.Records());
  EXPECT_NE(log.WaitFor({"<27>", "the write thread shows no progress: watchdog pings stop"}, 100), "");
  close(fd);
  kill(pid, SIGINT);
  EXPECT_TRUE(kt::WaitExit(pid, 5000));
  kt::Kill(pid);
}

// A card that sends a byte now and then without ever finishing a frame: the
// read thread is at work for as long as bytes come, and the pings go on. (The
// card answers nothing, so the write thread waits its 5 s for each answer:
// the period leaves room for that.)
TEST(NotifyWatchdog, ACardThatDribblesBytesKeepsThePings) {
  svc::NotifySocket manager("/run/notify.sock");
  ASSERT_TRUE(manager.Ok());
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  pid_t pid = svc::StartService({"-f", "-d", ptsname(master)},
                                 {"NOTIFY_SOCKET=/run/notify.sock", "WATCHDOG_USEC=8000000"});
  ASSERT_EQ(manager.Next(10000), "READY=1") << svc::ServiceOutput();
  ASSERT_EQ(write(master, "\x02", 1), 1);  // a frame begins
  long long start = kt::NowMs();
  std::vector<long long> at;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(write(master, "A", 1), 1);
    std::vector<long long> more = Pings(&manager, 1000);
    at.insert(at.end(), more.begin(), more.end());
  }
  EXPECT_LT(LongestGap(start, at, kt::NowMs()), 6500) << at.size() << " pings\n" << svc::ServiceOutput();
  kill(pid, SIGTERM);
  EXPECT_TRUE(kt::WaitExit(pid, 5000));
  kt::Kill(pid);
  close(master);
}

// Voluntary context switches of each thread of process pid so far.
std::map<std::string, long long> Switches(pid_t pid) {
  std::map<std::string, long long> counts;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (d == nullptr) return counts;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string status = kt::ReadFile(tasks + "/" + e->d_name + "/status");
    size_t at = status.find("\nvoluntary_ctxt_switches:");
    if (at != std::string::npos) counts[e->d_name] = atoll(status.c_str() + at + 26);
  }
  closedir(d);
  return counts;
}

struct IdleCase {
  const char* label;
  std::vector<std::string> env;
  int windowMs;
  long long most;  // switches per thread within the window
};
void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.label; }

class IdleTest : public ::testing::TestWithParam<IdleCase> {};

// An idle service sleeps: without a watchdog no thread wakes of its own; with
// one, each wakes at most once per half period (a wake-up may cost a second
// switch when two threads meet at a lock). The card holds its event poll (30
// s), so the event thread waits on it all along.
TEST_P(IdleTest, ThreadsWakeOnlyForTheWatchdog) {
  const IdleCase& c = GetParam();
  svc::NotifySocket manager("/run/notify.sock");
  ASSERT_TRUE(manager.Ok());
  svc::Sim sim;
  std::vector<std::string> env = c.env;
  env.push_back("NOTIFY_SOCKET=/run/notify.sock");
  pid_t pid = svc::StartService({"-f", "-d", sim.Pty()}, env);
  ASSERT_TRUE(sim.WaitCommands("getevents", 1, 15000)) << svc::ServiceOutput();
  usleep(500 * 1000);
  std::map<std::string, long long> before = Switches(pid);
  usleep(c.windowMs * 1000);
  std::map<std::string, long long> after = Switches(pid);
  EXPECT_EQ(sim.Commands("getevents").size(), 1u) << "the poll ended within the window";
  EXPECT_EQ(after.size(), 6u) << "main, read, write, connection, event and publishing threads";
  for (const auto& t : after) EXPECT_LE(t.second - before[t.first], c.most) << "thread " << t.first;
  kill(pid, SIGTERM);
  EXPECT_TRUE(kt::WaitExit(pid, 5000));
  kt::Kill(pid);
}

INSTANTIATE_TEST_SUITE_P(Watchdogs, IdleTest,
                         ::testing::Values(IdleCase{"NoWatchdog", {}, 6000, 1},
                                           IdleCase{"Watchdog10s", {"WATCHDOG_USEC=10000000"}, 9000, 4}),
                         [](const ::testing::TestParamInfo<IdleCase>& i) { return std::string(i.param.label); });

// A worker that fails to start never says it is ready.
TEST(NotifyFailure, NoReadyWhenStartFails) {
  svc::NotifySocket manager("/run/notify.sock");
  ASSERT_TRUE(manager.Ok());
  kt::RunResult r = kt::Run({svc::Kelsvc(), "-f", "-d", "/dev/kel-missing"}, 10000, {"NOTIFY_SOCKET=/run/notify.sock"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(manager.Next(200), "");
}

}  // namespace
