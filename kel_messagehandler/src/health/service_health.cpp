/*
 * Keeps the service's health record in two parts: a HealthSnapshot of line state, holds, event
 * polls and events that g_lock guards, and lock-free atomic counters for relayed requests,
 * answers, status replies, dropped clients and per-thread heartbeats. Each snapshot change goes
 * through Changed, which bumps the version counters and calls the hook that HealthSetChangeHook
 * installed. HealthReset clears the record, and HealthGet and HealthGetRelayCounts copy it out.
 * The line-up and line-down notices are logged once per outage, tracked by g_lostLogged.
 */
#include "service_health.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "os_common_svc.h"

const char* const kHealthEventNames[HEALTH_EVENT_KINDS] = {"shutdown", "restart",  "chkhostinfo", "quiesce",
                                                          "crstatus", "heartbeat", "other"};
const char* const kHealthPowerNames[HEALTH_POWER_KINDS] = {"shutdown", "restart"};

const char* const kHealthThreadNames[HEALTH_THREADS] = {"read", "write", "connection", "event"};

const char* const kHealthDropNames[HEALTH_DROP_REASONS] = {"never_read", "partial_frame", "closed", "idle"};

namespace {

// Indexed by the low byte of the message type, so any type lands in one of the 256 slots; for
// example, type 0x1FF is counted under 0xFF.
std::atomic<uint64_t> g_requests[256];
std::atomic<uint64_t> g_answers[256];
std::atomic<uint64_t> g_statusReplies[kHealthStatusKinds];
std::atomic<uint64_t> g_dropped[HEALTH_DROP_REASONS];

// Tick of each thread's last beat; its running flag says whether it counts.
std::atomic<uint32_t> g_beat[HEALTH_THREADS];
std::atomic<int> g_running[HEALTH_THREADS];
// INT_MAX stands for no idle slice; HealthSetIdleSlice stores it for any zero or negative ms.
std::atomic<int> g_idleSliceMs(INT_MAX);

OSCommonCriticalSection g_lock;
HealthSnapshot g_health GUARDED_BY(g_lock);
int g_lostLogged GUARDED_BY(g_lock) = 0;  // "line lost" said for this time down
void (*g_hook)(void) GUARDED_BY(g_lock) = nullptr;

// version counts every change and stateVersion only state changes; the hook is called with g_lock
// still held.
void Changed(int state) REQUIRES(g_lock) {
  ++g_health.version;
  if (state) ++g_health.stateVersion;
  if (g_hook != nullptr) g_hook();
}

void Copy(char* to, size_t size, const char* from) { snprintf(to, size, "%s", from != nullptr ? from : ""); }

}  // namespace

void HealthSetChangeHook(void (*hook)(void)) {
  OSCommonLock lock(g_lock);
  g_hook = hook;
}

void HealthReset(const char* device) {
  OSCommonLock lock(g_lock);
  memset(&g_health, 0, sizeof g_health);
  g_health.startedAt = OSCommonWallClock();
  // -1 means nothing seen yet, which keeps it apart from a poll result of 0 or 1 and from every
  // event kind.
  g_health.eventPollOk = -1;
  g_health.lastEvent = -1;
  Copy(g_health.device, sizeof g_health.device, device);
  g_lostLogged = 0;
  Changed(1);
}

HealthSnapshot HealthGet() {
  OSCommonLock lock(g_lock);
  return g_health;
}

void HealthLineUp(const char* device) {
  OSCommonLock lock(g_lock);
  Copy(g_health.device, sizeof g_health.device, device);
  // The device name is refreshed even when the line is already up, but then nothing is logged and
  // no version is bumped.
  if (g_health.line == HEALTH_LINE_UP) return;
  int64_t now = OSCommonWallClock();
  // After a loss that HealthLineDown logged, the notice gives the downtime measured from
  // lineSince; a line taken down only by HealthRelayRebuild is reported as rebuilt.
  if (g_lostLogged)
    tracelog.Notice("serial line back: %s (down %lld s)\n", g_health.device,
                    (long long)(now - g_health.lineSince));
  else if (g_health.line == HEALTH_LINE_DOWN)
    tracelog.Notice("relay rebuilt on %s\n", g_health.device);
  g_lostLogged = 0;
  g_health.line = HEALTH_LINE_UP;
  g_health.lineSince = now;
  g_health.lineReason[0] = '\0';
  Changed(1);
}

void HealthLineDown(const char* reason) {
  OSCommonLock lock(g_lock);
  if (!g_lostLogged)
    tracelog.Notice("serial line lost: %s (%s); reopening\n", g_health.device, reason);
  g_lostLogged = 1;
  // lineSince keeps the start of the outage across repeated downs, and a repeated down with the
  // same reason bumps no version.
  if (g_health.line != HEALTH_LINE_DOWN) g_health.lineSince = OSCommonWallClock();
  int changed = g_health.line != HEALTH_LINE_DOWN || strcmp(g_health.lineReason, reason) != 0;
  g_health.line = HEALTH_LINE_DOWN;
  Copy(g_health.lineReason, sizeof g_health.lineReason, reason);
  if (changed) Changed(1);
}

