// What the library lends kelctl (see vidoze_private.h): its own routines,
// so that they ship once, in the library.
#include "vidoze_private.h"

#include "known_cards.h"
#include "os_common_svc.h"
#include "sslsocket.h"
#include "vidoze_transport.h"

namespace vidoze_private {

int KeepSecretsPrivate() { return OSCommonKeepSecretsPrivate(); }

bool KnownCardsNormalise(const char* text, char out[65]) {
  return ::KnownCardsNormalise(text, out);
}

std::string KnownCardsPinnedFor(const char* path, const char* hostPort) {
  return ::KnownCardsPinnedFor(path, hostPort);
}

void TcpPortUnknown() { spcmpTcpPortUnknown(); }

void KeepTlsBetweenSessions() { SSLLibraryKeepLoaded(); }

}  // namespace vidoze_private
