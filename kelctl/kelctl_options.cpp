/*
 * Holds kelctl's single option table. Each row gives a switch and its alias, the value's name, the
 * configuration key and its KelctlConfig member, the bounds, fallback, flags, help and refusal
 * texts, and a take callback that stores the value into KelctlOptions. Command-line parsing,
 * configuration merging, checking configuration values and the usage listing all walk this one
 * table. KelctlTakeOption records in o->given which keyed options the command line set.
 * KelctlApplyConfig then lets those win over the file's, applies the file's other settings, and
 * finally applies the network-only defaults.
 */
#include "kelctl_options.h"

#include <stdio.h>
#include <string.h>

#include <utility>

#include "kelctl_number.h"
#include "kelctl_transport.h"

namespace {

const char kCommandLine[] = "command line";

// A value that the row's bounds hold.
bool Number(const KelctlOption& row, const char* text, int* value) {
  // This fails, leaving *value unchanged, outside the row's min and max. Every row that uses it
  // has bounds within int, so the cast keeps the number.
  long long n = 0;
  if (!KelctlParseLong(text, row.min, row.max, &n)) return false;
  *value = (int)n;
  return true;
}

// Always succeeds, so any string is accepted for a text option, including an empty one from the
// command line.
bool Text(std::string* field, const char* value) {
  *field = value;
  return true;
}

// Row order matters: KelctlApplyConfig walks the rows top to bottom, so -T comes before the login
// rows (-U, -f) that depend on the transport. A row with max above 0 is numeric. Each flag's
// lambda returns true because it assigns true or a nonzero family.
const std::vector<KelctlOption> kRows = {
    {"-v", nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, 0, "trace on", nullptr,
     [](const KelctlOption&, KelctlOptions* o, const char*) { return o->output.verbose = true; }},
    {"-q", nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, 0,
     "no summary line after a put or a fetch", nullptr,
     [](const KelctlOption&, KelctlOptions* o, const char*) { return o->output.quiet = true; }},
    {"-4", nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, 0,
     "connect to the cards' IPv4 addresses only", nullptr,
     [](const KelctlOption&, KelctlOptions* o, const char*) { return (o->family = 4) != 0; }},
    {"-6", nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, 0,
     "connect to the cards' IPv6 addresses only", nullptr,
     [](const KelctlOption&, KelctlOptions* o, const char*) { return (o->family = 6) != 0; }},
    {"-T", nullptr, "TRANSPORT", "transport", &KelctlConfig::transport, 0, 0, "serial", 0,
     nullptr,  // its lines are the transports' own (kelctl_transport.h)
     "unknown transport {value} (serial, tcp or https)",
     [](const KelctlOption&, KelctlOptions* o, const char* v) {
       // The transport parser decides which names are accepted. A false return makes the caller
       // report the refusal text with the argument put in {value}.
       return KelctlParseTransport(v, &o->session.transport);
     }},
    {"-H", nullptr, "HOSTS", nullptr, nullptr, 0, 0, nullptr, 0,
     "the card's address or name, or a list of cards (below)\n"
     "(with -T tcp; HOST[:PORT] with -T https; an IPv6 address\n"
     "bare, as 2001:db8::5 or fe80::1%eth0, or as [2001:db8::5]:8443)",
     nullptr,
     [](const KelctlOption&, KelctlOptions* o, const char* v) { return Text(&o->session.host, v); }},
    {"-U", nullptr, "USER", "user", &KelctlConfig::user, 0, 0, "(none)", KELCTL_OPTION_LOGIN,
     "the card's login user (with -T tcp or -T https)", nullptr,
     [](const KelctlOption&, KelctlOptions* o, const char* v) { return Text(&o->session.user, v); }},
    {"-f", nullptr, "FILE", "password_file", &KelctlConfig::passwordFile, 0, 0,
     "(none: KELCTL_PASSWORD or a prompt)", KELCTL_OPTION_LOGIN | KELCTL_OPTION_SECRET,
     "read the login password from the first line of FILE; without it\n"
     "the password comes from KELCTL_PASSWORD, or is asked for on a\n"
     "terminal. It is never taken from the command line.",
     nullptr,
     [](const KelctlOption&, KelctlOptions* o, const char* v) {
       return Text(&o->session.passwordFile, v);
     }},
    {"-x", nullptr, "HOSTS", nullptr, nullptr, 0, 0, nullptr, 0,
     "leave these cards out of the list (same forms as -H)", nullptr,
     [](const KelctlOption&, KelctlOptions* o, const char* v) {
       // -x and -g may be given more than once; each value is appended in order.
       o->exclude.push_back(v);
       return true;
     }},
    {"-g", nullptr, "GROUP", nullptr, nullptr, 0, 0, nullptr, 0,
     "add the cards of GROUP from the configuration file", nullptr,
     [](const KelctlOption&, KelctlOptions* o, const char* v) {
       o->groups.push_back(v);
       return true;
     }},
    {"-C", nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, 0,
     "with several cards, fold identical results into one block", nullptr,
     [](const KelctlOption&, KelctlOptions* o, const char*) { return o->output.fold = true; }},
    {"--fanout", nullptr, "N", "fanout", &KelctlConfig::fanout, 1, 1024, "16", 0,
     "with several cards, ask at most N ({min}-{max}) at once (default {default})",
     "--fanout needs a number from {min} to {max}",
     [](const KelctlOption& row, KelctlOptions* o, const char* v) {
       return Number(row, v, &o->fanout.fanout);
     }},
    // Seconds: poll's wait in milliseconds stays within an int. A card that
    // logs in and then stays silent would hold a fleet run for the
    // library's three tries of a minute each: over the network a card's
    // call is bounded unless the user says otherwise.
    {"--timeout", nullptr, "S", "timeout", &KelctlConfig::timeout, 0, 1000000, "90",
     KELCTL_OPTION_NETWORK_DEFAULT,
     "end each card's call after S seconds: \"timed out after S s\",\n"
     "exit status 1 (default {default} over the network; 0: no bound)",
     "--timeout needs a number of seconds from {min} to {max}",
     [](const KelctlOption& row, KelctlOptions* o, const char* v) {
       return Number(row, v, &o->fanout.timeoutSeconds);
     }},
    {"--retries", nullptr, "N", nullptr, nullptr, 0, 10, "0", 0,
     "try a card that failed for a passing reason (no connection,\n"
     "no answer) up to N ({min}-{max}) times more, within --timeout;\n"
     "a command that changes the card only when it was never sent",
     "--retries needs a number from {min} to {max}",
     [](const KelctlOption& row, KelctlOptions* o, const char* v) {
       return Number(row, v, &o->fanout.retries);
     }},
    {"--keep-going", nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, 0,
     "with batch, run a card's later requests after one failed", nullptr,
     [](const KelctlOption&, KelctlOptions* o, const char*) { return o->output.keepGoing = true; }},
    {"--json", nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, 0,
     "one JSON object per card on standard output", nullptr,
     [](const KelctlOption&, KelctlOptions* o, const char*) { return o->output.json = true; }},
    {"-h", "--help", nullptr, nullptr, nullptr, 0, 0, nullptr, 0, "show this text", nullptr,
     [](const KelctlOption&, KelctlOptions* o, const char*) { return o->help = true; }},
    {"--version", nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, 0, "show the version",
     nullptr,
     [](const KelctlOption&, KelctlOptions* o, const char*) { return o->version = true; }},
};

// Matches the argument exactly against name or alias. There are no prefixes or --opt=value forms,
// so "--fanout=4" finds no row.
const KelctlOption* Find(const char* name) {
  for (const KelctlOption& row : kRows) {
    if (strcmp(row.name, name) == 0 || (row.alias != nullptr && strcmp(row.alias, name) == 0)) {
      return &row;
    }
  }
  return nullptr;
}

// The row's text with its fields filled in.
std::string Fill(const KelctlOption& row, const char* text, const char* value = "") {
  // Every placeholder is replaced wherever it occurs. For --fanout, "({min}-{max})" becomes
  // "(1-1024)".
  std::string out = text;
  const std::pair<const char*, std::string> fields[] = {
      {"{min}", std::to_string(row.min)},
      {"{max}", std::to_string(row.max)},
      {"{default}", row.fallback != nullptr ? row.fallback : ""},
      {"{value}", value}};
  for (const auto& field : fields) {
    for (size_t at; (at = out.find(field.first)) != std::string::npos;) {
      out.replace(at, strlen(field.first), field.second);
    }
  }
  return out;
}

// Why the row's value (null: missing) is refused.
std::string Refusal(const KelctlOption& row, const char* value) {
  // A number's message says what it takes, given or not.
  if (row.refused != nullptr && (value != nullptr || row.max > 0)) {
    // Numeric rows use their refusal even with no value, so a missing --fanout argument gives
    // "--fanout needs a number from 1 to 1024". A -T with no value has max 0 and falls to the
    // generic message.
    return Fill(row, row.refused, value);
  }
  return std::string("option ") + row.name + " needs a value";
}

// Lines of the usage text: the first beside `left`, the rest under it.
void PrintLines(const std::string& left, const std::string& text) {
  // Splits the text at its newlines. The first piece sits beside left in a 12-wide column and
  // later pieces go under it. Text with no newline prints once, because find returns npos and ends
  // the loop.
  for (size_t at = 0, end = 0; end != std::string::npos; at = end + 1) {
    end = text.find('\n', at);
    printf("  %-12s %s\n", at == 0 ? left.c_str() : "", text.substr(at, end - at).c_str());
  }
}

}  // namespace

