// The command table: the groups in the order the usage text shows them.
#include <string.h>

#include "kelctl_command.h"

// Builds the list anew on each call, each group's rows in their table order after the previous
// group's; this array's order is the usage text's order.
std::vector<const KelctlCommand*> KelctlCommands() {
  const KelctlCommandGroup* groups[] = {&kKelctlObjectCommands, &kKelctlCardCommands,
                                        &kKelctlFileCommands, &kKelctlBatchCommands,
                                        &kKelctlNetworkCommands,
                                        &kKelctlOwnCommands};
  std::vector<const KelctlCommand*> all;
  for (const KelctlCommandGroup* group : groups) {
    for (size_t i = 0; i < group->count; ++i) all.push_back(&group->rows[i]);
  }
  return all;
}

// A linear scan over that list; if a name were in two rows, the first in order would win.
const KelctlCommand* KelctlFindCommand(const char* name) {
  for (const KelctlCommand* command : KelctlCommands()) {
    if (strcmp(command->name, name) == 0) return command;
  }
  return nullptr;
}
