// Threads, locks, wake-up events, sleeps and the millisecond tick count.
#include <errno.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#include "os_common_svc.h"

// ms from now on the monotonic clock (now for ms <= 0): the deadline of a
// timed wait that setting the wall clock neither stretches nor cuts.
static struct timespec MonotonicDeadline(int ms) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  if (ms > 0) {
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  return deadline;
}

// A condition variable whose timed waits run on the monotonic clock.
static void InitMonotonicCond(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
}

// ---------------------------------------------------------------------------
// OSCommonThread

static void* OSCommonThreadMain(void* arg) {
  if (arg != NULL) static_cast<OSCommonThread*>(arg)->run();
  return NULL;
}

// The handle is stored by the new thread itself, before run(): a thread that
// deletes its own object (the relay's reset thread) may be gone before
// pthread_create returns, so Start must not touch the object afterwards.
void* OSCommonThread::ThreadEntry(void* arg) {
  if (arg != NULL) static_cast<OSCommonThread*>(arg)->m_hThread = pthread_self();
  return OSCommonThreadMain(arg);
}

OSCommonThread::OSCommonThread() : m_bRun(0), m_hThread(), m_bStopped(1) {
  InitMonotonicCond(&m_stoppedCond);
  pthread_mutex_init(&m_stopMutex, NULL);
}

// An owner may delete the object as soon as it reads m_bStopped set, while
// SetStopped is still signalling: taking the mutex once waits that out.
OSCommonThread::~OSCommonThread() {
  Stop(3000, 0);
  pthread_mutex_lock(&m_stopMutex);
  pthread_mutex_unlock(&m_stopMutex);
  pthread_cond_destroy(&m_stoppedCond);
  pthread_mutex_destroy(&m_stopMutex);
}

// The thread is detached at once: nobody ever joins it, and a detached thread
// gives its resources back when it ends (the reset thread is created anew for
// every reset). Owners learn that a thread has left their object through the
// stop protocol (m_bStopped / stop(1)), not by joining.
int OSCommonThread::Start() {
  m_bStopped = 0;
  m_bRun = 1;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t handle;
  int created = pthread_create(&handle, &attr, ThreadEntry, this);
  pthread_attr_destroy(&attr);
  if (created != 0) {
    // Reporting success here would leave a "running" object with no thread.
    m_bRun = 0;
    m_bStopped = 1;
    return OSC_FAILED;
  }
  return OSC_OK;
}

int OSCommonThread::Stop(int /*timeout*/, int /*force*/) {
  m_bRun = 0;
  WakeForStop();
  return OSC_OK;
}

void OSCommonThread::stop(int wait) {
  if (!m_bRun) {
    WarnNotRunning();
    return;
  }
  Stop(3000, 0);
  if (wait) WaitStopped();
}

void OSCommonThread::SetStopped() {
  pthread_mutex_lock(&m_stopMutex);
  m_bStopped = 1;
  pthread_cond_broadcast(&m_stoppedCond);
  pthread_mutex_unlock(&m_stopMutex);
}

// Woken by SetStopped; the wait is still cut into slices of at most 100 ms,
// so the flag is read again at least that often, as the stop protocol has
// always polled it.
int OSCommonThread::WaitStopped(int timeoutMs) {
  const int kSliceMs = 100;
  uint32_t start = OSCommonGetTickCount();
  pthread_mutex_lock(&m_stopMutex);
  while (!m_bStopped) {
    int slice = kSliceMs;
    if (timeoutMs >= 0) {
      uint32_t elapsed = OSCommonGetTickCount() - start;
      if (elapsed >= (uint32_t)timeoutMs) break;
      if ((uint32_t)timeoutMs - elapsed < (uint32_t)slice) slice = (int)(timeoutMs - elapsed);
    }
    struct timespec deadline = MonotonicDeadline(slice);
    pthread_cond_timedwait(&m_stoppedCond, &m_stopMutex, &deadline);
  }
  int stopped = m_bStopped.load();
  pthread_mutex_unlock(&m_stopMutex);
  return stopped;
}

