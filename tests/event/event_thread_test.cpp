// The event thread's life: set-up, the first host check, poll pacing, the
// events that end polling or hold the relay, and a stop that never waits
// out a pause. The library and host power are fakes; the real ones run in
// the end-to-end tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_kel.h"
#include "stdout_capture.h"
#include "kelevent.h"
#include "reset_hold.h"
#include "proc_util.h"

namespace {

class EventThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    m_thread = new CEventThread;
  }
  void TearDown() override {
    m_thread->Stop(3000, 0);
    // A thread still running keeps its object: leak it rather than pull it
    // away under the thread.
    if (m_thread->WaitStopped(5000))
      delete m_thread;
    else
      ADD_FAILURE() << "event thread did not stop";
    fake::RestoreHooks();
  }
  void Answer(int rc, int status, const std::string& data) {
    std::lock_guard<std::mutex> l(fake::Lock());
    fake::S().answers.push_back({rc, status, data});
  }
  bool WaitPolls(int n, int timeoutMs) {
    return kt::WaitFor([&] { return fake::PollCount() >= n; }, timeoutMs);
  }
  long long PollTime(int i) {
    std::lock_guard<std::mutex> l(fake::Lock());
    return fake::S().pollTimesMs.at(i);
  }
  int Get(int fake::State::*field) {
    std::lock_guard<std::mutex> l(fake::Lock());
    return fake::S().*field;
  }
  // Stops the thread and measures how long it takes to be done.
  long long StopAndMeasure() {
    long long t0 = kt::NowMs();
    m_thread->Stop(3000, 0);
    EXPECT_TRUE(m_thread->WaitStopped(2000));
    return kt::NowMs() - t0;
  }
  CEventThread* m_thread;
};

using Calls = std::vector<std::string>;

TEST_F(EventThreadTest, PushesHostInfoThenPollsOnceASecond) {
  m_thread->Start();
  ASSERT_TRUE(WaitPolls(3, 5000));
  Calls calls = fake::Calls();
  Calls head(calls.begin(), calls.begin() + 8);
  EXPECT_EQ(head, (Calls{"init", "getHostname", "setHostname host-a ntv3", "getOsName",
                         "setOsName Fake Linux 1 ntv3", "getOsType", "setOsType 3 ntv3", "poll"}));
  {
    std::lock_guard<std::mutex> l(fake::Lock());
    EXPECT_EQ(fake::S().pollCommands.at(0), "3 getevents -t30 4096");
  }
  for (int i = 1; i < 3; ++i) {
    long long gap = PollTime(i) - PollTime(i - 1);
    EXPECT_GE(gap, 950) << "poll " << i;
    EXPECT_LT(gap, 2500) << "poll " << i;
  }
  EXPECT_LT(StopAndMeasure(), 500);
  EXPECT_EQ(Get(&fake::State::uninits), 1);
}

// A poll that fails, or that the card answers with a non-zero status, is
// repeated only after 45 s; a stop cuts that pause short.
struct FailCase {
  const char* label;
  int rc, status;
};

class FailedPollTest : public EventThreadTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailedPollTest, NextPollWaitsButStopDoesNot) {
  Answer(GetParam().rc, GetParam().status, "EVENT=\"shutdown\";");
  m_thread->Start();
  ASSERT_TRUE(WaitPolls(1, 3000));
  OSCommonSleep(1500);
  EXPECT_EQ(fake::PollCount(), 1);
  EXPECT_EQ(Get(&fake::State::shutdowns), 0) << "the events of a failed poll are not acted on";
  EXPECT_LT(StopAndMeasure(), 500);
}

INSTANTIATE_TEST_SUITE_P(Polls, FailedPollTest,
                         ::testing::Values(FailCase{"library_failure", 0x212, 0}, FailCase{"card_status", 0, 1}),
                         [](const ::testing::TestParamInfo<FailCase>& i) { return std::string(i.param.label); });

// A started shutdown or restart ends polling by itself, after the 1 s pause.
struct PowerCase {
  const char* label;
  const char* event;
  int fake::State::*count;
};

class PowerEventTest : public EventThreadTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(PowerEventTest, StartedCommandEndsPolling) {
  Answer(0, 0, GetParam().event);
  m_thread->Start();
  ASSERT_TRUE(WaitPolls(1, 3000));
  ASSERT_TRUE(kt::WaitFor([&] { return m_thread->IsStopped() != 0; }, 3000));
  long long ended = kt::NowMs();
  EXPECT_GE(ended - PollTime(0), 900);
  EXPECT_EQ(Get(GetParam().count), 1);
  EXPECT_EQ(fake::PollCount(), 1);
  EXPECT_EQ(Get(&fake::State::uninits), 1);
}

