// kelctl put / fetch: one file to or from the card through the library's
// file functions, with a progress line on a terminal for long transfers and
// a one-line summary when done.

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kelctl_command.h"
#include "kelctl_exit.h"
#include "kelctl_progress.h"
#include "kelctl_report.h"
#include "kelctl_visible.h"
#include "vidoze_private.h"

namespace fs = std::filesystem;

namespace {

const unsigned kCardTextSize = 256;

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

// Every status of the file functions is the library's own (0x200 and up);
// a local file the library refused is named with the system's reason, and
// a card that refused in words is quoted (and, as it is the card's error,
// exits 2).
int Failed(const vidozeInterface* vi, int status, int error, const std::string& local) {
  std::string detail;
  if (status == VIDOZE_ERR_FILE_OPEN) detail = local + ": " + strerror(error);
  std::string resolved, link;
  if (status == VIDOZE_ERR_FILE_OPEN && error == EACCES &&
      vidoze_private::ResolveLocalPath(local, &resolved, &link) == EACCES && !link.empty()) {
    detail = link;
  }
  int cardCode = 0;
  char cardText[kCardTextSize] = {};
  bool card = vidozeGetCardFileError(&cardCode, cardText, sizeof(cardText)) == 1;
  if (card) detail = "the card says: " + KelctlVisible(cardText) + " (TFTP error " + std::to_string(cardCode) + ")";
  KelctlPrintError(vi, status, detail);
  return card ? KELCTL_EXIT_CARD : KELCTL_EXIT_LIBRARY;
}

void Summary(const KelctlCall& call, const char* what, long long bytes, double seconds) {
  if (call.output->quiet || bytes < 0) return;
  double rate = seconds > 0 ? bytes / seconds / 1024.0 : 0.0;
  fprintf(stderr, "kelctl: %s: %lld bytes in %.2f s (%.1f KiB/s)\n", what, bytes, seconds, rate);
}

int Usage(const char* usage) {
  return KelctlUsageError(std::string("usage: ") + usage);
}

int Put(const KelctlCall& call) {
  if (call.argc != 2) return Usage("put LOCAL REMOTE");
  std::string local = call.argv[0];
  char* remote = call.argv[1];
  ProgressLine progress("put " + local, FileSize(local), [local] { return ReadPosition(local); });
  errno = 0;
  int status = call.vi->zovaPutFile(VIDOZE_NTVTYPE_HOST, &local[0], remote);
  int error = errno;
  progress.Finish();
  if (status != 0) return Failed(call.vi, status, error, local);
  Summary(call, ("put " + local + " to " + remote).c_str(), FileSize(local), progress.Seconds());
  return KELCTL_EXIT_OK;
}

int Fetch(const KelctlCall& call) {
  if (call.argc != 2) return Usage("fetch REMOTE LOCAL");
  std::string remote = call.argv[0];
  std::string local = call.argv[1];
  // The data goes to an unnamed file until it is whole: the wait is shown.
  ProgressLine progress("fetch " + remote, -1, nullptr);
  errno = 0;
  int status = call.vi->zovaGetFile(VIDOZE_NTVTYPE_HOST, &local[0], &remote[0]);
  int error = errno;
  progress.Finish();
  if (status != 0) return Failed(call.vi, status, error, local);
  Summary(call, ("fetch " + remote + " to " + local).c_str(), FileSize(local), progress.Seconds());
  return KELCTL_EXIT_OK;
}

const KelctlCommand kRows[] = {
    {"put", "LOCAL REMOTE", "copy a local file to the card",
     KELCTL_NEEDS_CARD | KELCTL_OWN_PROGRESS | KELCTL_CHANGES_CARD, Put, nullptr, nullptr},
    {"fetch", "REMOTE LOCAL",
     "copy a file from the card to LOCAL. From several\n"
     "  cards, LOCAL holds %h (the card's name) or is an\n"
     "  existing directory: LOCAL/HOST/NAME, NAME the\n"
     "  last component of REMOTE",
     KELCTL_NEEDS_CARD | KELCTL_OWN_PROGRESS | KELCTL_LOCAL_PER_CARD, Fetch, nullptr, nullptr},
};

}  // namespace

const KelctlCommandGroup kKelctlFileCommands = KelctlGroup(kRows);