// ---------------------------------------------------------------------------
// OSCommonCriticalSection

OSCommonCriticalSection::OSCommonCriticalSection() : m_pMutex(NULL) { init(); }

OSCommonCriticalSection::~OSCommonCriticalSection() { uninit(); }

void OSCommonCriticalSection::init() {
  m_pMutex = static_cast<pthread_mutex_t*>(malloc(sizeof(pthread_mutex_t)));
  if (m_pMutex == NULL) {
    TRACE_ERROR(OS_COMMON, "Failed to allocate memory for mutex object\n");
    return;
  }
  pthread_mutex_init(m_pMutex, NULL);
}

void OSCommonCriticalSection::uninit() {
  if (m_pMutex == NULL) return;
  pthread_mutex_destroy(m_pMutex);
  free(m_pMutex);
  m_pMutex = NULL;
}

void OSCommonCriticalSection::lock() {
  if (m_pMutex == NULL) init();
  if (m_pMutex == NULL) return;
  pthread_mutex_lock(m_pMutex);
}

void OSCommonCriticalSection::unlock() {
  if (m_pMutex != NULL) pthread_mutex_unlock(m_pMutex);
}

// ---------------------------------------------------------------------------
// OSCommonEvent: waits are measured on the monotonic clock so that setting the
// wall clock neither stretches nor cuts them.

OSCommonEvent::OSCommonEvent() : m_bSet(0) {
  InitMonotonicCond(&m_cond);
  pthread_mutex_init(&m_mutex, NULL);
}

OSCommonEvent::~OSCommonEvent() {
  pthread_cond_destroy(&m_cond);
  pthread_mutex_destroy(&m_mutex);
}

void OSCommonEvent::Set() {
  pthread_mutex_lock(&m_mutex);
  m_bSet = 1;
  pthread_cond_signal(&m_cond);
  pthread_mutex_unlock(&m_mutex);
}

int OSCommonEvent::Wait(int ms) {
  struct timespec deadline = MonotonicDeadline(ms);
  pthread_mutex_lock(&m_mutex);
  while (!m_bSet) {
    if (pthread_cond_timedwait(&m_cond, &m_mutex, &deadline) == ETIMEDOUT) break;
  }
  int wasSet = m_bSet;
  m_bSet = 0;
  pthread_mutex_unlock(&m_mutex);
  return wasSet;
}

// ---------------------------------------------------------------------------
// Sleep and tick count

void OSCommonSleep(int ms) {
  // nanosleep refuses a negative interval (EINVAL) and returns at once; the
  // same outcome without building an interval that could overflow.
  if (ms < 0) return;
  struct timespec interval;
  if (ms <= 999) {
    interval.tv_sec = 0;
    interval.tv_nsec = (long)ms * 1000000L;
  } else {
    interval.tv_sec = ms / 1000;
    interval.tv_nsec = (long)(ms % 1000) * 1000000L;
  }
  // A signal cuts the sleep short; resume with the time left, but give up
  // after ten interruptions.
  for (int repeats = 0; nanosleep(&interval, &interval) != 0; ++repeats) {
    if (errno != EINTR || repeats >= 10) break;
  }
}

// The program's time base starts at 2002-12-24 00:00:00 UTC and wraps every
// 2^32 ms; callers take durations as unsigned differences, which survive one
// wrap.
uint32_t OSCommonTickCountAt(long long seconds, long long microseconds) {
  uint32_t sinceEpoch = (uint32_t)(seconds - 1040688000LL);
  return sinceEpoch * 1000u + (uint32_t)(microseconds / 1000);
}

uint32_t OSCommonGetTickCount(void) {
  struct timeval now;
  gettimeofday(&now, NULL);
  return OSCommonTickCountAt(now.tv_sec, now.tv_usec);
}
