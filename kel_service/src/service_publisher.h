// The worker's files (the state file, the metrics file) are written on a
// thread of their own: a write that hangs on a slow or hostile file system
// must not hold up the watchdog's pings, the STATUS= lines or a stop.
#pragma once

#include <stdint.h>

#include "os_common_svc.h"

class CServicePublisher : public OSCommonThread {
 public:
  // metricsFile: KELSVC_METRICS_FILE, or nullptr for none. Before Start().
  void SetMetricsFile(const char* metricsFile) { m_metricsFile = metricsFile; }
  // The health changed: publish it now.
  void Wake() { m_wake.Set(); }
  int run() override;

 protected:
  void WakeForStop() override { m_wake.Set(); }

 private:
  void WriteState();
  // Written on a change of state, else at most once a period (the relay's
  // counters change without telling anyone); the wait until then.
  int WriteMetrics();

  OSCommonEvent m_wake;
  const char* m_metricsFile = nullptr;
  uint64_t m_version = ~0ull;            // of the state file's contents
  uint64_t m_metricsStateVersion = ~0ull;
  uint32_t m_metricsWritten = 0;         // tick
  bool m_metricsFailing = false;         // its failure said once, until it works again
};
