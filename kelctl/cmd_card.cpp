// Commands about the card itself: its clock, what it knows of this host,
// its address, and its state.
#include <stdio.h>

#include "kelctl_command.h"
#include "kelctl_exit.h"
#include "kelctl_number.h"
#include "kelctl_report.h"
#include "kelctl_session.h"
#include "kelctl_status.h"

namespace {

const int kNtvType = VIDOZE_NTVTYPE_HOST;

// With two words they are taken as seconds and offset (`settime 100 60` sets 100 and 60); with
// none, this host's time and offset come from the library; any other count is a usage error.
int Settime(const KelctlCall& call) {
  unsigned seconds = 0;
  int offset = 0;
  if (call.argc == 2) {
    // Both words must parse, or nothing is sent to the card.
    if (!KelctlParseUnsigned(call.argv[0], &seconds) || !KelctlParseInt(call.argv[1], &offset)) {
      return KelctlUsageError("usage: settime [SECONDS OFFSET]");
    }
  } else if (call.argc == 0) {
    int result = call.vi->zovaGetOsTime(&seconds, &offset);
    if (result != 0) return KelctlResult(call.vi, result);
  } else {
    return KelctlUsageError("usage: settime [SECONDS OFFSET]");
  }
  // Every card call in this file passes kNtvType as its type.
  int result = call.vi->zovaSetTimeOnKel(kNtvType, seconds, offset);
  if (result == 0) KelctlPrintf("clock set to %u, offset %d\n", seconds, offset);
  return KelctlResult(call.vi, result);
}

// Reads all three facts from this host before pushing anything to the card.
int Hostinfo(const KelctlCall& call) {
  if (call.argc != 0) return KelctlUsageError("hostinfo takes no arguments");
  const vidozeInterface* vi = call.vi;
  char hostName[VIDOZE_HOST_TEXT_SIZE] = {0};
  char osName[VIDOZE_HOST_TEXT_SIZE] = {0};
  int osType = 0;
  // A failure here has no status code to report, so it gets a fixed message and
  // KELCTL_EXIT_LIBRARY instead of going through KelctlResult.
  if (vi->zovaGetOsHostname(hostName) != 0) {
    fprintf(stderr, "kelctl: cannot read this host's name\n");
    return KELCTL_EXIT_LIBRARY;
  }
  int result = vi->zovaGetOsName(osName);
  // The OS type is asked only if the OS name was read.
  if (result == 0) result = vi->zovaGetOsType(&osType);
  if (result != 0) return KelctlResult(vi, result);
  // The pushes stop at the first failure, so the card may be left with the host name set but not
  // the OS name or type.
  result = vi->zovaSetHostnameOnKel(kNtvType, hostName);
  if (result == 0) result = vi->zovaSetOsNameOnKel(kNtvType, osName);
  if (result == 0) result = vi->zovaSetOsTypeOnKel(kNtvType, osType);
  if (result != 0) return KelctlResult(vi, result);
  KelctlPrintf("hostname: %s\nosname: %s\nostype: 0x%x\n", hostName, osName, (unsigned)osType);
  return KELCTL_EXIT_OK;
}

int Ip(const KelctlCall& call) {
  if (call.argc != 0) return KelctlUsageError("ip takes no arguments");
  char address[VIDOZE_ADDRESS_SIZE] = {0};
  int result = call.vi->zovaGetInBandIpAddress(kNtvType, address);
  if (result == 0) KelctlPrintAnswer(address, sizeof(address));
  return KelctlResult(call.vi, result);
}

int Status(const KelctlCall& call) { return KelctlStatus(call.vi, call.argc, call.argv); }

// A usage error is one before any state is looked at; through the service,
// its state file may name the state without asking the card.
int StatusBeforeStart(const KelctlCall& call) {
  // Bad transport options are reported before any state is looked at.
  int rc = KelctlCheckTransportOptions(*call.session);
  if (rc != KELCTL_EXIT_OK) return rc;
  return KelctlStatusBeforeInit(*call.session, call.argc);
}

// Of these rows, only status supplies the last two functions: one run before start and one that
// names the state from a failure.
const KelctlCommand kRows[] = {
    {"settime", "[SECONDS OFFSET]", "set the card's clock (default: this host's time)",
     KELCTL_NEEDS_CARD | KELCTL_CHANGES_CARD, Settime, nullptr, nullptr},
    {"hostinfo", "", "push host name, OS name and OS type to the card",
     KELCTL_NEEDS_CARD | KELCTL_CHANGES_CARD, Hostinfo, nullptr, nullptr},
    {"ip", "", "print the card's in-band IP address", KELCTL_NEEDS_CARD, Ip, nullptr, nullptr},
    {"status", "",
     "name the card's state (kelctl(1) lists the\n"
     "  states and their exit statuses)",
     KELCTL_NEEDS_CARD, Status, StatusBeforeStart, KelctlStatusFromFailure},
};

}  // namespace

const KelctlCommandGroup kKelctlCardCommands = KelctlGroup(kRows);
