// kelctl's commands, one row each in a table. The rows live in the file of
// their group (cmd_object.cpp, cmd_card.cpp, cmd_file.cpp, cmd_network.cpp,
// cmd_kelctl.cpp); kelctl_commands.cpp puts the groups in order. The
// parser, the usage texts, the completion's word list and the man page's
// check all read this table.
#pragma once

#include <stddef.h>

#include <vector>

#include "vidoze.h"

struct KelctlConfig;
struct KelctlOutputSettings;
struct KelctlSession;

// What a command needs kelctl to do for it; flags of a row's `needs`.
enum KelctlNeeds : unsigned {
  KELCTL_NEEDS_NOTHING = 0,
  KELCTL_NEEDS_LIBRARY = 1u << 0,  // the library's interface, no card
  KELCTL_NEEDS_CARD = 1u << 1,     // a session to a card, the library started around the run
  KELCTL_OWN_WORDS = 1u << 2,      // every word after the first is its own, never kelctl's option
  KELCTL_OWN_PROGRESS = 1u << 3,   // shows its own progress, so kelctl shows no wait line
  KELCTL_BEFORE_CONFIG = 1u << 4,  // runs before the configuration is read (a broken one too)
  KELCTL_LOCAL_PER_CARD = 1u << 5,  // with several cards, its second word names a file per card
  KELCTL_CHANGES_CARD = 1u << 6,   // writes to the card: sent again only when it never went out
  KELCTL_OWN_JSON = 1u << 7,       // prints its own JSON objects (one per request)
  KELCTL_READS_LINES = 1u << 8,    // reads its requests once, before any card (KelctlReadBatch)
};

// What a command is given to run.
struct KelctlCall {
  const vidozeInterface* vi = nullptr;  // null unless the row needs the library
  int argc = 0;                         // the words after the command's name
  char** argv = nullptr;
  const KelctlSession* session = nullptr;
  const KelctlConfig* config = nullptr;  // null with KELCTL_BEFORE_CONFIG
  const KelctlOutputSettings* output = nullptr;
};

struct KelctlCommand {
  const char* name;
  const char* synopsis;  // after the name; "" for none
  const char* help;      // what it does; further lines indented by two
  unsigned needs;        // KelctlNeeds
  int (*run)(const KelctlCall& call);  // kelctl's exit status
  // Optional, for a card's command: what can be told before the library is
  // started (-1: go on and start it), and the exit status when starting it
  // failed with `result`; without them, the failure is reported as it is.
  int (*beforeStart)(const KelctlCall& call);
  int (*startFailed)(const vidozeInterface* vi, int result);
};

// A group's rows, as its file lends them.
struct KelctlCommandGroup {
  const KelctlCommand* rows;
  size_t count;
};

extern const KelctlCommandGroup kKelctlObjectCommands;
extern const KelctlCommandGroup kKelctlCardCommands;
extern const KelctlCommandGroup kKelctlFileCommands;
extern const KelctlCommandGroup kKelctlNetworkCommands;
extern const KelctlCommandGroup kKelctlBatchCommands;

// batch's requests from its FILE or standard input, read once in kelctl
// itself; -1 to go on, else a usage error's exit status (reported).
int KelctlReadBatch(int argc, char** argv);
extern const KelctlCommandGroup kKelctlOwnCommands;

// Every command, in the order the usage text lists them.
std::vector<const KelctlCommand*> KelctlCommands();

// The command named `name`, or null.
const KelctlCommand* KelctlFindCommand(const char* name);

template <size_t N>
constexpr KelctlCommandGroup KelctlGroup(const KelctlCommand (&rows)[N]) {
  return KelctlCommandGroup{rows, N};
}
