// The fan-out's status line on standard error: cards done of all, failed,
// cards a second and the time left, redrawn at most 10 times a second by
// the fan-out's own loop (no thread), taken off the screen before any card's
// lines are printed and at the end. Only on a terminal, with more than one
// card, and not with -q; nothing during the first second, so a quick run
// leaves no flicker.
#pragma once

#include <stddef.h>

class KelctlFleetProgress {
 public:
  KelctlFleetProgress(size_t total, bool wanted);
  ~KelctlFleetProgress() { Erase(); }

  void Done(bool failed);
  // Redraws the line when it is due; returns how long until the next
  // redraw in ms (-1: never), for the loop's wait.
  int Tick();
  void Erase();

 private:
  bool m_on;
  size_t m_total;
  size_t m_done = 0;
  size_t m_failed = 0;
  long long m_startMs;
  long long m_drawnMs = 0;
  bool m_shown = false;
};