// Applies each numeric row's fallback up front: fanout becomes 16 and retries 0. The 90 for
// --timeout is skipped because its flag defers it to KelctlApplyConfig.
KelctlOptions::KelctlOptions() {
  for (const KelctlOption& row : kRows) {
    if (row.max > 0 && row.fallback != nullptr && !(row.flags & KELCTL_OPTION_NETWORK_DEFAULT)) {
      long long n = 0;
      if (KelctlParseLong(row.fallback, row.min, row.max, &n)) row.take(row, this, row.fallback);
    }
  }
}

// Returns 0 when argv[*i] is not an option, leaving *i unchanged. Returns 1 after taking it, with
// *i on its value if it has one. Returns -1 after reporting a usage error.
int KelctlTakeOption(int argc, char** argv, int* i, KelctlOptions* o) {
  const KelctlOption* row = Find(argv[*i]);
  if (row == nullptr) return 0;
  const char* value = nullptr;
  if (row->value != nullptr) {
    if (*i + 1 >= argc) {
      KelctlUsageError(Refusal(*row, nullptr));
      return -1;
    }
    // The next argument is always taken as the value, even when it starts with a dash, so "-H -v"
    // makes -v the host.
    value = argv[++*i];
  }
  if (!row->take(*row, o, value)) {
    KelctlUsageError(Refusal(*row, value));
    return -1;
  }
  // Only keyed rows are recorded, with the command line as origin, so KelctlApplyConfig can tell
  // them from the file's settings. Every keyed row takes a value, so value is non-null here.
  if (row->key != nullptr) o->given.*row->setting = KelctlSetting{value, kCommandLine};
  return 1;
}

