// The service's metrics in the Prometheus text format, for node_exporter's
// textfile collector: the service opens no port of its own for them.
#pragma once

#include <string>

#include "service_health.h"

std::string MetricsText(const HealthSnapshot& h, const HealthRelayCounts& relay, const char* version);
