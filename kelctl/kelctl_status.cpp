#include "kelctl_status.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <map>
#include <string>

#include "kelctl_report.h"
#include "kelctl_tls_refusal.h"

namespace {

const char kStateFile[] = "/var/run/kelsvc/state";

struct StateInfo {
  const char* word;  // the --json state, fixed
  int exitStatus;    // documented in kelctl(1)
};

// Exit 2 stays "the card answered with an error" as for every command.
const StateInfo kStates[] = {
    {"card-answers", 0},        {"not-answering", 1}, {"service-not-running", 3}, {"no-permission", 4},
    {"line-down", 5},           {"holding", 6},       {"login-refused", 7},       {"certificate-refused", 8},
};

int Report(KelctlState state, const std::string& text) {
  kelctlOutput.state = kStates[state].word;
  KelctlPrintf("%s\n", text.c_str());
  return kStates[state].exitStatus;
}

std::string LocalTime(long long t) {
  time_t when = (time_t)t;
  struct tm local;
  char text[32];
  if (localtime_r(&when, &local) == nullptr || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0)
    return std::to_string(t);
  return text;
}

// The service's state file as keys and values; false when it cannot be read
// (errno tells why).
bool ReadStateFile(std::map<std::string, std::string>* state) {
  FILE* f = fopen(kStateFile, "re");
  if (f == nullptr) return false;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    char* eq = strchr(line, '=');
    if (eq == nullptr) continue;
    std::string value(eq + 1);
    while (!value.empty() && value.back() == '\n') value.pop_back();
    (*state)[std::string(line, eq)] = value;
  }
  fclose(f);
  return true;
}

// Through KelctlUsageError, so that with --json it is one JSON object too.
int UsageError() { return KelctlUsageError("status takes no arguments"); }

bool Alive(long long pid) { return pid > 0 && pid <= 0x7FFFFFFF && (kill((pid_t)pid, 0) == 0 || errno == EPERM); }

}  // namespace

int KelctlStatusBeforeInit(const KelctlSession& session, int argc) {
  if (argc != 0) return UsageError();
  if (KelctlOverNetwork(session.transport)) return -1;
  struct stat sb;
  bool socketThere = stat(kKelctlServiceSocket, &sb) == 0;
  if (!socketThere && errno == EACCES)
    return Report(KELCTL_STATE_NO_PERMISSION, std::string("no permission on kelsvc's socket ") + kKelctlServiceSocket);
  std::map<std::string, std::string> state;
  bool known = ReadStateFile(&state);
  if (!known && errno == EACCES)
    return Report(KELCTL_STATE_NO_PERMISSION, std::string("no permission on kelsvc's state file ") + kStateFile);
  // A file left by a service that was killed names a process that is gone.
  if (known && !Alive(atoll(state["pid"].c_str()))) known = false;
  if (!known && !socketThere) return Report(KELCTL_STATE_SERVICE_NOT_RUNNING, "kelsvc is not running");
  if (!known) return -1;  // a service that keeps no state file: ask the card
  if (state["line"] == "down") {
    std::string why = state["line_reason"].empty() ? "" : " (" + state["line_reason"] + ")";
    return Report(KELCTL_STATE_LINE_DOWN, "serial line " + state["device"] + " down since " +
                                              LocalTime(atoll(state["line_since"].c_str())) + why + ", reopening");
  }
  long long holdUntil = atoll(state["hold_until"].c_str());
  if (holdUntil != 0)
    return Report(KELCTL_STATE_HOLDING, "card holding traffic (reset announced) until " + LocalTime(holdUntil));
  return -1;
}

int KelctlStatusFromFailure(const vidozeInterface* vi, int result) {
  kelctlOutput.code = result;
  // The library reports a refused certificate as a failed connect; the
  // reason it keeps for this thread's last connect tells the two apart.
  std::string why;
  if (KelctlTlsRefusalReason(&why)) return Report(KELCTL_STATE_CERTIFICATE_REFUSED, "certificate refused: " + why);
  switch (result) {
    case VIDOZE_ERR_AUTHENTICATION:
    case VIDOZE_ERR_LOGIN:
      return Report(KELCTL_STATE_LOGIN_REFUSED, "login refused by the card: " + KelctlErrorText(vi, result));
    case VIDOZE_ERR_CONTROLLER_RESETTING:
      return Report(KELCTL_STATE_HOLDING, "card holding traffic (reset announced)");
    default: {
      std::string why = KelctlServiceUnreachable();  // "" over the network
      return Report(KELCTL_STATE_NOT_ANSWERING, "KEL controller does not answer" + (why.empty() ? "" : ": " + why));
    }
  }
}

int KelctlStatus(const vidozeInterface* vi, int argc, char**) {
  if (argc != 0) return UsageError();
  // The card's own status byte means it answered; only the library's
  // failures say something else.
  std::string answer(16384, '\0');  // the largest answer the service relays
  char command[] = "getniccfg";
  int status = 0;
  int result = vi->spcmpObjectName(VIDOZE_NTVTYPE_HOST, command, &answer[0], (int)answer.size(), &status);
  if (result == 0) return Report(KELCTL_STATE_ANSWERS, "KEL controller answers");
  return KelctlStatusFromFailure(vi, result);
}
