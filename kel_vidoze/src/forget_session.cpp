// One process, card after card: what a session leaves in the library is
// dropped before the next one starts, so nothing of one card (its
// password, SID, name, refusal) can be shown to or reported for another.
#include "card_file_error.h"
#include "tls_refusal.h"
#include "vidoze.h"
#include "vidoze_private.h"
#include "vidoze_transport.h"

namespace vidoze_private {

void ForgetSession() {
  // A session cut short between its init and its uninit still counts.
  while (vidozeUninitPending()) vidozeUninit();
  spcmpTcpForgetSession();
  xmlTcpForgetSession();
  vidozeSetTransport(VIDOZE_TRANSPORT_SERIAL);
  vidozeSetHostName("");
  tlsClearRefusal();
  zovaClearCardFileError();
}

}  // namespace vidoze_private
