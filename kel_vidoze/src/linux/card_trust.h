// Whether to believe the card at the other end of a TLS session: its chain
// verified against the system's trust store and issued for the address
// connected to, or its certificate pinned in the known-cards file.
// VIDOZE_TLS_INSECURE=1 switches the check off (with a warning per connect).
#pragma once

#include "sslsocket.h"

#define CARD_TRUST_INSECURE_ENV "VIDOZE_TLS_INSECURE"

// Reads what the card presented on ssl into cert. false when it presented
// no certificate or the library cannot say.
// *verifyResult gets the chain check's own result (0 when it passed), so an
// expired certificate is told from one no authority signed.
bool CardCertificateRead(void* ssl, const char* host, CardCertificate* cert, long* verifyResult);

// true to go on with this card; a refusal is logged with the host, the
// fingerprint and how to trust it. cert NULL: nothing was presented.
// A refusal is noted for vidozeGetTlsRefusal with its reason.
bool CardCertificateTrusted(const CardCertificate* cert, long verifyResult, const char* host,
                            unsigned port);
