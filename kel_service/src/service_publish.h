// How the worker tells others its state: the state file for kelctl status,
// STATUS= lines for the service manager. Both are built from one snapshot.
#pragma once

#include <stdint.h>

#include <string>

#include "service_health.h"
#include "service_state.h"

// The state file's record of the snapshot.
vidoze_private::ServiceState HealthState(const HealthSnapshot& h, int pid);
// One line for a person: what the service does now and why.
std::string HealthStatusLine(const HealthSnapshot& h, int64_t now);
