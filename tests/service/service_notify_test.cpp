// Under a service manager that asked for notices ($NOTIFY_SOCKET) the worker
// says READY=1 once its socket listens and STOPPING=1 when it begins to stop,
// for both address forms the manager may give.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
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

// A worker that fails to start never says it is ready.
TEST(NotifyFailure, NoReadyWhenStartFails) {
  svc::NotifySocket manager("/run/notify.sock");
  ASSERT_TRUE(manager.Ok());
  kt::RunResult r = kt::Run({svc::Kelsvc(), "-f", "-d", "/dev/kel-missing"}, 10000, {"NOTIFY_SOCKET=/run/notify.sock"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(manager.Next(200), "");
}

}  // namespace
