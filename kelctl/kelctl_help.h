// kelctl's help: the whole usage text, and each command's own usage for
// `kelctl help COMMAND` and `kelctl COMMAND --help`.
#pragma once

// Prints the whole usage text on standard output.
void KelctlPrintUsage();

// Prints `command`'s usage on standard output; false when there is no such command.
bool KelctlPrintCommandHelp(const char* command);

// Prints the commands' names, one a line (`kelctl help --commands`, for the
// bash completion).
void KelctlPrintCommandNames();
