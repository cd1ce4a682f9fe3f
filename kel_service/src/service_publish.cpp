#include "service_publish.h"

#include <stdio.h>

#include "os_common_svc.h"

namespace {

const char* LineWord(int line) {
  return line == HEALTH_LINE_UP ? "up" : line == HEALTH_LINE_DOWN ? "down" : "unknown";
}

const char* CardWord(int pollOk) { return pollOk < 0 ? "unknown" : pollOk ? "answering" : "not-answering"; }

void Add(std::string* text, const char* key, const char* value) {
  *text += key;
  *text += '=';
  *text += value;
  *text += '\n';
}

void Add(std::string* text, const char* key, long long value) {
  char number[24];
  snprintf(number, sizeof number, "%lld", value);
  Add(text, key, number);
}

std::string Clock(int64_t t) {
  char text[32];
  OSCommonFormatWallTime(t, text, sizeof text);
  return text;
}

}  // namespace

std::string HealthStateText(const HealthSnapshot& h, int pid) {
  std::string text;
  Add(&text, "pid", pid);
  Add(&text, "started", (long long)h.startedAt);
  Add(&text, "device", h.device);
  Add(&text, "line", LineWord(h.line));
  Add(&text, "line_since", (long long)h.lineSince);
  Add(&text, "line_reason", h.lineReason);
  Add(&text, "hold_until", (long long)h.holdUntil);
  Add(&text, "card", CardWord(h.eventPollOk));
  Add(&text, "last_event", h.lastEvent < 0 ? "" : kHealthEventNames[h.lastEvent]);
  Add(&text, "last_event_at", (long long)h.lastEventAt);
  unsigned long long events = 0;
  for (uint64_t n : h.events) events += n;
  Add(&text, "events_received", (long long)events);
  Add(&text, "event_polls_failed", (long long)h.eventPollsFailed);
  Add(&text, "holds_begun", (long long)h.holdsBegun);
  Add(&text, "relay_rebuilds", (long long)h.relayRebuilds);
  Add(&text, "shutdown_requests", (long long)h.powerRequests[HEALTH_POWER_SHUTDOWN]);
  Add(&text, "restart_requests", (long long)h.powerRequests[HEALTH_POWER_RESTART]);
  return text;
}

std::string HealthStatusLine(const HealthSnapshot& h, int64_t now) {
  if (h.line == HEALTH_LINE_DOWN)
    return "serial line " + std::string(h.device) + " down since " + Clock(h.lineSince) + " (" + h.lineReason +
           "), reopening";
  if (h.line != HEALTH_LINE_UP) return "starting on " + std::string(h.device);
  if (h.holdUntil != 0) return "card holding traffic (reset announced) until " + Clock(h.holdUntil);
  std::string line = "relaying on " + std::string(h.device) + "; card " +
                     (h.eventPollOk < 0 ? "not polled yet" : h.eventPollOk ? "answering" : "not answering");
  if (h.lastEvent >= 0)
    line += "; last event " + std::string(kHealthEventNames[h.lastEvent]) + " " +
            std::to_string((long long)(now - h.lastEventAt)) + " s ago";
  return line;
}
