/*
 * Runs the publishing thread. Each pass rewrites the state file when the snapshot's version has
 * changed, rewrites the metrics file when the state version changed or its period elapsed, then
 * sleeps on m_wake for the wait WriteMetrics returned. Wake() and the stop path set the event to
 * cut that sleep short. A failed state write leaves m_version unchanged, so the next pass tries
 * again.
 */
#include "service_publisher.h"

#include <limits.h>
#include <unistd.h>

#include <string>

#include "kel_version.h"
#include "service_health.h"
#include "service_metrics.h"
#include "service_publish.h"

namespace {

const uint32_t kMetricsPeriodMs = 10000;

}  // namespace

int CServicePublisher::run() {
  SetRunning();
  while (m_bRun) {
    WriteState();
    int wait = WriteMetrics();
    // With no metrics file the wait is INT_MAX, so the thread sleeps until it is woken.
    m_wake.Wait(wait);
  }
  SetStopped();
  return 0;
}

// A state file that cannot be written (the socket directory not made yet)
// is written at the next change.
void CServicePublisher::WriteState() {
  HealthSnapshot h = HealthGet();
  if (h.version == m_version) return;
  std::string text = vidoze_private::ServiceStateText(HealthState(h, (int)getpid()));
  if (OSCommonReplaceFile(KEL_SERVICE_STATE_FILE, text.data(), text.size(), 0600) == 0) m_version = h.version;
}

// Readable by node_exporter, which runs as its own user.
int CServicePublisher::WriteMetrics() {
  if (m_metricsFile == nullptr) return INT_MAX;
  HealthSnapshot h = HealthGet();
  // Unsigned subtraction keeps the elapsed time correct across a wrap of the tick counter.
  uint32_t since = OSCommonGetTickCount() - m_metricsWritten;
  // E.g. 3000 ms after the last write with no state change, the method returns 7000 and writes
  // nothing.
  if (h.stateVersion == m_metricsStateVersion && since < kMetricsPeriodMs) return (int)(kMetricsPeriodMs - since);
  m_metricsStateVersion = h.stateVersion;
  m_metricsWritten = OSCommonGetTickCount();
  std::string text = MetricsText(h, HealthGetRelayCounts(), KEL_VERSION);
  bool failed = OSCommonReplaceFile(m_metricsFile, text.data(), text.size(), 0644) != 0;
  // An error is traced only on the first failure in a run of failures; m_metricsFailing clears
  // once a write succeeds.
  if (failed && !m_metricsFailing) {
    char why[256];
    OSCommonDescribeLastError(why, sizeof why);
    TRACE_ERROR(SERVICE, "metrics file %s not written (%s)\n", m_metricsFile, why);
  }
  m_metricsFailing = failed;
  return (int)kMetricsPeriodMs;
}
