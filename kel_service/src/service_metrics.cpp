/*
 * Builds the service's metrics page as one string in the Prometheus text exposition format. A
 * Family appends a metric's HELP and TYPE header as soon as it is constructed, and each Sample
 * appends one line after it into the same output string. Families therefore appear in the order
 * they are constructed, and each family's samples must be written before the next family is made.
 * MetricsText walks the relay's per-type counters, then the status, drop, event and power tables,
 * then single-valued counters and gauges, and ends with a build-info gauge that carries the
 * version as a label.
 */
#include "service_metrics.h"

#include <stdio.h>

namespace {

// One family: its HELP and TYPE lines, then its samples.
class Family {
 public:
  // Appends the header at once. m_out is borrowed and must outlive the Family, and only the name
  // pointer is kept for later Sample calls.
  Family(std::string* out, const char* name, const char* type, const char* help) : m_out(out), m_name(name) {
    *m_out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  // Appends "name value", or "name{label="labelValue"} value" when a label is given; labelValue is
  // inserted verbatim.
  void Sample(unsigned long long value, const char* label = nullptr, const std::string& labelValue = "") {
    char number[32];
    // An unsigned 64-bit value has at most twenty decimal digits, so 32 bytes hold any value with
    // its terminator.
    snprintf(number, sizeof number, "%llu", value);
    *m_out += m_name;
    if (label != nullptr) *m_out += std::string("{") + label + "=\"" + labelValue + "\"}";
    *m_out += std::string(" ") + number + "\n";
  }

 private:
  std::string* m_out;
  const char* m_name;
};

// Formats a packet type as two lowercase hex digits, e.g. 5 gives "0x05"; 8 bytes hold "0xff" plus
// its terminator for every value from 0 to 255.
std::string TypeLabel(int type) {
  char text[8];
  snprintf(text, sizeof text, "0x%02x", type);
  return text;
}

// Packet types seen so far; a family with none still shows type 0x05 at 0
// so that it exists from the start.
void ByType(Family* f, const uint64_t* counts, int always) {
  // Scans every possible one-byte type, so counts must hold 256 entries. Types with a zero count
  // are left out, except `always`, which is emitted even at 0.
  for (int t = 0; t < 256; ++t)
    if (counts[t] != 0 || t == always) f->Sample(counts[t], "type", TypeLabel(t));
}

}  // namespace

std::string MetricsText(const HealthSnapshot& h, const HealthRelayCounts& relay, const char* version) {
  std::string out;
  // Requests always show type 0x05 and answers always show type 0x06 even before any traffic, so
  // each family has at least one sample.
  Family requests(&out, "kelsvc_requests_relayed_total", "counter", "Requests relayed to the card, by packet type.");
  ByType(&requests, relay.requests, 0x05);
  Family answers(&out, "kelsvc_answers_returned_total", "counter", "Answers returned to clients, by packet type.");
  ByType(&answers, relay.answers, 0x06);
  Family replies(&out, "kelsvc_status_replies_total", "counter",
                 "Status replies the relay gave clients itself, by status.");
  // Every status kind is emitted, zero or not, labelled with the decimal value of its code from
  // kHealthStatusCodes.
  for (int k = 0; k < kHealthStatusKinds; ++k)
    replies.Sample(relay.statusReplies[k], "status", std::to_string(kHealthStatusCodes[k]));
  Family dropped(&out, "kelsvc_clients_dropped_total", "counter", "Clients dropped by the relay, by reason.");
  // Each drop reason gets a sample labelled by its name, so a reason with no drops reads 0 instead
  // of being absent.
  for (int r = 0; r < HEALTH_DROP_REASONS; ++r) dropped.Sample(relay.dropped[r], "reason", kHealthDropNames[r]);
  // Single-sample families are temporaries: the constructor writes the header and the chained
  // Sample writes the value before the temporary ends.
  Family(&out, "kelsvc_relay_rebuilds_total", "counter", "Relay rebuilds after a failed write to the line.")
      .Sample(h.relayRebuilds);
  Family(&out, "kelsvc_serial_line_up", "gauge", "1 while the serial line is open, else 0.")
      .Sample(h.line == HEALTH_LINE_UP ? 1 : 0);
  Family(&out, "kelsvc_serial_line_last_change_timestamp_seconds", "gauge",
         "When the serial line last went up or down, seconds since the epoch.")
      .Sample((unsigned long long)h.lineSince);
  // Any nonzero holdUntil counts as an active hold; this gauge reports only that, not the hold's
  // end time.
  Family(&out, "kelsvc_hold_active", "gauge", "1 while the card holds traffic for an announced reset, else 0.")
      .Sample(h.holdUntil != 0 ? 1 : 0);
  Family(&out, "kelsvc_holds_begun_total", "counter", "Holds begun for a reset the card announced.")
      .Sample(h.holdsBegun);
  Family events(&out, "kelsvc_events_received_total", "counter", "Events the card reported, by kind.");
  for (int k = 0; k < HEALTH_EVENT_KINDS; ++k) events.Sample(h.events[k], "kind", kHealthEventNames[k]);
  Family(&out, "kelsvc_event_polls_failed_total", "counter", "Event polls that got no answer or an error.")
      .Sample(h.eventPollsFailed);
  Family(&out, "kelsvc_last_event_timestamp_seconds", "gauge",
         "When the card last reported an event, seconds since the epoch (0: none yet).")
      .Sample((unsigned long long)h.lastEventAt);
  Family power(&out, "kelsvc_host_power_requests_total", "counter", "Host shutdowns and restarts the card requested.");
  for (int k = 0; k < HEALTH_POWER_KINDS; ++k) power.Sample(h.powerRequests[k], "kind", kHealthPowerNames[k]);
  Family(&out, "kelsvc_start_time_seconds", "gauge", "When the service started, seconds since the epoch.")
      .Sample((unsigned long long)h.startedAt);
  // The sample is fixed at 1; the information is carried by the version label.
  Family(&out, "kelsvc_build_info", "gauge", "The service's version, as a label; always 1.")
      .Sample(1, "version", version);
  return out;
}