void HealthRelayRebuild(const char* reason) {
  OSCommonLock lock(g_lock);
  tracelog.Notice("rebuilding the relay after a write failure on %s (%s)\n", g_health.device, reason);
  ++g_health.relayRebuilds;
  // Unlike HealthLineDown, this leaves g_lostLogged unset and always calls Changed.
  if (g_health.line != HEALTH_LINE_DOWN) g_health.lineSince = OSCommonWallClock();
  g_health.line = HEALTH_LINE_DOWN;
  Copy(g_health.lineReason, sizeof g_health.lineReason, reason);
  Changed(1);
}

void HealthHoldBegin(int64_t until) {
  OSCommonLock lock(g_lock);
  char end[32];
  OSCommonFormatWallTime(until, end, sizeof end);
  tracelog.Notice("hold begins: the card announced a reset; requests held until %s\n", end);
  g_health.holdUntil = until;
  ++g_health.holdsBegun;
  Changed(1);
}

void HealthHoldEnd() {
  OSCommonLock lock(g_lock);
  // A holdUntil of 0 means no hold, so ending a hold that was never begun changes and logs
  // nothing.
  if (g_health.holdUntil == 0) return;
  tracelog.Notice("hold ends: requests relayed again\n");
  g_health.holdUntil = 0;
  Changed(1);
}

void HealthEventPoll(int answered, int ok) {
  OSCommonLock lock(g_lock);
  // The state counts as changed only when answered flips; a failed poll with the same answered
  // value still bumps version, but not stateVersion.
  int state = g_health.eventPollOk != (answered ? 1 : 0);
  g_health.eventPollOk = answered ? 1 : 0;
  if (!ok) ++g_health.eventPollsFailed;
  if (state || !ok) Changed(state);
}

void HealthEvent(const char* value) {
  int kind = HEALTH_EVENT_OTHER;
  // Only the exact quoted name matches: "\"restart\"" maps to restart, while "\"restartx\"" or an
  // unquoted restart falls to other.
  for (int k = 0; k < HEALTH_EVENT_OTHER; ++k) {
    size_t n = strlen(kHealthEventNames[k]);
    if (value[0] == '"' && strncmp(value + 1, kHealthEventNames[k], n) == 0 && strcmp(value + 1 + n, "\"") == 0)
      kind = k;
  }
  OSCommonLock lock(g_lock);
  ++g_health.events[kind];
  g_health.lastEvent = kind;
  g_health.lastEventAt = OSCommonWallClock();
  Changed(0);
}

void HealthPowerRequested(int kind) {
  OSCommonLock lock(g_lock);
  tracelog.Notice("%s requested by the card: the host %s now\n", kHealthPowerNames[kind],
                  kind == HEALTH_POWER_SHUTDOWN ? "powers off" : "restarts");
  ++g_health.powerRequests[kind];
  Changed(0);
}

void HealthHostInfoPushed(const char* fields) {
  tracelog.Notice("host information pushed to the card: %s\n", fields);
}

void HealthBeat(int thread) {
  g_beat[thread].store(OSCommonGetTickCount());
  g_running[thread].store(1);
}

void HealthSetIdleSlice(int ms) { g_idleSliceMs.store(ms > 0 ? ms : INT_MAX); }

int HealthIdleSliceMs() { return g_idleSliceMs.load(); }

void HealthThreadEnded(int thread) { g_running[thread].store(0); }

int HealthStalledThread(uint32_t relayLimitMs, uint32_t eventLimitMs) {
  uint32_t now = OSCommonGetTickCount();
  // Returns the first running thread whose last beat is older than its limit. The unsigned
  // subtraction survives a tick wrap: with now 5 and beat 0xFFFFFFFE, the age is 7 ms.
  for (int t = 0; t < HEALTH_THREADS; ++t) {
    uint32_t limit = t == HEALTH_THREAD_EVENT ? eventLimitMs : relayLimitMs;
    if (g_running[t].load() && (uint32_t)(now - g_beat[t].load()) > limit) return t;
  }
  return -1;
}

void HealthRequestRelayed(unsigned type) { ++g_requests[type & 0xFF]; }
void HealthAnswerReturned(unsigned type) { ++g_answers[type & 0xFF]; }

void HealthStatusReplied(int status) {
  // A status missing from kHealthStatusCodes is counted nowhere.
  for (int k = 0; k < kHealthStatusKinds; ++k)
    if (kHealthStatusCodes[k] == status) ++g_statusReplies[k];
}

void HealthClientDropped(int reason) { ++g_dropped[reason]; }

HealthRelayCounts HealthGetRelayCounts() {
  HealthRelayCounts c;
  // Each counter is loaded on its own, so the copy need not reflect a single moment.
  for (int i = 0; i < 256; ++i) {
    c.requests[i] = g_requests[i].load();
    c.answers[i] = g_answers[i].load();
  }
  for (int k = 0; k < kHealthStatusKinds; ++k) c.statusReplies[k] = g_statusReplies[k].load();
  for (int r = 0; r < HEALTH_DROP_REASONS; ++r) c.dropped[r] = g_dropped[r].load();
  return c;
}
