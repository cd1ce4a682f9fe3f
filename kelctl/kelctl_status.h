// kelctl status: exactly one state per card, each with its own word (for
// --json) and exit status. Through the service, what the service knows of
// itself comes first (its state file); the card is asked only when the
// service has nothing to say against asking it.
#pragma once

#include "kelctl_session.h"
#include "vidoze.h"

enum KelctlState {
  KELCTL_STATE_ANSWERS,
  KELCTL_STATE_NOT_ANSWERING,
  KELCTL_STATE_SERVICE_NOT_RUNNING,
  KELCTL_STATE_NO_PERMISSION,
  KELCTL_STATE_LINE_DOWN,
  KELCTL_STATE_HOLDING,
  KELCTL_STATE_LOGIN_REFUSED,
  KELCTL_STATE_CERTIFICATE_REFUSED,
};

// Before the library is started: for the service transport, a state that
// needs no question to the card. -1 when the card is to be asked; else
// kelctl's exit status, the state reported (64: arguments given).
int KelctlStatusBeforeInit(const KelctlSession& session, int argc);
// The word of the state a failed call of any command stands for, as status
// names it, so that a script tells a refused login from a card that is
// down; "" for a failure that never reached a card (a local file, memory).
const char* KelctlFailureState(int result);

// The state behind a library call (vidozeInit, the question to the card)
// that failed with result; kelctl's exit status.
int KelctlStatusFromFailure(const vidozeInterface* vi, int result);
// The status command proper: asks the card.
int KelctlStatus(const vidozeInterface* vi, int argc, char** argv);
