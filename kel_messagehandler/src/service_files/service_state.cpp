/*
 * Writes and reads back the service's state file as "key=value" lines. One table maps each key to
 * either a text or a numeric member of ServiceState and drives both directions: ServiceStateText
 * walks it in order, one line per field, and ServiceStateParse looks up each line's key in it.
 * ServiceStateRead opens the fixed path, accepts only a regular file of bounded size, parses it
 * and returns its modification time. Two helpers turn the line and hold fields into sentences for
 * people.
 */
#include "service_state.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_common_svc.h"

namespace vidoze_private {

namespace {

// The file's keys in the order written; each names a text or a number.
struct Field {
  const char* key;
  // Each entry sets exactly one of the two member pointers; Set and ServiceStateText choose by
  // testing text against nullptr.
  std::string ServiceState::*text;
  long long ServiceState::*number;
};

const Field kFields[] = {
    {"pid", nullptr, &ServiceState::pid},
    {"started", nullptr, &ServiceState::started},
    {"device", &ServiceState::device, nullptr},
    {"line", &ServiceState::line, nullptr},
    {"line_since", nullptr, &ServiceState::lineSince},
    {"line_reason", &ServiceState::lineReason, nullptr},
    {"hold_until", nullptr, &ServiceState::holdUntil},
    {"card", &ServiceState::card, nullptr},
    {"last_event", &ServiceState::lastEvent, nullptr},
    {"last_event_at", nullptr, &ServiceState::lastEventAt},
    {"events_received", nullptr, &ServiceState::eventsReceived},
    {"event_polls_failed", nullptr, &ServiceState::eventPollsFailed},
    {"holds_begun", nullptr, &ServiceState::holdsBegun},
    {"relay_rebuilds", nullptr, &ServiceState::relayRebuilds},
    {"shutdown_requests", nullptr, &ServiceState::shutdownRequests},
    {"restart_requests", nullptr, &ServiceState::restartRequests},
};

// Far more than the file ever holds; a larger one is not the service's.
const size_t kMaxStateFile = 64 * 1024;

void Add(std::string* text, const char* key, const std::string& value) {
  *text += key;
  *text += '=';
  *text += value;
  *text += '\n';
}

// A value is one line: a line break in it (a reason, a device name) would
// start a key of its own.
std::string OneLine(const std::string& value) {
  std::string line = value;
  // Each line break becomes a space, so "no\nreply" is written as "no reply".
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return line;
}

void Set(ServiceState* state, const std::string& key, const std::string& value) {
  for (const Field& f : kFields) {
    // An unknown key matches no entry and is ignored; a key given twice ends with the later line's
    // value.
    if (key != f.key) continue;
    // atoll turns a value that is not a number into 0, so "pid=abc" leaves pid 0.
    if (f.text != nullptr)
      state->*f.text = value;
    else
      state->*f.number = atoll(value.c_str());
  }
}

std::string Clock(long long t) {
  char text[32];
  OSCommonFormatWallTime(t, text, sizeof text);
  return text;
}

bool ReadAll(int fd, std::string* text) {
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(chunk, (size_t)n);
    // Checked after each append, so up to one chunk beyond the limit is read before EFBIG is
    // returned.
    if (text->size() > kMaxStateFile) {
      errno = EFBIG;
      return false;
    }
  }
}

}  // namespace

std::string ServiceStateText(const ServiceState& state) {
  std::string text;
  for (const Field& f : kFields)
    Add(&text, f.key, f.text != nullptr ? OneLine(state.*f.text) : std::to_string(state.*f.number));
  return text;
}

ServiceState ServiceStateParse(const std::string& text) {
  ServiceState state;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // '=' is searched from the line's start and may lie in a later line; eq < end skips a line
    // without one. Only the first '=' splits, so a value may itself contain '='.
    size_t eq = text.find('=', at);
    if (eq < end) Set(&state, text.substr(at, eq - at), text.substr(eq + 1, end - eq - 1));
    // A last line without '\n' sets end to size, and at becomes size + 1, which ends the loop.
    at = end + 1;
  }
  return state;
}

bool ServiceStateRead(ServiceState* state, int64_t* writtenNs) {
  // Never through a link, and never stuck on a FIFO planted at the name.
  int fd = open(KEL_SERVICE_STATE_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat sb;
  std::string text;
  bool ok = fstat(fd, &sb) == 0;
  if (ok && !S_ISREG(sb.st_mode)) {
    ok = false;
    errno = EINVAL;
  }
  ok = ok && ReadAll(fd, &text);
  // The caller reads errno after a false return; close must not overwrite the reason.
  int err = errno;
  close(fd);
  errno = err;
  if (!ok) return false;
  *state = ServiceStateParse(text);
  *writtenNs = (int64_t)sb.st_mtim.tv_sec * 1000000000 + sb.st_mtim.tv_nsec;
  return true;
}

std::string ServiceLineDownText(const ServiceState& state) {
  // An empty reason leaves out the parentheses entirely.
  std::string why = state.lineReason.empty() ? "" : " (" + state.lineReason + ")";
  return "serial line " + state.device + " down since " + Clock(state.lineSince) + why + ", reopening";
}

std::string ServiceHoldingText(const ServiceState& state) {
  return "card holding traffic (reset announced) until " + Clock(state.holdUntil);
}

}  // namespace vidoze_private
