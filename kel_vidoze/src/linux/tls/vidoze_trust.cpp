// The card-certificate functions behind `kelctl trust`: fetch what a card
// presents without judging it, and pin it in the known-cards file.
#include <stdio.h>
#include <string.h>

#include <string>

#include "known_cards.h"
#include "vidoze_private.h"
#include "sslsocket.h"

namespace {

const int kDefaultPort = 443;
const int kConnectTimeoutMs = 3000;

}  // namespace

extern "C" {

VIDOZE_API int vidozeGetCardCertificate(const char* host, int port, VIDOZE_CARD_CERTIFICATE* cert) {
  if (host == nullptr || cert == nullptr) {
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  memset(cert, 0, sizeof(*cert));
  // The XML transport may hold the library already; then it stays loaded.
  bool loadedHere = pSSL == nullptr;
  if (!LoadSSLLibrary()) {
    return VIDOZE_ERR_SSL_LIBRARY;
  }
  int status = 0;
  {
    CSSLSocket socket;
    socket.SetInspectOnly(true);
    int rc = socket.Connect((char*)host, (unsigned)(port == -1 ? kDefaultPort : port),
                            kConnectTimeoutMs);
    if (rc == -1) {
      status = VIDOZE_ERR_CONNECT;
    } else if (rc != 0 || socket.PeerCertificate().fingerprint[0] == '\0') {
      status = VIDOZE_ERR_SOCKET_CREATE;
    } else {
      *cert = socket.PeerCertificate();
    }
    socket.Close();
  }
  if (loadedHere) {
    UnloadSSLLibrary();
  }
  return status;
}

VIDOZE_API int vidozeTrustCard(const char* host, int port, const char* fingerprint) {
  char normal[65];
  // The host alone, a name or an address: a port belongs in `port`.
  vidoze_private::CardAddress card;
  std::string why;
  if (host == nullptr || strpbrk(host, " \t\r\n") != nullptr ||
      !vidoze_private::ParseCardAddress(host, &card, &why) || card.host != host ||
      fingerprint == nullptr || !KnownCardsNormalise(fingerprint, normal)) {
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  std::string key = vidoze_private::FormatCardAddress(host, port);
  return KnownCardsAdd(KnownCardsPath(), key.c_str(), fingerprint) == 0 ? 0 : VIDOZE_ERR_FILE_OPEN;
}

VIDOZE_API const char* vidozeKnownCardsPath(void) { return KnownCardsPath(); }

}  // extern "C"
