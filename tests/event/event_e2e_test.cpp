// The event service end to end: kelsvc on the controller simulator, with
// the real library and a stand-in "shutdown" command first on PATH. Each
// case runs in its own namespaces.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "proc_util.h"
#include "svc_util.h"
#include "syslog_sink.h"

namespace {

const std::string kFakeBin = "/run/fakebin";
const std::string kShutdownCalls = "/run/shutdown.calls";

// A "shutdown" that records its arguments and exits with rc.
std::vector<std::string> FakeShutdownEnv(int rc) {
  mkdir(kFakeBin.c_str(), 0755);
  unlink(kShutdownCalls.c_str());
  std::string script = "#!/bin/sh\necho \"$*\" >> " + kShutdownCalls + "\nexit " + std::to_string(rc) + "\n";
  kt::WriteFile(kFakeBin + "/shutdown", script);
  chmod((kFakeBin + "/shutdown").c_str(), 0755);
  const char* path = getenv("PATH");
  return {"PATH=" + kFakeBin + ":" + (path ? path : "/usr/bin:/bin")};
}

// Facility daemon (3), priority notice (5).
const std::string kNotice = "<29>";

// Runs kelsvc in the foreground on the simulator; stops it at the end. Its
// system log is the test's own.
class EventE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_log.Ok()); }
  // The notices holding text: exactly one is expected where this is used.
  std::vector<std::string> Notices(const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& r : m_log.Matching(text))
      if (r.compare(0, kNotice.size(), kNotice) == 0 && r.find("kelsvc[") != std::string::npos) found.push_back(r);
    return found;
  }
  bool WaitNotice(const std::string& text, int timeoutMs) { return m_log.WaitFor({kNotice, "kelsvc[", text}, timeoutMs) != ""; }

  void Start(const std::vector<std::string>& simArgs, int shutdownRc = 0) {
    m_sim.reset(new svc::Sim(simArgs));
    m_pid = svc::StartService({"-f", "-d", m_sim->Pty()}, FakeShutdownEnv(shutdownRc));
  }
  void TearDown() override {
    if (m_pid > 0) {
      kill(m_pid, SIGINT);
      int status = -1;
      EXPECT_TRUE(kt::WaitExit(m_pid, 3000, &status));
      EXPECT_EQ(status, 0);
      kt::Kill(m_pid);
    }
    m_sim.reset();
  }
  std::vector<svc::SimMessage> Polls() const { return m_sim->Commands("getevents"); }

  svc::SyslogSink m_log;
  std::unique_ptr<svc::Sim> m_sim;
  pid_t m_pid = -1;
};

TEST_F(EventE2E, PushesHostInfoThenPollsWithEventWaitFlag) {
  Start({"--hold-ms", "200"});
  ASSERT_TRUE(m_sim->WaitCommands("getevents", 2, 10000)) << svc::ServiceOutput();
  std::vector<svc::SimMessage> rx = m_sim->Received();
  ASSERT_GE(rx.size(), 4u);

  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(rx[0].Text(), "setoid -G 17 -O 2 \"" + std::string(host) + "\"");
  EXPECT_EQ(rx[1].Text().rfind("setoid -G 17 -O 3 \"", 0), 0u) << rx[1].Text();
  struct utsname u;
  ASSERT_EQ(0, uname(&u));
  const char* osType = strcmp(u.machine, "x86_64") == 0 ? "0x3" : "0x2";  // 64-bit kernel or not
  EXPECT_EQ(rx[2].Text(), std::string("setoid -G 17 -O 4 \"") + osType + "\"");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rx[i].bytes[0], 0x50) << "request " << i;

  EXPECT_EQ(rx[3].bytes[0], 0x58);
  EXPECT_EQ(rx[3].Text(), "getevents -t30");

  // An answered poll is followed by the next one a second later.
  std::vector<svc::SimMessage> polls = Polls();
  double gap = polls[1].t - m_sim->AnswerTime(polls[0]);
  EXPECT_GT(gap, 0.9);
  EXPECT_LT(gap, 2.0);
  // One notice for the push, naming what went; the polls leave none.
  EXPECT_EQ(Notices("host information pushed to the card: hostname, OS name, OS type").size(), 1u)
      << ::testing::PrintToString(m_log.Records());
  EXPECT_EQ(m_log.Matching("type 0x").size(), 0u) << "request/answer trace in the system log";
}

