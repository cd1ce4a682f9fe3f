/*
 * Turns one health snapshot into the two forms other parties read. HealthState fills the
 * state-file record by copying fields and mapping the line and card codes to words.
 * HealthStatusLine produces a one-line human summary. Both read only the snapshot passed in.
 */
#include "service_publish.h"

using vidoze_private::ServiceState;

namespace {

// Any code other than the up and down values is reported as "unknown".
const char* LineWord(int line) {
  return line == HEALTH_LINE_UP ? "up" : line == HEALTH_LINE_DOWN ? "down" : "unknown";
}

// eventPollOk has three states: negative means no poll yet, zero means a poll without an answer,
// and positive means the card answered.
const char* CardWord(int pollOk) { return pollOk < 0 ? "unknown" : pollOk ? "answering" : "not-answering"; }

}  // namespace

ServiceState HealthState(const HealthSnapshot& h, int pid) {
  ServiceState s;
  s.pid = pid;
  s.started = h.startedAt;
  s.device = h.device;
  s.line = LineWord(h.line);
  s.lineSince = h.lineSince;
  s.lineReason = h.lineReason;
  s.holdUntil = h.holdUntil;
  s.card = CardWord(h.eventPollOk);
  // lastEvent is an index into kHealthEventNames and is negative when no event has been seen; in
  // that case the field stays empty.
  s.lastEvent = h.lastEvent < 0 ? "" : kHealthEventNames[h.lastEvent];
  s.lastEventAt = h.lastEventAt;
  // The state file carries only the sum over all event kinds, not the per-kind counts.
  for (uint64_t n : h.events) s.eventsReceived += (long long)n;
  s.eventPollsFailed = (long long)h.eventPollsFailed;
  s.holdsBegun = (long long)h.holdsBegun;
  s.relayRebuilds = (long long)h.relayRebuilds;
  s.shutdownRequests = (long long)h.powerRequests[HEALTH_POWER_SHUTDOWN];
  s.restartRequests = (long long)h.powerRequests[HEALTH_POWER_RESTART];
  return s;
}

// Checks in order: line down, line not yet up, hold active, then normal relaying. A hold is
// therefore reported only while the line is up, and the down and hold texts come from the shared
// state formatter, called with pid 0.
std::string HealthStatusLine(const HealthSnapshot& h, int64_t now) {
  if (h.line == HEALTH_LINE_DOWN) return vidoze_private::ServiceLineDownText(HealthState(h, 0));
  if (h.line != HEALTH_LINE_UP) return "starting on " + std::string(h.device);
  if (h.holdUntil != 0) return vidoze_private::ServiceHoldingText(HealthState(h, 0));
  std::string line = "relaying on " + std::string(h.device) + "; card " +
                     (h.eventPollOk < 0 ? "not polled yet" : h.eventPollOk ? "answering" : "not answering");
  if (h.lastEvent >= 0)
    line += "; last event " + std::string(kHealthEventNames[h.lastEvent]) + " " +
            std::to_string((long long)(now - h.lastEventAt)) + " s ago";
  return line;
}
