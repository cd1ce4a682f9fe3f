// How the worker tells others its state: the state file for kelctl status,
// STATUS= lines for the service manager. Both are built from one snapshot.
#pragma once

#include <stdint.h>

#include <string>

#include "service_health.h"

// Beside the socket, so exactly who may use the socket may read it.
#define SERVICE_STATE_FILE "/var/run/kelsvc/state"

// The state file's text: one "key=value" line each, times in seconds since
// the epoch (0: never).
std::string HealthStateText(const HealthSnapshot& h, int pid);
// One line for a person: what the service does now and why.
std::string HealthStatusLine(const HealthSnapshot& h, int64_t now);
