// Threads and their stop protocol, locks, wake-up events, sleeps and ticks.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>

#include <atomic>
#include <thread>

#include "os_common_svc.h"
#include "proc_util.h"

namespace {

// ---------------------------------------------------------------------------
// Tick count

TEST(TickCount, ComputedFromTheWallClockOnTheProgramsTimeBase) {
  const long long epoch = 1040688000;  // 2002-12-24 00:00:00 UTC
  struct Case {
    const char* what;
    long long seconds, microseconds;
    uint32_t ticks;
  } cases[] = {
      {"the epoch itself", epoch, 0, 0},
      {"2002-12-24 00:00:01.250", epoch + 1, 250000, 1250},
      {"microseconds below a millisecond dropped", epoch + 1, 250999, 1250},
      {"last tick before the wrap", epoch + 4294967, 295999, 0xFFFFFFFFu},
      {"2^32 ms after the epoch wraps to 0", epoch + 4294967, 296000, 0},
      {"before the epoch wraps backwards", epoch - 1, 0, 0xFFFFFC18u},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.ticks, OSCommonTickCountAt(c.seconds, c.microseconds)) << c.what;
}

TEST(TickCount, DurationAcrossTheWrapIsTheUnsignedDifference) {
  const long long epoch = 1040688000;
  uint32_t start = OSCommonTickCountAt(epoch + 4294967, 40000);
  uint32_t now = OSCommonTickCountAt(epoch + 4294967, 552000);
  EXPECT_EQ(0xFFFFFF00u, start);
  EXPECT_EQ(0x00000100u, now);
  EXPECT_EQ(512u, (uint32_t)(now - start));
}

TEST(TickCount, FollowsTheCurrentTime) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  uint32_t expected = OSCommonTickCountAt(tv.tv_sec, tv.tv_usec);
  uint32_t ticks = OSCommonGetTickCount();
  EXPECT_LT((uint32_t)(ticks - expected), 1000u);
}

// ---------------------------------------------------------------------------
// Sleep

TEST(Sleep, WaitsTheGivenMilliseconds) {
  struct Case {
    int ms;
    long long atLeast, below;
  } cases[] = {
      {0, 0, 100},
      {-5, 0, 100},  // refused by the system: returns at once
      {250, 250, 1000},
      {1500, 1500, 2500},  // whole seconds and the rest
  };
  for (const Case& c : cases) {
    long long start = kt::NowMs();
    OSCommonSleep(c.ms);
    long long took = kt::NowMs() - start;
    EXPECT_GE(took, c.atLeast) << c.ms;
    EXPECT_LT(took, c.below) << c.ms;
  }
}

void NoteSignal(int) {}

TEST(Sleep, ResumesAfterASignal) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = NoteSignal;  // no SA_RESTART: nanosleep ends with EINTR
  struct sigaction old;
  sigaction(SIGUSR2, &sa, &old);
  pthread_t sleeper = pthread_self();
  std::thread interrupter([sleeper] {
    for (int i = 0; i < 3; ++i) {
      OSCommonSleep(60);
      pthread_kill(sleeper, SIGUSR2);
    }
  });
  long long start = kt::NowMs();
  OSCommonSleep(400);
  long long took = kt::NowMs() - start;
  interrupter.join();
  sigaction(SIGUSR2, &old, NULL);
  EXPECT_GE(took, 400);
}

// ---------------------------------------------------------------------------
// Threads and the stop protocol of looping subclasses

// A looping thread as the service's threads are made: the stop protocol is
// the base class's, the loop reports entering and leaving it.
class LoopThread : public OSCommonThread {
 public:
  explicit LoopThread(int roundMs) : m_roundMs(roundMs) {}

  int run() override {
    SetRunning();
    while (m_bRun) {
      ++m_rounds;
      OSCommonSleep(m_roundMs);
    }
    m_leftLoop = 1;
    SetStopped();  // last use of the object
    return 0;
  }

  std::atomic<int> m_rounds{0};
  std::atomic<int> m_leftLoop{0};
  int m_notRunningWarnings = 0;

 protected:
  void WarnNotRunning() override { ++m_notRunningWarnings; }

 private:
  int m_roundMs;
};

TEST(Thread, StopOnANeverStartedThreadOnlyClearsTheFlag) {
  LoopThread thread(10);
  EXPECT_EQ(0, thread.IsRunFlagSet());
  EXPECT_EQ(0, thread.Stop(3000, 0));
  EXPECT_EQ(0, thread.IsRunFlagSet());
  EXPECT_EQ(0, thread.m_rounds.load());
}