INSTANTIATE_TEST_SUITE_P(Events, PowerEventTest,
                         ::testing::Values(PowerCase{"shutdown", "EVENT=\"shutdown\";", &fake::State::shutdowns},
                                           PowerCase{"restart", "EVENT=\"restart\";", &fake::State::restarts}),
                         [](const ::testing::TestParamInfo<PowerCase>& i) { return std::string(i.param.label); });

TEST_F(EventThreadTest, FailedShutdownCommandKeepsPolling) {
  fake::S().shutdownRc = -1;
  Answer(0, 0, "EVENT=\"shutdown\";");
  m_thread->Start();
  ASSERT_TRUE(WaitPolls(2, 4000));
  EXPECT_EQ(Get(&fake::State::shutdowns), 1);
  EXPECT_FALSE(m_thread->IsStopped());
}

TEST_F(EventThreadTest, QuiesceHoldsRelayUntilStopped) {
  Answer(0, 0, "EVENT=\"quiesce\";");
  m_thread->Start();
  ASSERT_TRUE(kt::WaitFor([] { return bKelResetInProgress.load() == 1; }, 3000));
  OSCommonSleep(500);
  EXPECT_EQ(bKelResetInProgress.load(), 1);
  EXPECT_EQ(fake::PollCount(), 1);
  EXPECT_LT(StopAndMeasure(), 500);
  EXPECT_EQ(bKelResetInProgress.load(), 0);
}

// The library copies an answer without a terminating zero; bytes left by an
// earlier, longer answer must not be read as events.
TEST_F(EventThreadTest, StaleBytesOfEarlierAnswerAreNotParsed) {
  fake::S().restartRc = -1;  // failing, so polling goes on
  Answer(0, 0, "EVENT=\"heartbeat\";EVENT=\"restart\";");
  Answer(0, 0, "EVENT=\"heartbeat\";");
  m_thread->Start();
  ASSERT_TRUE(WaitPolls(3, 5000));
  EXPECT_EQ(Get(&fake::State::restarts), 1);
}

// An answer that fills the whole room given to the library still ends
// inside the buffer (the sanitizer build sees any read past it).
TEST_F(EventThreadTest, AnswerFillingWholeRoomIsReadWithinBuffer) {
  Answer(0, 0, std::string(4096, 'x'));
  Answer(0, 0, std::string(4090, 'x') + "EVENT=");
  m_thread->Start();
  ASSERT_TRUE(WaitPolls(3, 5000)) << "answers without events are followed by the next poll after 1 s";
}

TEST_F(EventThreadTest, StopWithWaitReturnsAfterLoopEnded) {
  m_thread->Start();
  ASSERT_TRUE(WaitPolls(1, 3000));
  long long t0 = kt::NowMs();
  m_thread->stop(1);
  EXPECT_LT(kt::NowMs() - t0, 1000);
  EXPECT_TRUE(m_thread->IsStopped());
  EXPECT_EQ(Get(&fake::State::uninits), 1);
}

TEST_F(EventThreadTest, StopOnIdleThreadWarns) {
  tracelog.SetTraceLevel(0xFFFFFFFFu);
  tracelog.SetComponent(0xFFFFFFFFu);
  StdoutCapture cap;
  m_thread->stop(1);
  std::string out = cap.Take();
  tracelog.SetTraceLevel(0);
  tracelog.SetComponent(0);
  EXPECT_NE(out.find("WARN:  [ KelEventThread] CEventThread::stop - The KEL Event thread is not running\n"),
            std::string::npos)
      << out;
}

// A stop right after Start waits for the thread's set-up and loop to end,
// not just for a flag that was never cleared.
TEST_F(EventThreadTest, StopRightAfterStartWaitsForRun) {
  m_thread->Start();
  m_thread->Stop(3000, 0);
  ASSERT_TRUE(m_thread->WaitStopped(3000));
  EXPECT_EQ(Get(&fake::State::uninits), 1);
}

TEST_F(EventThreadTest, RefusedInterfaceEndsRun) {
  gEventHooks.getInterface = [](uint32_t) -> const vidozeInterface* { return nullptr; };
  m_thread->Start();
  ASSERT_TRUE(m_thread->WaitStopped(2000));
  EXPECT_TRUE(fake::Calls().empty());
}

TEST_F(EventThreadTest, FailedInitEndsRunWithoutPolling) {
  fake::S().initRc = 0x208;
  EXPECT_EQ(m_thread->run(), -1);
  EXPECT_TRUE(m_thread->IsStopped());
  EXPECT_EQ(fake::Calls(), (Calls{"init"}));
  EXPECT_EQ(Get(&fake::State::uninits), 0);
}

}  // namespace
