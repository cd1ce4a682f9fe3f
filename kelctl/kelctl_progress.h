// A line on standard error that shows a long wait is still going: nothing
// for the first two seconds, then the bytes done and the rate (or, when
// they cannot be told, the seconds waited) a few times a second. Only on a
// terminal; a log file or a pipe gets no such line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// Bytes done so far, or -1 when it cannot be told.
using ByteCounter = std::function<long long()>;

class ProgressLine {
 public:
  // `show` false: no line at all.
  ProgressLine(std::string label, long long total, ByteCounter counter, bool show = true);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() { Finish(); }

  // Ends the line (clears it, so what follows starts on a clean line).
  void Finish();
  double Seconds() const;

 private:
  void Run();
  void Show(long long done);

  std::string m_label;
  long long m_total;
  ByteCounter m_counter;
  std::chrono::steady_clock::time_point m_start;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;
  bool m_shown = false;  // written by the progress thread, read after join
  std::thread m_thread;
};