bool KelctlJsonWanted(int argc, char** argv) {
  // Scans only the raw arguments for --json, stopping at the first "--" as the option parsing
  // does.
  for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    if (strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

bool KelctlApplyConfig(KelctlOptions* o, KelctlConfig* config) {
  std::string why;
  // A file that fails to load stops the run before any row is applied.
  if (!KelctlLoadConfig(config, &why)) {
    KelctlUsageError(why);
    return false;
  }
  // The rows go in order: the transport is known before the login's rows.
  for (const KelctlOption& row : kRows) {
    if (row.key == nullptr) continue;
    KelctlSetting& setting = config->*row.setting;
    const KelctlSetting& given = o->given.*row.setting;
    if (!given.origin.empty()) {
      setting = given;  // the command line's stays, and config says so
      continue;
    }
    if (setting.value.empty()) continue;
    // Login rows from the file are skipped unless the transport, already settled by the -T row
    // above them, goes over the network.
    if ((row.flags & KELCTL_OPTION_LOGIN) && !KelctlOverNetwork(o->session.transport)) continue;
    // A secret named in a file others may edit or read is not used.
    if ((row.flags & KELCTL_OPTION_SECRET) && !KelctlPrivateFile(setting.value, &why)) {
      // Returning here stops the loop, so none of the later rows from the file are applied.
      KelctlUsageError(why + " (named at " + setting.origin + ")");
      return false;
    }
    row.take(row, o, setting.value.c_str());  // checked when the file was read
  }
  // This second pass must follow the first, which copied the command line's settings into config.
  // A network-default row takes its fallback only when neither source set it and the transport is
  // networked. For example, -T tcp with no --timeout gives 90 s, while -T serial leaves the value
  // as constructed.
  for (const KelctlOption& row : kRows) {
    bool unset = row.key == nullptr || (config->*row.setting).value.empty();
    if ((row.flags & KELCTL_OPTION_NETWORK_DEFAULT) && unset &&
        KelctlOverNetwork(o->session.transport)) {
      row.take(row, o, row.fallback);
    }
  }
  return true;
}

// Finds a row by its configuration key; rows without a key never match.
const KelctlOption* KelctlConfigOption(const std::string& key) {
  for (const KelctlOption& row : kRows) {
    if (row.key != nullptr && key == row.key) return &row;
  }
  return nullptr;
}

bool KelctlValidConfigValue(const KelctlOption& row, const std::string& value) {
  KelctlOptions scratch;
  // The value is tried on a fresh KelctlOptions, so the real options stay untouched. An empty
  // value is refused first, because Text would accept it.
  return !value.empty() && row.take(row, &scratch, value.c_str());
}

std::string KelctlConfigKeys() {
  // Lists the keys in table order, e.g. "transport, user, password_file, fanout, timeout".
  std::string keys;
  for (const KelctlOption& row : kRows) {
    if (row.key != nullptr) keys += std::string(keys.empty() ? "" : ", ") + row.key;
  }
  return keys;
}

const std::vector<KelctlOption>& KelctlOptionRows() { return kRows; }

void KelctlPrintOptions() {
  for (const KelctlOption& row : kRows) {
    // -T is the row with no help text, so it gets one line per entry of kKelctlTransports.
    if (row.help == nullptr) {  // one line per choice
      for (const KelctlTransportRow& t : kKelctlTransports) {
        PrintLines(std::string(row.name) + " " + t.name, t.help);
      }
      continue;
    }
    // The left column reads like "-h, --help" or "--fanout N".
    std::string left = std::string(row.name) + (row.alias ? std::string(", ") + row.alias : "") +
                       (row.value ? std::string(" ") + row.value : "");
    PrintLines(left, Fill(row, row.help));
  }
}
