#include "kelctl_retry.h"

#include <poll.h>

#include <random>

#include "kelctl_deadline.h"

namespace {

const long long kFirstPauseMs = 500;
const long long kLongestPauseMs = 8000;

// Failures where nothing reached the card: safe to repeat any request.
bool NeverSent(int code) {
  return code == VIDOZE_ERR_CONNECT || code == VIDOZE_ERR_SOCKET_CREATE ||
         code == VIDOZE_ERR_SERVICE_STARTING || code == VIDOZE_ERR_CONTROLLER_RESETTING;
}

// Failures of the way to the card, which the next attempt may not meet.
bool LostOnTheWay(int code) {
  return code == VIDOZE_ERR_READ || code == VIDOZE_ERR_WRITE || code == VIDOZE_ERR_TIMEOUT ||
         code == VIDOZE_ERR_SOCKET_READ || code == VIDOZE_ERR_SOCKET_WRITE;
}

// Half the doubled pause, plus a random part of the other half.
long long Pause(int attempt) {
  long long full = kFirstPauseMs << (attempt - 1 < 5 ? attempt - 1 : 5);
  if (full > kLongestPauseMs) full = kLongestPauseMs;
  static std::mt19937 random(std::random_device{}());
  return full / 2 + std::uniform_int_distribution<long long>(0, full / 2)(random);
}

}  // namespace

KelctlRetry::KelctlRetry(int retries, bool changesCard, int timeoutSeconds)
    : m_retries(retries), m_changesCard(changesCard),
      m_deadlineMs(timeoutSeconds > 0 ? KelctlNowMs() + timeoutSeconds * 1000LL : 0) {}

bool KelctlRetry::MayPass(int code) const {
  // A refused certificate comes back as a failed connection: it stays refused.
  if (vidozeGetTlsRefusal(nullptr) != 0) return false;
  return NeverSent(code) || (!m_changesCard && LostOnTheWay(code));
}

bool KelctlRetry::Again(int code) {
  if (m_attempts > m_retries || !MayPass(code)) return false;
  long long pause = Pause(m_attempts);
  // The next attempt needs time of its own before the card's deadline.
  if (m_deadlineMs > 0 && KelctlNowMs() + pause >= m_deadlineMs) return false;
  poll(nullptr, 0, (int)pause);
  ++m_attempts;
  return true;
}
