// kelctl's options, one row each: the command line reads them, the
// configuration file's keys are theirs, and the usage text shows them. Each
// limit and default is written once, in its row.
#pragma once

#include <string>
#include <vector>

#include "kelctl_config.h"
#include "kelctl_fanout.h"
#include "kelctl_report.h"
#include "kelctl_session.h"

// Everything besides the command that the command line and the
// configuration decide.
struct KelctlOptions {
  bool help = false;
  bool version = false;
  int family = 0;  // -4, -6: the only address family connects use; 0 any
  KelctlOutputSettings output;
  KelctlSession session;
  KelctlFanOutOptions fanout;
  std::vector<std::string> exclude;  // -x lists
  std::vector<std::string> groups;   // -g names
  KelctlConfig given;                // the settings the command line gave
  KelctlOptions();                   // the rows' defaults
};

struct KelctlOption {
  const char* name;   // "-T", "--fanout"
  const char* alias;  // the other spelling ("--help" beside "-h"), or null
  const char* value;  // the value's name in the usage text, or null for a flag
  const char* key;    // the configuration file's key, or null
  KelctlSetting KelctlConfig::*setting;  // where the files' value is kept, with key
  int min, max;          // a number's bounds; max 0 for a value that is no number
  const char* fallback;  // without a value: a number's default, or what config shows
  unsigned flags;        // KelctlOptionFlags
  // The usage text; "{min}", "{max}" and "{default}" stand for the row's.
  const char* help;
  // Why a value is refused, "{value}" standing for it; null: "needs a value".
  const char* refused;
  // Takes the value (null for a flag); false when it is not one.
  bool (*take)(const KelctlOption& row, KelctlOptions* o, const char* value);
};

enum KelctlOptionFlags : unsigned {
  KELCTL_OPTION_LOGIN = 1u << 0,   // the files' value applies to network transports only
  KELCTL_OPTION_SECRET = 1u << 1,  // names a file with a secret: the files' must be private
  KELCTL_OPTION_NETWORK_DEFAULT = 1u << 2,  // the default holds over the network only
};

// Takes the option at argv[*i] (and its value), moving *i past it.
// 1 taken, 0 not one of kelctl's, -1 usage error (reported).
int KelctlTakeOption(int argc, char** argv, int* i, KelctlOptions* o);

// --json anywhere before "--": even a usage error in the options is then
// one JSON object.
bool KelctlJsonWanted(int argc, char** argv);

// Reads the configuration into *config and sets what the command line did
// not give from it; false after a usage error (reported).
bool KelctlApplyConfig(KelctlOptions* o, KelctlConfig* config);

// The row whose configuration key is `key`, or null.
const KelctlOption* KelctlConfigOption(const std::string& key);
// Whether the configuration file may give `value` for the row's key: what
// the command line takes, and never empty.
bool KelctlValidConfigValue(const KelctlOption& row, const std::string& value);
// The keys, for an error line: "transport, user, ...".
std::string KelctlConfigKeys();
// Every row, in the usage text's order.
const std::vector<KelctlOption>& KelctlOptionRows();

// The usage text's lines for the options.
void KelctlPrintOptions();