TEST(Thread, StartRunsTheBodyOnItsOwnThread) {
  LoopThread thread(5);
  ASSERT_EQ(0, thread.Start());
  EXPECT_EQ(1, thread.IsRunFlagSet());
  ASSERT_TRUE(kt::WaitFor([&] { return thread.m_rounds >= 3; }, 5000));
  // Stop does not wait: the flag is down at once, the loop ends on its own.
  EXPECT_EQ(0, thread.Stop(3000, 0));
  EXPECT_EQ(0, thread.IsRunFlagSet());
  ASSERT_TRUE(kt::WaitFor([&] { return thread.IsStopped() == 1; }, 5000));
}

TEST(Thread, WaitingStopReturnsOnlyAfterTheLoopEnded) {
  LoopThread thread(150);
  ASSERT_EQ(0, thread.Start());
  ASSERT_TRUE(kt::WaitFor([&] { return thread.m_rounds >= 1; }, 5000));
  thread.stop(1);
  EXPECT_EQ(1, thread.m_leftLoop.load());
  EXPECT_EQ(1, thread.IsStopped());
}

TEST(Thread, NonWaitingStopReturnsAtOnce) {
  LoopThread thread(400);
  ASSERT_EQ(0, thread.Start());
  ASSERT_TRUE(kt::WaitFor([&] { return thread.m_rounds >= 1; }, 5000));
  long long start = kt::NowMs();
  thread.stop(0);
  EXPECT_LT(kt::NowMs() - start, 100);
  EXPECT_EQ(0, thread.m_leftLoop.load());  // still in its 400 ms round
  thread.stop(1);                          // not running any more: warns, returns
  EXPECT_EQ(1, thread.m_notRunningWarnings);
  ASSERT_TRUE(kt::WaitFor([&] { return thread.IsStopped() == 1; }, 5000));
}

TEST(Thread, BoundedWaitTellsAThreadStillRunningFromOneThatEnded) {
  LoopThread never(10);
  EXPECT_EQ(1, never.WaitStopped(0));  // never started: nothing to wait for
  LoopThread thread(20);
  ASSERT_EQ(0, thread.Start());
  ASSERT_TRUE(kt::WaitFor([&] { return thread.m_rounds >= 1; }, 5000));
  EXPECT_EQ(0, thread.WaitStopped(150));  // still looping: the bound runs out
  thread.stop(0);
  EXPECT_EQ(1, thread.WaitStopped(5000));
  EXPECT_EQ(1, thread.m_leftLoop.load());
}

TEST(Thread, StartReportsAThreadThatCouldNotBeCreated) {
  // A default stack far larger than any address space makes creation fail.
  pthread_attr_t saved, huge;
  pthread_getattr_default_np(&saved);
  pthread_attr_init(&huge);
  ASSERT_EQ(0, pthread_attr_setstacksize(&huge, SIZE_MAX / 16 * 15));  // also on 32-bit hosts
  ASSERT_EQ(0, pthread_setattr_default_np(&huge));
  LoopThread thread(5);
  int result = thread.Start();
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  EXPECT_EQ(-1, result);
  EXPECT_EQ(0, thread.IsRunFlagSet());
  OSCommonSleep(50);
  EXPECT_EQ(0, thread.m_rounds.load());
}

// ---------------------------------------------------------------------------
// Locks and events

TEST(CriticalSection, KeepsThreadsApartAlsoAfterUninit) {
  OSCommonCriticalSection section;
  long counter = 0;
  auto add = [&] {
    for (int i = 0; i < 100000; ++i) {
      OSCommonLock guard(section);
      ++counter;
    }
  };
  for (int pass = 0; pass < 2; ++pass) {
    counter = 0;
    std::thread a(add), b(add);
    a.join();
    b.join();
    EXPECT_EQ(200000, counter) << "pass " << pass;
    section.uninit();
    section.unlock();  // on a released section: does nothing
    section.lock();    // makes a new mutex
    section.unlock();
  }
}

TEST(Event, WaitReportsWhetherItWasSet) {
  OSCommonEvent event;
  long long start = kt::NowMs();
  EXPECT_EQ(0, event.Wait(60));
  EXPECT_GE(kt::NowMs() - start, 60);

  event.Set();
  event.Set();
  start = kt::NowMs();
  EXPECT_EQ(1, event.Wait(5000));
  EXPECT_LT(kt::NowMs() - start, 100);
  EXPECT_EQ(0, event.Wait(0));  // auto-reset: two Sets are one wake-up
}

TEST(Event, SetFromAnotherThreadEndsTheWaitEarly) {
  OSCommonEvent event;
  std::thread setter([&] {
    OSCommonSleep(50);
    event.Set();
  });
  long long start = kt::NowMs();
  int result = event.Wait(5000);
  long long took = kt::NowMs() - start;
  setter.join();
  EXPECT_EQ(1, result);
  EXPECT_LT(took, 2000);
}

}  // namespace
