#include "kelctl_status.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "kelctl_report.h"
#include "kelctl_tls_refusal.h"
#include "vidoze_private.h"

namespace {

using vidoze_private::ServiceState;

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

bool Alive(long long pid) { return pid > 0 && pid <= 0x7FFFFFFF && (kill((pid_t)pid, 0) == 0 || errno == EPERM); }

// The state file, when it is the running service's: a file left by a
// service that was killed names a process that is gone (or, after a
// restart, one that has not written its own yet: the file is older than the
// socket the new service made). False with errno EACCES when it may not be
// read.
bool ReadRunningState(const struct stat& socket, ServiceState* state) {
  int64_t writtenNs = 0;
  if (!vidoze_private::ServiceStateRead(state, &writtenNs)) return false;
  int64_t socketNs = (int64_t)socket.st_mtim.tv_sec * 1000000000 + socket.st_mtim.tv_nsec;
  errno = ESRCH;
  return writtenNs >= socketNs && Alive(state->pid);
}

// Through KelctlUsageError, so that with --json it is one JSON object too.
int UsageError() { return KelctlUsageError("status takes no arguments"); }

}  // namespace

int KelctlStatusBeforeInit(const KelctlSession& session, int argc) {
  if (argc != 0) return UsageError();
  if (KelctlOverNetwork(session.transport)) return -1;
  struct stat socket;
  bool socketThere = stat(KEL_SERVICE_SOCKET, &socket) == 0;
  if (!socketThere && errno == EACCES)
    return Report(KELCTL_STATE_NO_PERMISSION, std::string("no permission on kelsvc's socket ") + KEL_SERVICE_SOCKET);
  if (!socketThere) return Report(KELCTL_STATE_SERVICE_NOT_RUNNING, "kelsvc is not running");
  ServiceState state;
  if (!ReadRunningState(socket, &state)) {
    if (errno == EACCES)
      return Report(KELCTL_STATE_NO_PERMISSION,
                    std::string("no permission on kelsvc's state file ") + KEL_SERVICE_STATE_FILE);
    return -1;  // a service that keeps no state file (yet): ask the card
  }
  if (state.line == "down") return Report(KELCTL_STATE_LINE_DOWN, vidoze_private::ServiceLineDownText(state));
  // A hold whose end has passed is over, whatever the file still says.
  if (state.holdUntil > (long long)time(nullptr))
    return Report(KELCTL_STATE_HOLDING, vidoze_private::ServiceHoldingText(state));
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