struct PowerCase {
  const char* label;
  const char* event;
  int rc;                // the stand-in's exit code
  const char* args;      // what it was called with
  bool pollingStops;
  const char* logLine;   // logged when the command failed
  const char* notice;    // in the system log before the command runs
};
void PrintTo(const PowerCase& c, std::ostream* os) { *os << c.label; }

const char kShutdownNotice[] = "shutdown requested by the card: the host powers off now";
const char kRestartNotice[] = "restart requested by the card: the host restarts now";

class PowerE2E : public EventE2E, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(PowerE2E, RunsHostCommand) {
  const PowerCase& c = GetParam();
  Start({"--event", c.event}, c.rc);
  ASSERT_TRUE(kt::WaitFor([] { return kt::ReadFile(kShutdownCalls).find('\n') != std::string::npos; }, 10000))
      << svc::ServiceOutput();
  EXPECT_EQ(kt::ReadFile(kShutdownCalls), std::string(c.args) + "\n");
  EXPECT_TRUE(WaitNotice(c.notice, 2000)) << ::testing::PrintToString(m_log.Records());
  // Said once, whether the command then worked or not.
  EXPECT_EQ(Notices(c.notice).size(), 1u);
  if (c.pollingStops) {
    usleep(3000 * 1000);
    EXPECT_EQ(Polls().size(), 1u) << "polling went on after the command started";
    EXPECT_TRUE(kt::IsAlive(m_pid)) << "the relay stays";
  } else {
    EXPECT_TRUE(m_sim->WaitCommands("getevents", 2, 4000)) << "polling stopped";
    EXPECT_NE(svc::ServiceOutput().find(c.logLine), std::string::npos) << svc::ServiceOutput();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Events, PowerE2E,
    ::testing::Values(
        PowerCase{"shutdown", "EVENT=\"shutdown\";", 0, "-h now", true, nullptr, kShutdownNotice},
        PowerCase{"restart", "EVENT=\"restart\";", 0, "-r now", true, nullptr, kRestartNotice},
        PowerCase{"failing_shutdown", "EVENT=\"shutdown\";", 1, "-h now", false,
                  "ERROR: [ KelEventThread] File: kel_eventservice/src/kelevent.cpp, Line ", kShutdownNotice},
        PowerCase{"failing_restart", "EVENT=\"restart\";", 1, "-r now", false,
                  "Failed to initiate system restart process\n", kRestartNotice}),
    [](const ::testing::TestParamInfo<PowerCase>& i) { return std::string(i.param.label); });

// The 16-byte status reply "-10": a controller reset is in progress.
const std::vector<unsigned char> kResetReply = {0xA6, 0x15, 0x08, 0x99, 1, 0, 0, 0, 4, 0, 0, 0, 0xF6, 0xFF, 0xFF, 0xFF};

// For 45 s after "quiesce" client requests are answered by the relay with
// -10 and never reach the card; the next poll follows about 46 s after.
TEST_F(EventE2E, QuiesceHoldsClientsFortyFiveSeconds) {
  Start({"--event", "EVENT=\"quiesce\";"});
  ASSERT_TRUE(m_sim->WaitCommands("getevents", 1, 10000));
  double announced = 0;
  ASSERT_TRUE(kt::WaitFor([&] { return (announced = m_sim->AnswerTime(Polls()[0])) > 0; }, 5000));
  usleep(300 * 1000);

  EXPECT_EQ(svc::Exchange(svc::CommandMessage("getniccfg", 7), 3000), kResetReply);
  usleep(20 * 1000 * 1000);
  EXPECT_EQ(svc::Exchange(svc::CommandMessage("getniccfg", 8), 3000), kResetReply);
  EXPECT_TRUE(m_sim->Commands("getniccfg").empty()) << "a held request reached the card";

  ASSERT_TRUE(m_sim->WaitCommands("getevents", 2, 40000));
  double gap = Polls()[1].t - announced;
  EXPECT_GT(gap, 45.5);
  EXPECT_LT(gap, 48.0);

  std::vector<unsigned char> answer = svc::Exchange(svc::CommandMessage("getniccfg", 9), 5000);
  ASSERT_GE(answer.size(), 12u);
  EXPECT_EQ(answer[4], 2) << "after the hold a request reaches the card";
  EXPECT_EQ(m_sim->Commands("getniccfg").size(), 1u);
  // One notice as the hold began, naming its end, and one as it ended.
  std::vector<std::string> begins = Notices("hold begins: the card announced a reset; requests held until ");
  ASSERT_EQ(begins.size(), 1u) << ::testing::PrintToString(m_log.Records());
  // The card's answer and the service's clock may fall in different seconds.
  bool named = false;
  for (time_t end = (time_t)announced + 44; end <= (time_t)announced + 46; ++end) {
    char expected[32];
    strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", localtime(&end));
    named = named || begins[0].find(expected) != std::string::npos;
  }
  EXPECT_TRUE(named) << begins[0] << " announced at " << (long long)announced;
  EXPECT_EQ(Notices("hold ends: requests relayed again").size(), 1u);
}

// A poll the card answers with a non-zero status is repeated after 45 s.
TEST_F(EventE2E, PollWithCardErrorRepeatedAfterFortyFiveSeconds) {
  Start({"--status", "5", "--match", "getevents", "--hold-ms", "100"});
  ASSERT_TRUE(m_sim->WaitCommands("getevents", 1, 10000));
  double answered = 0;
  ASSERT_TRUE(kt::WaitFor([&] { return (answered = m_sim->AnswerTime(Polls()[0])) > 0; }, 5000));
  ASSERT_TRUE(m_sim->WaitCommands("getevents", 2, 55000));
  double gap = Polls()[1].t - answered;
  EXPECT_GT(gap, 44.5);
  EXPECT_LT(gap, 47.0);
}

// A changed host name is pushed at the next "chkhostinfo"; what did not
// change is not pushed again.
TEST_F(EventE2E, ChangedHostNamePushedAtNextCheck) {
  ASSERT_EQ(unshare(CLONE_NEWUTS), 0);  // the host name is ours to change
  ASSERT_EQ(sethostname("kel-before", 10), 0);
  Start({});
  ASSERT_TRUE(m_sim->WaitCommands("getevents", 1, 10000));
  ASSERT_EQ(sethostname("kel-after", 9), 0);

  m_sim->Control("event EVENT=\"chkhostinfo\";");
  ASSERT_TRUE(m_sim->WaitCommands("setoid -G 17 -O 2", 2, 5000));
  std::vector<svc::SimMessage> names = m_sim->Commands("setoid -G 17 -O 2");
  EXPECT_EQ(names[0].Text(), "setoid -G 17 -O 2 \"kel-before\"");
  EXPECT_EQ(names[1].Text(), "setoid -G 17 -O 2 \"kel-after\"");
  ASSERT_TRUE(m_sim->WaitCommands("getevents", 2, 5000));
  EXPECT_EQ(m_sim->Commands("setoid -G 17 -O 3").size(), 1u);
  EXPECT_EQ(m_sim->Commands("setoid -G 17 -O 4").size(), 1u);
  // The start's push named every field; the check names only what changed.
  std::vector<std::string> pushes = Notices("host information pushed to the card: ");
  ASSERT_EQ(pushes.size(), 2u) << ::testing::PrintToString(m_log.Records());
  const std::string onlyName = "pushed to the card: hostname";
  EXPECT_EQ(pushes[1].substr(pushes[1].size() - onlyName.size()), onlyName) << pushes[1];
}

}  // namespace
