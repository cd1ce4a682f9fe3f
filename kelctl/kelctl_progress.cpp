/*
 * Shows a progress line on standard error from a separate thread. The constructor starts the
 * thread only when asked and standard error is a terminal. Run sleeps through the first delay,
 * then redraws with Show every step until Finish sets m_stop under the mutex, wakes the thread,
 * joins it and clears the line.
 */
#include "kelctl_progress.h"

#include <stdio.h>
#include <unistd.h>

namespace {

const auto kProgressDelay = std::chrono::seconds(2);
const auto kProgressStep = std::chrono::milliseconds(250);

}  // namespace

ProgressLine::ProgressLine(std::string label, long long total, ByteCounter counter, bool show)
    : m_label(std::move(label)), m_total(total), m_counter(std::move(counter)),
      m_start(std::chrono::steady_clock::now()) {
  // Finish treats a joinable thread as the sign that a line may exist, so no thread also means
  // nothing to clear.
  if (show && isatty(STDERR_FILENO)) m_thread = std::thread(&ProgressLine::Run, this);
}

void ProgressLine::Finish() {
  if (!m_thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_one();
  m_thread.join();
  if (m_shown) {
    // The carriage return and erase-to-end leave the cursor at column 0 on an empty line.
    fputs("\r\033[K", stderr);
    fflush(stderr);
  }
}

double ProgressLine::Seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

void ProgressLine::Run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  // With a predicate, wait_for returns true when m_stop became set inside the delay: a wait under
  // two seconds prints nothing.
  if (m_wake.wait_for(lock, kProgressDelay, [this] { return m_stop; })) return;
  do {
    Show(m_counter ? m_counter() : -1);
    m_shown = true;
  } while (!m_wake.wait_for(lock, kProgressStep, [this] { return m_stop; }));
}

void ProgressLine::Show(long long done) {
  double seconds = Seconds();
  if (done < 0) {
    fprintf(stderr, "\r%s: waiting, %.0f s ", m_label.c_str(), seconds);
  } else if (m_total >= 0) {
    // For example, 2048000 bytes after 4 seconds gives 2048000 / 4 / 1024 = 500.0 KiB/s.
    fprintf(stderr, "\r%s: %lld of %lld bytes, %.1f KiB/s ", m_label.c_str(), done, m_total,
            seconds > 0 ? done / seconds / 1024.0 : 0.0);
  } else {
    fprintf(stderr, "\r%s: %lld bytes, %.1f KiB/s ", m_label.c_str(), done,
            seconds > 0 ? done / seconds / 1024.0 : 0.0);
  }
  fflush(stderr);
}
