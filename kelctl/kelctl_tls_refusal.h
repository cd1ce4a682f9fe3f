// Why the card's certificate was refused, told to the person at kelctl: the
// library's return code alone reads like a card that is down.
#pragma once

#include <stdio.h>

#include <string>

// When the calling thread's last connect refused a certificate: the reason,
// the card, and the `kelctl trust` command that would accept it, on out.
// Nothing otherwise.
void KelctlPrintTlsRefusal(FILE* out);

// The same reason as one line for a status report ("it has expired, SHA-256
// ..."); false when the last connect refused no certificate.
bool KelctlTlsRefusalReason(std::string* why);
