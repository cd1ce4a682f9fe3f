// Commands about a card on the network before any session: which session
// it offers (probe) and which certificate its web server shows (trust).
// Their work lives beside the parts they share: the transport options in
// kelctl_session.cpp, the known-cards file in kelctl_trust.cpp.
#include "kelctl_command.h"
#include "kelctl_session.h"
#include "kelctl_trust.h"

namespace {

int Probe(const KelctlCall& call) { return KelctlProbe(call.vi, call.argc, call.argv); }
int Trust(const KelctlCall& call) { return KelctlTrust(call.vi, call.argc, call.argv); }

const KelctlCommand kRows[] = {
    {"probe", "HOST", "print the session type the card at HOST offers", KELCTL_NEEDS_LIBRARY,
     Probe, nullptr, nullptr},
    {"trust", "[--yes [--replace]] HOST[:PORT]...",
     "show the certificates of cards' web servers\n"
     "  and pin them in the known-cards file (after a\n"
     "  yes, or at once with --yes; a different pin is\n"
     "  replaced only with --replace)",
     KELCTL_NEEDS_LIBRARY, Trust, nullptr, nullptr},
};

}  // namespace

const KelctlCommandGroup kKelctlNetworkCommands = KelctlGroup(kRows);
