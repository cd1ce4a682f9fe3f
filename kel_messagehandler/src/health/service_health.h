// What the service knows of its own health: the serial line, the card's hold,
// the events it reported, what it made the host do, and counters. The relay
// and the event thread report here as things happen; whatever the card makes
// the host do is logged as a notice before it is done. The worker publishes
// the picture (state file, service manager, metrics) when told of a change.
#pragma once

#include <stdint.h>

// The kinds of event the card reports, for counting.
enum HealthEventKind {
  HEALTH_EVENT_SHUTDOWN,
  HEALTH_EVENT_RESTART,
  HEALTH_EVENT_CHKHOSTINFO,
  HEALTH_EVENT_QUIESCE,
  HEALTH_EVENT_CRSTATUS,
  HEALTH_EVENT_HEARTBEAT,
  HEALTH_EVENT_OTHER,
  HEALTH_EVENT_KINDS
};
extern const char* const kHealthEventNames[HEALTH_EVENT_KINDS];

enum HealthPowerKind { HEALTH_POWER_SHUTDOWN, HEALTH_POWER_RESTART, HEALTH_POWER_KINDS };
extern const char* const kHealthPowerNames[HEALTH_POWER_KINDS];

// The line: unknown before the first start, then up or down.
enum HealthLine { HEALTH_LINE_UNKNOWN, HEALTH_LINE_UP, HEALTH_LINE_DOWN };

struct HealthSnapshot {
  int64_t startedAt;       // wall clock
  char device[256];        // the serial device, cut to fit
  int line;                // HealthLine
  int64_t lineSince;       // last change of the line, wall clock; 0: none yet
  char lineReason[128];    // why it is down
  int64_t holdUntil;       // the hold's end, wall clock; 0: no hold
  int eventPollOk;         // the last event poll was answered (-1: none yet)
  int lastEvent;           // HealthEventKind, -1: none yet
  int64_t lastEventAt;     // wall clock; 0: none yet
  uint64_t events[HEALTH_EVENT_KINDS];
  uint64_t eventPollsFailed;
  uint64_t holdsBegun;
  uint64_t relayRebuilds;
  uint64_t powerRequests[HEALTH_POWER_KINDS];
  uint64_t version;        // counts every change
  uint64_t stateVersion;   // counts changes of the state (line, hold, card answering)
};

// Called after every change, from the thread that made it; it must only wake
// whoever publishes (it runs under the health lock).
void HealthSetChangeHook(void (*hook)(void));
void HealthReset(const char* device);  // a new worker's start
HealthSnapshot HealthGet();

// The relay.
void HealthLineUp(const char* device);
void HealthLineDown(const char* reason);  // a reopen failed: the line is lost
void HealthRelayRebuild(const char* reason);  // a write failed: the relay is rebuilt

// The event thread.
void HealthHoldBegin(int64_t until);
void HealthHoldEnd();
// answered: the card answered (perhaps with an error status); ok: without one.
void HealthEventPoll(int answered, int ok);
void HealthEvent(const char* value);  // the EVENT value as the card sent it, quotes and all
void HealthPowerRequested(int kind);  // HealthPowerKind, logged before the host acts
void HealthHostInfoPushed(const char* fields);

// Progress of the worker's long-lived threads, for the service manager's
// watchdog: each beats on every turn of its loop (its idle waits are cut into
// slices so that an idle thread beats too) and says when it ends. A thread
// that has not beaten for longer than its limit is stuck in a wait that
// should have ended. Lock-free: the beats come from the relay's hot loops.
// Without a watchdog nobody reads the beats: the slice is then endless, so
// that an idle service makes no wake-ups of its own.
enum HealthThread { HEALTH_THREAD_READ, HEALTH_THREAD_WRITE, HEALTH_THREAD_CONNECTION, HEALTH_THREAD_EVENT, HEALTH_THREADS };
extern const char* const kHealthThreadNames[HEALTH_THREADS];
// The longest slice an idle thread waits before it beats again; INT_MAX (no
// watchdog) until the worker sets it, before it starts the threads.
void HealthSetIdleSlice(int ms);
int HealthIdleSliceMs();
void HealthBeat(int thread);
void HealthThreadEnded(int thread);
// The first running thread that has not beaten within its limit (the event
// thread's limit applies to it, relayLimitMs to the others), or -1.
int HealthStalledThread(uint32_t relayLimitMs, uint32_t eventLimitMs);

// What the relay did, counted where it happens (lock-free) and read for the
// metrics file.
enum HealthDropReason { HEALTH_DROP_NEVER_READ, HEALTH_DROP_PARTIAL_FRAME, HEALTH_DROP_CLOSED, HEALTH_DROP_IDLE, HEALTH_DROP_REASONS };
extern const char* const kHealthDropNames[HEALTH_DROP_REASONS];
// The status codes the relay itself answers clients with, each counted.
const int kHealthStatusCodes[] = {-10};
const int kHealthStatusKinds = (int)(sizeof kHealthStatusCodes / sizeof kHealthStatusCodes[0]);

struct HealthRelayCounts {
  uint64_t requests[256];  // by SPCMP packet type, relayed to the line
  uint64_t answers[256];   // by SPCMP packet type, returned to a client
  uint64_t statusReplies[kHealthStatusKinds];
  uint64_t dropped[HEALTH_DROP_REASONS];
};
void HealthRequestRelayed(unsigned type);
void HealthAnswerReturned(unsigned type);
void HealthStatusReplied(int status);
void HealthClientDropped(int reason);
HealthRelayCounts HealthGetRelayCounts();
