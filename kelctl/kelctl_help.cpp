#include "kelctl_help.h"

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

struct CommandHelp {
  const char* name;
  const char* synopsis;  // after the command's name
  const char* text;      // what it does, lines indented by two
};

const CommandHelp kCommandHelp[] = {
    {"run", "LINE...", "run a firmware command line (words are joined)\n"
                       "  and print the answer"},
    {"getoid", "G O [-i I]", "print object O of group G (element I); group\n"
                             "  0-127, object and element 0-255"},
    {"setoid", "G O [-i I] VALUE", "set object O of group G (element I) to VALUE"},
    {"settime", "[SECONDS OFFSET]", "set the card's clock (default: this host's time)"},
    {"hostinfo", "", "push host name, OS name and OS type to the card"},
    {"ip", "", "print the card's in-band IP address"},
    {"status", "", "name the card's state (kelctl(1) lists the\n"
                   "  states and their exit statuses)"},
    {"error", "CODE", "print the text of a status code"},
    {"put", "LOCAL REMOTE", "copy a local file to the card"},
    {"fetch", "REMOTE LOCAL",
     "copy a file from the card to LOCAL. From several\n"
     "  cards, LOCAL holds %h (the card's name) or is an\n"
     "  existing directory: LOCAL/HOST/NAME, NAME the\n"
     "  last component of REMOTE"},
    {"probe", "HOST", "print the session type the card at HOST offers"},
    {"trust", "[--yes [--replace]] HOST[:PORT]...",
     "show the certificates of cards' web servers\n"
     "  and pin them in the known-cards file (after a\n"
     "  yes, or at once with --yes; a different pin is\n"
     "  replaced only with --replace)"},
    {"config", "", "print the settings in force and where each\n"
                   "  came from"},
    {"help", "[COMMAND]", "show this text, or one command's usage"},
};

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
    "Options (before the command, or after it except with run; -- ends them):\n"
    "  -v           trace on\n"
    "  -q           no summary line after a put or a fetch\n"
    "  -T serial    talk to the card through the kelsvc service (the default)\n"
    "  -T tcp       talk to the card over the network\n"
    "  -T https     talk to the card's web server (XML over HTTPS; see trust)\n"
    "  -H HOSTS     the card's address or name, or a list of cards (below)\n"
    "               (with -T tcp; HOST[:PORT] with -T https)\n"
    "  -U USER      the card's login user (with -T tcp or -T https)\n"
    "  -f FILE      read the login password from the first line of FILE; without it\n"
    "               the password comes from KELCTL_PASSWORD, or is asked for on a\n"
    "               terminal. It is never taken from the command line.\n"
    "  -x HOSTS     leave these cards out of the list (same forms as -H)\n"
    "  -g GROUP     add the cards of GROUP from the configuration file\n"
    "  -C           with several cards, fold identical results into one block\n"
    "  --fanout N   with several cards, ask at most N (1-1024) at once (default 16)\n"
    "  --timeout S  end each card's call after S seconds: \"timed out after S s\",\n"
    "               exit status 1 (default 90 over the network; 0: no bound)\n"
    "  --json       one JSON object per card on standard output\n"
    "  -h, --help   show this text\n"
    "  --version    show the version\n"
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
  for (const CommandHelp& c : kCommandHelp) {
    std::string left = std::string(c.name) + (c.synopsis[0] != '\0' ? " " : "") + c.synopsis;
    std::string text = c.text;
    for (size_t at = text.find("\n  "); at != std::string::npos; at = text.find("\n  ", at + 1)) {
      text.insert(at + 1, 25, ' ');  // under the first line's text
    }
    // A synopsis too wide for its column puts the text on the next line.
    if (left.size() > 24) {
      printf("  %s\n%27s%s\n", left.c_str(), "", text.c_str());
    } else {
      printf("  %-24s %s\n", left.c_str(), text.c_str());
    }
  }
  fputs(kTail, stdout);
}

bool KelctlPrintCommandHelp(const char* command) {
  for (const CommandHelp& c : kCommandHelp) {
    if (strcmp(c.name, command) != 0) continue;
    printf("Usage: kelctl [OPTIONS] %s%s%s\n  %s\n", c.name, c.synopsis[0] != '\0' ? " " : "",
           c.synopsis, c.text);
    return true;
  }
  return false;
}
