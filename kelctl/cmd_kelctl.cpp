// kelctl's own commands, which ask no card: a status code's text, the
// settings in force, and help.
#include <limits.h>

#include <string>

#include "kelctl_command.h"
#include "kelctl_config.h"
#include "kelctl_exit.h"
#include "kelctl_help.h"
#include "kelctl_number.h"
#include "kelctl_report.h"

namespace {

int Error(const KelctlCall& call) {
  long long code = 0;
  // Codes are 32-bit patterns: 0xFFFFFFFF and -1 name the same code.
  if (call.argc != 1 || !KelctlParseLong(call.argv[0], INT_MIN, UINT_MAX, &code)) {
    return KelctlUsageError("usage: error CODE");
  }
  KelctlPrintf("0x%x: %s\n", (unsigned)code, KelctlErrorText(call.vi, (int)(unsigned)code).c_str());
  return KELCTL_EXIT_OK;
}

int Config(const KelctlCall& call) {
  if (call.argc != 0) return KelctlUsageError("config takes no arguments");
  KelctlPrintConfig(*call.config);
  return KELCTL_EXIT_OK;
}

// For a script (the bash completion): the commands' names, one a line.
const char kListCommands[] = "--commands";

int Help(const KelctlCall& call) {
  if (call.argc == 0) {
    KelctlPrintUsage();
    return KELCTL_EXIT_OK;
  }
  if (call.argc == 1 && std::string(call.argv[0]) == kListCommands) {
    KelctlPrintCommandNames();
    return KELCTL_EXIT_OK;
  }
  if (call.argc == 1 && KelctlPrintCommandHelp(call.argv[0])) return KELCTL_EXIT_OK;
  return KelctlUsageError("usage: help [COMMAND]");
}

const KelctlCommand kRows[] = {
    {"error", "CODE", "print the text of a status code", KELCTL_NEEDS_LIBRARY, Error, nullptr,
     nullptr},
    {"config", "",
     "print the settings in force and where each\n"
     "  came from",
     KELCTL_NEEDS_NOTHING, Config, nullptr, nullptr},
    {"help", "[COMMAND]", "show this text, or one command's usage",
     KELCTL_BEFORE_CONFIG | KELCTL_OWN_WORDS, Help, nullptr, nullptr},
};

}  // namespace

const KelctlCommandGroup kKelctlOwnCommands = KelctlGroup(kRows);
