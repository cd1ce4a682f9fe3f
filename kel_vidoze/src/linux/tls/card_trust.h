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

// true to go on with the card named `host` and connected at `address`
// (the same text when the user gave an address); a pin of either counts. A
// refusal is logged with the name, the fingerprint and how to trust it, and
// noted for vidozeGetTlsRefusal with its reason. cert NULL: nothing was
// presented.
bool CardCertificateTrusted(const CardCertificate* cert, long verifyResult, const char* host,
                            const char* address, unsigned port);
