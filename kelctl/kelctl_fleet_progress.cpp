/*
 * Keeps a one-line fleet status on standard error. Done counts each finished card and its
 * failures. Tick redraws the line when it is due and returns the wait until its next redraw. Erase
 * clears the line with a carriage return and an erase-to-end sequence, but only after something
 * was drawn.
 */
#include "kelctl_fleet_progress.h"

#include <stdio.h>
#include <unistd.h>

#include "kelctl_deadline.h"

namespace {

const long long kQuietMs = 1000;  // nothing shown before
const long long kStepMs = 100;    // at most ten redraws a second

}  // namespace

KelctlFleetProgress::KelctlFleetProgress(size_t total, bool wanted)
    : m_on(wanted && total > 1 && isatty(STDERR_FILENO)), m_total(total),
      m_startMs(KelctlNowMs()) {}

void KelctlFleetProgress::Done(bool failed) {
  ++m_done;
  if (failed) ++m_failed;
}

int KelctlFleetProgress::Tick() {
  if (!m_on || m_done == m_total) return -1;
  long long now = KelctlNowMs();
  // Before the first draw m_drawnMs is 0, so the first draw waits kQuietMs from construction and
  // each later one follows the last by kStepMs.
  long long due = m_drawnMs > 0 ? m_drawnMs + kStepMs : m_startMs + kQuietMs;
  if (now < due) return (int)(due - now);
  double seconds = (now - m_startMs) / 1000.0;
  double rate = m_done / seconds;
  char left[32] = "?";
  if (m_done > 0) snprintf(left, sizeof(left), "%.0f s", (m_total - m_done) / rate);
  fprintf(stderr, "\r\033[Kkelctl: %zu/%zu cards done, %zu failed, %.1f cards/s, %s left",
          m_done, m_total, m_failed, rate, left);
  fflush(stderr);
  m_shown = true;
  m_drawnMs = now;
  return (int)kStepMs;
}

void KelctlFleetProgress::Erase() {
  if (!m_shown) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  m_shown = false;
}
