// kelctl put / fetch: one file to or from the card through the library's
// file functions, with a progress line on a terminal for long transfers.

#include "kelctl_transfer.h"

#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "zova_ftp.h"

namespace fs = std::filesystem;

namespace {

const int kExitOk = 0;
const int kExitLibrary = 1;
const int kExitUsage = 64;

const auto kProgressDelay = std::chrono::seconds(1);
const auto kProgressStep = std::chrono::milliseconds(250);

// Bytes done so far, or -1 when it cannot be told.
using ByteCounter = std::function<long long()>;

// Rewrites one line on standard error while a transfer runs: nothing for
// the first second, then the bytes done and the rate a few times a second.
// Only on a terminal; a log file gets no such line.
class ProgressLine {
 public:
  ProgressLine(std::string label, long long total, ByteCounter counter)
      : m_label(std::move(label)), m_total(total), m_counter(std::move(counter)),
        m_start(std::chrono::steady_clock::now()) {
    if (isatty(STDERR_FILENO)) m_thread = std::thread(&ProgressLine::Run, this);
  }

  // Ends the line; `finalBytes` >= 0 shows the final count first.
  void Finish(long long finalBytes) {
    if (!m_thread.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
    if (!m_shown) return;
    if (finalBytes >= 0) Show(finalBytes);
    fputc('\n', stderr);
  }

  ~ProgressLine() { Finish(-1); }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_wake.wait_for(lock, kProgressDelay, [this] { return m_stop; })) return;
    do {
      long long done = m_counter();
      if (done >= 0) {
        Show(done);
        m_shown = true;
      }
    } while (!m_wake.wait_for(lock, kProgressStep, [this] { return m_stop; }));
  }

  void Show(long long done) {
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    double rate = seconds > 0 ? done / seconds / 1024.0 : 0.0;
    if (m_total >= 0)
      fprintf(stderr, "\r%s: %lld of %lld bytes, %.1f KiB/s ", m_label.c_str(), done, m_total, rate);
    else
      fprintf(stderr, "\r%s: %lld bytes, %.1f KiB/s ", m_label.c_str(), done, rate);
    fflush(stderr);
  }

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

long long FileSize(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? -1 : (long long)size;
}

// How far the library has read `path`: the position of the descriptor it
// holds open on that file, as the kernel reports it for this process.
long long ReadPosition(const std::string& path) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code same;
    if (!fs::equivalent(it->path(), path, same) || same) continue;
    std::ifstream info("/proc/self/fdinfo/" + it->path().filename().string());
    std::string key;
    long long pos = -1;
    if (info >> key >> pos && key == "pos:") return pos;
  }
  return -1;
}

// Every status of the file functions is the library's own (0x200 and up).
int Failed(const vidozeInterface* vi, int status) {
  char text[VIDOZE_ERROR_TEXT_MIN] = {};
  vi->zovaGetErrorMessage(status, text, sizeof(text));
  fprintf(stderr, "kelctl: error 0x%x: %s\n", (unsigned)status, text);
  return kExitLibrary;
}

int Usage(const char* usage) {
  fprintf(stderr, "kelctl: usage: %s\nTry 'kelctl --help'.\n", usage);
  return kExitUsage;
}

}  // namespace

int KelctlPut(const vidozeInterface* vi, int argc, char** argv) {
  if (argc != 2) return Usage("put LOCAL REMOTE");
  std::string local = argv[0];
  ProgressLine progress("put " + local, FileSize(local), [local] { return ReadPosition(local); });
  int status = vi->zovaPutFile(VIDOZE_NTVTYPE_HOST, argv[0], argv[1]);
  progress.Finish(status == 0 ? FileSize(local) : -1);
  return status == 0 ? kExitOk : Failed(vi, status);
}

int KelctlFetch(const vidozeInterface* vi, int argc, char** argv) {
  if (argc != 2) return Usage("fetch REMOTE LOCAL");
  std::string local = argv[1];
  std::string part = local + ZOVA_GET_PART_SUFFIX;
  ProgressLine progress("fetch " + std::string(argv[0]), -1, [part] { return FileSize(part); });
  int status = vi->zovaGetFile(VIDOZE_NTVTYPE_HOST, argv[1], argv[0]);
  progress.Finish(status == 0 ? FileSize(local) : -1);
  return status == 0 ? kExitOk : Failed(vi, status);
}
