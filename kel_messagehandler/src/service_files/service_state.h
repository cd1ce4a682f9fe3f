// The service's state file: the record the worker writes for kelctl status,
// its text, its reading back, and the sentences a person reads for a line
// that is down or a card that holds traffic (kelctl status and the service
// manager's STATUS= line say them alike).
#pragma once

#include <stdint.h>

#include <string>

#include "service_paths.h"

// kelctl reaches these through the library (see vidoze_private.h).
#ifndef VIDOZE_PRIVATE
#define VIDOZE_PRIVATE __attribute__((visibility("default")))
#endif

namespace vidoze_private {

// Times in seconds since the epoch (0: never).
struct ServiceState {
  long long pid = 0;
  long long started = 0;
  std::string device;
  std::string line = "unknown";  // "up", "down" or "unknown"
  long long lineSince = 0;
  std::string lineReason;        // why it is down
  long long holdUntil = 0;       // the hold's end; 0: no hold
  std::string card = "unknown";  // "answering", "not-answering" or "unknown"
  std::string lastEvent;         // its kind; empty: none yet
  long long lastEventAt = 0;
  long long eventsReceived = 0;
  long long eventPollsFailed = 0;
  long long holdsBegun = 0;
  long long relayRebuilds = 0;
  long long shutdownRequests = 0;
  long long restartRequests = 0;
};

// One "key=value" line per field.
VIDOZE_PRIVATE std::string ServiceStateText(const ServiceState& state);
// The fields text names; the others keep their defaults.
VIDOZE_PRIVATE ServiceState ServiceStateParse(const std::string& text);
// Reads KEL_SERVICE_STATE_FILE: true with *state and the time it was
// written (nanoseconds since the epoch); false when it cannot be read as a
// regular file (errno says why).
VIDOZE_PRIVATE bool ServiceStateRead(ServiceState* state, int64_t* writtenNs);

// "serial line DEVICE down since TIME (REASON), reopening"
VIDOZE_PRIVATE std::string ServiceLineDownText(const ServiceState& state);
// "card holding traffic (reset announced) until TIME"
VIDOZE_PRIVATE std::string ServiceHoldingText(const ServiceState& state);

}  // namespace vidoze_private
