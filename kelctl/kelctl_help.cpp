/*
 * Builds kelctl's usage text from four parts: a fixed head, one aligned entry per command from the
 * command table, the option lines from the options module, and a fixed tail about card lists,
 * configuration and exit status. The help for one command and the bare list of command names come
 * from the same command table.
 */
#include "kelctl_help.h"

#include <stdio.h>

#include <string>

#include "kelctl_command.h"
#include "kelctl_options.h"

namespace {

const char kHead[] =
    "Usage: kelctl [OPTIONS] COMMAND [ARGS] [OPTIONS]\n"
    "Talks to the KEL controller through the running kelsvc service, or over\n"
    "the network (SPCMP over TCP after a CHAP login; files by FTP) with -T tcp,\n"
    "or to the card's web server (XML over HTTPS; files as posted TFTP packets)\n"
    "with -T https.\n"
    "\n"
    "Commands:\n";

const char kTail[] =
    "\n"
    "Options (before the command, or after it except with run; -- ends them):\n";

// After the options' lines (kelctl_options.cpp).
const char kLists[] =
    "\n"
    "Lists of cards (-H, -x, and groups):\n"
    "  a,b,c                names separated by commas\n"
    "  card[1,3,5]          a bracket holds numbers and ranges: card1 card3 card5\n"
    "  card[01-03,10-12]    zeros kept per element: card01 ... card03 card10 ...\n"
    "  rack[1-2]-card[1-4]  several brackets multiply\n"
    "  @FILE                the names in FILE, one list a line, # comments\n"
    "  A name given twice is asked once; at most 65536 names.\n"
    "\n"
    "Configuration: /etc/kelctl.conf, then $XDG_CONFIG_HOME/kelctl/config\n"
    "(~/.config/kelctl/config), then the command line; see kelctl config.\n"
    "\n"
    "Exit status: 0 success, 1 library failure, 2 the card answered with an error,\n"
    "64 usage error (nothing sent). With several cards, the worst of theirs.\n"
    "status has one exit status per state (3 to 8, see kelctl(1)).\n";

}  // namespace

void KelctlPrintUsage() {
  fputs(kHead, stdout);
  for (const KelctlCommand* c : KelctlCommands()) {
    // The space goes between name and synopsis only when the synopsis is non-empty, so a command
    // without arguments gets no trailing blank.
    std::string left = std::string(c->name) + (c->synopsis[0] != '\0' ? " " : "") + c->synopsis;
    std::string text = c->help;
    for (size_t at = text.find("\n  "); at != std::string::npos; at = text.find("\n  ", at + 1)) {
      // Each continuation line of a command's help starts with two spaces. The 25 extra spaces
      // bring it to column 27 (2 of indent, 24 of synopsis column, 1 space), where the first
      // line's text begins.
      text.insert(at + 1, 25, ' ');  // under the first line's text
    }
    // A synopsis too wide for its column puts the text on the next line.
    if (left.size() > 24) {
      // When the synopsis is too wide, %27s with an empty string pads the text's own line to that
      // same column 27.
      printf("  %s\n%27s%s\n", left.c_str(), "", text.c_str());
    } else {
      printf("  %-24s %s\n", left.c_str(), text.c_str());
    }
  }
  fputs(kTail, stdout);
  KelctlPrintOptions();
  fputs(kLists, stdout);
}

bool KelctlPrintCommandHelp(const char* command) {
  const KelctlCommand* c = KelctlFindCommand(command);
  if (c == nullptr) return false;
  printf("Usage: kelctl [OPTIONS] %s%s%s\n  %s\n", c->name, c->synopsis[0] != '\0' ? " " : "",
         c->synopsis, c->help);
  return true;
}

void KelctlPrintCommandNames() {
  for (const KelctlCommand* c : KelctlCommands()) printf("%s\n", c->name);
}
