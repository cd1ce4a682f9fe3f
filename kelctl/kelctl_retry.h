// --retries N: another attempt at a card whose attempt failed for a reason
// that may pass (the connection refused, reset or unanswered, the service
// starting, the card holding traffic while it resets), after a pause that
// doubles each time with a random part, so cards that failed together do
// not all come back at once; never past the card's time-out. A request
// that changes the card goes again only when the last attempt never sent
// it (the connection was not made).
#pragma once

#include "vidoze.h"

class KelctlRetry {
 public:
  // `timeoutSeconds` 0: no bound but the attempts.
  KelctlRetry(int retries, bool changesCard, int timeoutSeconds);

  // After a failed attempt that reported `code`: true once the pause before
  // the next attempt has passed, false when there is to be none.
  bool Again(int code);
  int Attempts() const { return m_attempts; }

 private:
  bool MayPass(int code) const;

  int m_retries;
  bool m_changesCard;
  long long m_deadlineMs;  // 0: none
  int m_attempts = 1;
};
