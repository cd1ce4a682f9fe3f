// kelctl: the controller from the command line, through the library's
// interface table the way any outside program would use it.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "kel_version.h"
#include "kelctl_config.h"
#include "kelctl_deadline.h"
#include "kelctl_fanout.h"
#include "kelctl_fetch_target.h"
#include "kelctl_help.h"
#include "kelctl_hostlist.h"
#include "kelctl_progress.h"
#include "kelctl_report.h"
#include "kelctl_session.h"
#include "kelctl_status.h"
#include "kelctl_transfer.h"
#include "kelctl_trust.h"
#include "vidoze.h"

namespace {

const int kExitOk = 0;
const int kExitLibrary = 1;
const int kExitCard = 2;
const int kExitUsage = 64;

const int kNtvType = VIDOZE_NTVTYPE_HOST;
const int kAnswerSize = 16384;  // the largest answer the service relays
const int kMaxFanout = 1024;
const int kMaxTimeout = 1000000;  // seconds; poll's wait in ms stays within an int
// A card that logs in and then stays silent would hold a fleet run for the
// library's three tries of a minute each; over the network a card's call is
// bounded unless the user says otherwise (--timeout 0: no bound).
const int kNetworkTimeout = 90;
const int kMaxGroup = 127;
const int kMaxByte = 255;

int UsageError(const std::string& what) {
  return KelctlUsageError(what);
}

// The card's status byte is 1 to 255; every other non-zero code is the
// library's (0x200 and up) or the host's (negative).
bool IsCardStatus(int code) { return code > 0 && code <= 0xFF; }

// For the functions that return the library's status or else the card's.
int Report(const vidozeInterface* vi, int result) {
  if (result == 0) {
    return kExitOk;
  }
  KelctlPrintError(vi, result);
  return IsCardStatus(result) ? kExitCard : kExitLibrary;
}

// For requests that return the library's status and hand the card's back
// through their status argument.
int Report(const vidozeInterface* vi, int result, int status) {
  if (result != 0) {
    // Over HTTPS a refusal without output text comes back as the result.
    return Report(vi, result);
  }
  if (status != 0) {
    KelctlPrintError(vi, status);
    return kExitCard;
  }
  return kExitOk;
}

// Prints an answer the library copied into a buffer that was all zeros
// before: the data ends at its first zero byte or at the buffer's end, so
// nothing past the bytes received is ever read.
void PrintAnswer(const char* buffer, size_t size) {
  size_t length = strnlen(buffer, size);
  if (length == 0) {
    return;
  }
  KelctlWrite(buffer, length);
  if (buffer[length - 1] != '\n') {
    KelctlWrite("\n", 1);
  }
}

// A number as people write it: decimal, or hexadecimal after 0x. A leading
// zero is just a zero (010 is ten), never octal.
bool ParseLong(const char* text, long long min, long long max, long long* value) {
  const char* digits = text;
  bool negative = *digits == '-';
  if (negative) ++digits;
  int base = 10;
  if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits += 2;
  }
  if (!isxdigit((unsigned char)digits[0])) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long magnitude = strtoull(digits, &end, base);
  if (errno != 0 || *end != '\0' || magnitude > (unsigned long long)LLONG_MAX) return false;
  long long v = negative ? -(long long)magnitude : (long long)magnitude;
  if (v < min || v > max) return false;
  *value = v;
  return true;
}

bool ParseInt(const char* text, int* value) {
  long long v = 0;
  if (!ParseLong(text, INT_MIN, INT_MAX, &v)) {
    return false;
  }
  *value = (int)v;
  return true;
}

bool ParseUnsigned(const char* text, unsigned* value) {
  long long v = 0;
  if (text[0] == '-' || !ParseLong(text, 0, UINT_MAX, &v)) {
    return false;
  }
  *value = (unsigned)v;
  return true;
}

// A field the wire carries in one byte; the group's top bit is the read flag.
bool ParseByte(const char* text, int max, int* value) {
  long long v = 0;
  if (!ParseLong(text, 0, max, &v)) {
    return false;
  }
  *value = (int)v;
  return true;
}

// An object reference: G O [-i I], then `wantValue` more words.
struct ObjectArgs {
  int group = 0;
  int object = 0;
  int index = 0;
  char* value = nullptr;
};

bool ParseObjectArgs(int argc, char** argv, bool wantValue, ObjectArgs* out) {
  char* words[3] = {nullptr, nullptr, nullptr};
  int count = 0;
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "-i") == 0) {
      if (i + 1 >= argc || !ParseByte(argv[i + 1], kMaxByte, &out->index)) {
        return false;
      }
      ++i;
    } else if (count < 3) {
      words[count++] = argv[i];
    } else {
      return false;
    }
  }
  if (count != (wantValue ? 3 : 2)) {
    return false;
  }
  out->value = words[2];
  return ParseByte(words[0], kMaxGroup, &out->group) &&
         ParseByte(words[1], kMaxByte, &out->object);
}

// A zeroed answer buffer; PrintAnswer relies on the zeros.
struct Answer {
  Answer() = default;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() { free(data); }
  char* data = (char*)calloc(kAnswerSize, 1);
};

// The words of the line are joined with spaces, as ssh joins its command.
int CmdRun(const vidozeInterface* vi, int argc, char** argv) {
  if (argc < 1) {
    return UsageError("run needs a command line");
  }
  std::string line = argv[0];
  for (int i = 1; i < argc; ++i) {
    line += std::string(" ") + argv[i];
  }
  Answer answer;
  if (answer.data == nullptr) {
    return Report(vi, VIDOZE_ERR_NO_MEMORY);
  }
  int status = 0;
  int result = vi->spcmpObjectName(kNtvType, &line[0], answer.data, kAnswerSize, &status);
  if (result == 0) {
    PrintAnswer(answer.data, kAnswerSize);
  }
  return Report(vi, result, status);
}

int CmdGetoid(const vidozeInterface* vi, int argc, char** argv) {
  ObjectArgs args;
  if (!ParseObjectArgs(argc, argv, false, &args)) {
    return UsageError("usage: getoid GROUP OBJECT [-i INDEX] (group 0-127, object and index 0-255)");
  }
  Answer answer;
  if (answer.data == nullptr) {
    return Report(vi, VIDOZE_ERR_NO_MEMORY);
  }
  int status = 0;
  int result = vi->spcmpObjectIdGet(kNtvType, args.group, args.object, args.index, answer.data,
                                    kAnswerSize, &status);
  if (result == 0 && status == 0) {
    PrintAnswer(answer.data, kAnswerSize);
  }
  return Report(vi, result, status);
}

int CmdSetoid(const vidozeInterface* vi, int argc, char** argv) {
  ObjectArgs args;
  if (!ParseObjectArgs(argc, argv, true, &args)) {
    return UsageError(
        "usage: setoid GROUP OBJECT [-i INDEX] VALUE (group 0-127, object and index 0-255)");
  }
  int status = 0;
  int result =
      vi->spcmpObjectIdSet(kNtvType, args.group, args.object, args.index, args.value, &status);
  return Report(vi, result, status);
}

int CmdSettime(const vidozeInterface* vi, int argc, char** argv) {
  unsigned seconds = 0;
  int offset = 0;
  if (argc == 2) {
    if (!ParseUnsigned(argv[0], &seconds) || !ParseInt(argv[1], &offset)) {
      return UsageError("usage: settime [SECONDS OFFSET]");
    }
  } else if (argc == 0) {
    int result = vi->zovaGetOsTime(&seconds, &offset);
    if (result != 0) {
      return Report(vi, result);
    }
  } else {
    return UsageError("usage: settime [SECONDS OFFSET]");
  }
  int result = vi->zovaSetTimeOnKel(kNtvType, seconds, offset);
  if (result == 0) {
    KelctlPrintf("clock set to %u, offset %d\n", seconds, offset);
  }
  return Report(vi, result);
}

int CmdHostinfo(const vidozeInterface* vi, int argc, char**) {
  if (argc != 0) {
    return UsageError("hostinfo takes no arguments");
  }
  char hostName[VIDOZE_HOST_TEXT_SIZE] = {0};
  char osName[VIDOZE_HOST_TEXT_SIZE] = {0};
  int osType = 0;
  if (vi->zovaGetOsHostname(hostName) != 0) {
    fprintf(stderr, "kelctl: cannot read this host's name\n");
    return kExitLibrary;
  }
  int result = vi->zovaGetOsName(osName);
  if (result == 0) {
    result = vi->zovaGetOsType(&osType);
  }
  if (result != 0) {
    return Report(vi, result);
  }
  result = vi->zovaSetHostnameOnKel(kNtvType, hostName);
  if (result == 0) {
    result = vi->zovaSetOsNameOnKel(kNtvType, osName);
  }
  if (result == 0) {
    result = vi->zovaSetOsTypeOnKel(kNtvType, osType);
  }
  if (result != 0) {
    return Report(vi, result);
  }
  KelctlPrintf("hostname: %s\nosname: %s\nostype: 0x%x\n", hostName, osName, (unsigned)osType);
  return kExitOk;
}

int CmdIp(const vidozeInterface* vi, int argc, char**) {
  if (argc != 0) {
    return UsageError("ip takes no arguments");
  }
  char address[VIDOZE_ADDRESS_SIZE] = {0};
  int result = vi->zovaGetInBandIpAddress(kNtvType, address);
  if (result == 0) {
    PrintAnswer(address, sizeof(address));
  }
  return Report(vi, result);
}

int CmdError(const vidozeInterface* vi, int argc, char** argv) {
  long long code = 0;
  // Codes are 32-bit patterns: 0xFFFFFFFF and -1 name the same code.
  if (argc != 1 || !ParseLong(argv[0], INT_MIN, UINT_MAX, &code)) {
    return UsageError("usage: error CODE");
  }
  KelctlPrintf("0x%x: %s\n", (unsigned)code, KelctlErrorText(vi, (int)(unsigned)code).c_str());
  return kExitOk;
}

struct Command {
  const char* name;
  int (*run)(const vidozeInterface* vi, int argc, char** argv);
  bool needsInit;
};

const Command kCommands[] = {
    {"run", CmdRun, true},           {"getoid", CmdGetoid, true},
    {"setoid", CmdSetoid, true},     {"settime", CmdSettime, true},
    {"hostinfo", CmdHostinfo, true}, {"ip", CmdIp, true},
    {"status", KelctlStatus, true},     {"error", CmdError, false},
    {"put", KelctlPut, true},        {"fetch", KelctlFetch, true},
    {"probe", KelctlProbe, false},   {"trust", KelctlTrust, false},
};

// Commands of kelctl itself rather than of a card.
const char kHelpCommand[] = "help";
const char kConfigCommand[] = "config";
const char kCommandLine[] = "command line";

const Command* FindCommand(const char* name) {
  for (const Command& c : kCommands) {
    if (strcmp(c.name, name) == 0) {
      return &c;
    }
  }
  return nullptr;
}

int RunCommand(const vidozeInterface* vi, const KelctlSession& session, const Command* command,
               int argc, char** argv) {
  bool status = command->run == KelctlStatus;
  if (status) {
    // A usage error is one before any state is looked at.
    int rc = KelctlCheckTransportOptions(session);
    if (rc != kExitOk) return rc;
    rc = KelctlStatusBeforeInit(session, argc);
    if (rc >= 0) {
      return rc;
    }
  }
  if (command->needsInit) {
    // The session goes in before vidozeInit, which then starts its transport.
    int rc = KelctlOpenSession(vi, session);
    if (rc != kExitOk) {
      return rc;
    }
    int result = vi->vidozeInit();
    if (result != 0) {
      return status ? KelctlStatusFromFailure(vi, result) : Report(vi, result);
    }
  }
  int rc = 0;
  {
    // put and fetch show their own progress.
    bool transfer = command->run == KelctlPut || command->run == KelctlFetch;
    ProgressLine waiting(command->name, -1, nullptr, !transfer && command->needsInit);
    rc = command->run(vi, argc, argv);
  }
  if (command->needsInit) {
    vi->vidozeUninit();
  }
  return rc;
}

// The name a run's results are attributed to.
std::string CardName(const KelctlSession& session) {
  return session.host.empty() ? "local" : session.host;
}

// Everything besides the command that the command line and the
// configuration decide.
struct Options {
  bool verbose = false;
  bool help = false;
  bool version = false;
  KelctlSession session;
  KelctlFanOutOptions fanout;
  std::vector<std::string> exclude;  // -x lists
  std::vector<std::string> groups;   // -g names
  KelctlConfig given;                // the settings the command line gave
};

// Takes the value of an option that needs one, moving *i past it.
bool OptionValue(int argc, char** argv, int* i, std::string* value) {
  if (*i + 1 >= argc) {
    UsageError(std::string("option ") + argv[*i] + " needs a value");
    return false;
  }
  *value = argv[++*i];
  return true;
}

// Takes the number from min to max that follows the option at argv[*i],
// moving *i past it and noting it as given on the command line.
bool NumberValue(int argc, char** argv, int* i, int min, int max, const char* usage, int* value,
                 KelctlSetting* given) {
  long long n = 0;
  if (*i + 1 >= argc || !ParseLong(argv[*i + 1], min, max, &n)) {
    UsageError(usage);
    return false;
  }
  *value = (int)n;
  *given = KelctlSetting{argv[++*i], kCommandLine};
  return true;
}

// Takes the option at argv[*i] (and its value) when it is one of kelctl's
// own. 1 taken, 0 not one of them, -1 usage error (reported).
int TakeOption(int argc, char** argv, int* i, Options* o) {
  std::string option = argv[*i];
  int taken = KelctlSessionOption(argc, argv, i, &o->session);
  if (taken > 0) {
    KelctlSetting given{argv[*i], kCommandLine};
    if (option == "-T") o->given.transport = given;
    if (option == "-U") o->given.user = given;
    if (option == "-f") o->given.passwordFile = given;
  }
  if (taken != 0) return taken;
  std::string value;
  if (option == "-v") {
    o->verbose = true;
  } else if (option == "-q") {
    kelctlOutput.quiet = true;
  } else if (option == "--json") {
    kelctlOutput.json = true;
    o->fanout.json = true;
  } else if (option == "-C") {
    o->fanout.collapse = true;
  } else if (option == "--fanout") {
    if (!NumberValue(argc, argv, i, 1, kMaxFanout, "--fanout needs a number from 1 to 1024",
                     &o->fanout.fanout, &o->given.fanout)) {
      return -1;
    }
  } else if (option == "--timeout") {
    if (!NumberValue(argc, argv, i, 0, kMaxTimeout,
                     "--timeout needs a number of seconds from 0 (none) to 1000000",
                     &o->fanout.timeoutSeconds, &o->given.timeout)) {
      return -1;
    }
  } else if (option == "-x" || option == "-g") {
    if (!OptionValue(argc, argv, i, &value)) return -1;
    (option == "-x" ? o->exclude : o->groups).push_back(value);
  } else if (option == "--help" || option == "-h") {
    o->help = true;
  } else if (option == "--version") {
    o->version = true;
  } else {
    return 0;
  }
  return 1;
}

// --json anywhere before "--" makes even a usage error one JSON object.
bool JsonWanted(int argc, char** argv) {
  for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    if (strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

// The files' settings under the command line's: what the command line gave
// stays, the rest comes from the files (or keeps its default).
bool ApplyConfig(Options* o, KelctlConfig* config) {
  std::string why;
  if (!KelctlLoadConfig(config, &why)) {
    UsageError(why);
    return false;
  }
  KelctlSetting* settings[] = {&config->transport, &config->user, &config->passwordFile,
                               &config->fanout, &config->timeout};
  const KelctlSetting* given[] = {&o->given.transport, &o->given.user, &o->given.passwordFile,
                                  &o->given.fanout, &o->given.timeout};
  for (size_t k = 0; k < sizeof(settings) / sizeof(settings[0]); ++k) {
    if (!given[k]->origin.empty()) *settings[k] = *given[k];
  }
  KelctlSession& s = o->session;
  if (config->transport.origin != kCommandLine && !config->transport.value.empty()) {
    s.tcp = config->transport.value == "tcp";
    s.https = config->transport.value == "https";
  }
  // The login settings belong to the network transports only.
  bool network = s.tcp || s.https;
  if (network && config->user.origin != kCommandLine && !config->user.value.empty()) {
    s.user = config->user.value;
  }
  if (network && config->passwordFile.origin != kCommandLine &&
      !config->passwordFile.value.empty()) {
    // A secret named in a file others may edit or read is not used.
    if (!KelctlPrivateFile(config->passwordFile.value, &why)) {
      UsageError(why + " (named at " + config->passwordFile.origin + ")");
      return false;
    }
    s.passwordFile = config->passwordFile.value;
  }
  if (config->fanout.origin != kCommandLine && !config->fanout.value.empty()) {
    o->fanout.fanout = atoi(config->fanout.value.c_str());
  }
  if (config->timeout.origin != kCommandLine && !config->timeout.value.empty()) {
    o->fanout.timeoutSeconds = atoi(config->timeout.value.c_str());
  }
  if (config->timeout.value.empty() && network) o->fanout.timeoutSeconds = kNetworkTimeout;
  return true;
}

// The cards of -H, -g and -x, once each, in order of first appearance.
bool CardList(const Options& o, const KelctlConfig& config, std::vector<std::string>* hosts) {
  std::string why;
  for (const std::string& name : o.groups) {
    auto group = config.groups.find(name);
    if (group == config.groups.end()) {
      UsageError("no group " + name + " in the configuration (see kelctl config)");
      return false;
    }
    if (!KelctlExpandHosts(group->second.value, hosts, &why)) {
      UsageError("group " + name + ": " + why);
      return false;
    }
  }
  if (!o.session.host.empty() && !KelctlExpandHosts(o.session.host, hosts, &why)) {
    UsageError(why);
    return false;
  }
  for (const std::string& list : o.exclude) {
    if (!KelctlExcludeHosts(list, hosts, &why)) {
      UsageError(why);
      return false;
    }
  }
  if (hosts->size() > kKelctlMaxHosts) {
    UsageError("the card lists stand for more than " + std::to_string(kKelctlMaxHosts) +
               " names");
    return false;
  }
  if (hosts->empty()) {
    UsageError("no cards left in the list");
    return false;
  }
  return true;
}

// `help [COMMAND]`.
int Help(int argc, char** argv) {
  if (argc == 0) {
    KelctlPrintUsage();
    return kExitOk;
  }
  if (argc == 1 && KelctlPrintCommandHelp(argv[0])) return kExitOk;
  return UsageError(std::string("usage: help [COMMAND]"));
}

}  // namespace

int main(int argc, char** argv) {
  kelctlOutput.json = JsonWanted(argc, argv);
  Options o;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && strcmp(argv[i], "--") != 0; ++i) {
    int taken = TakeOption(argc, argv, &i, &o);
    if (taken < 0) return kExitUsage;
    if (taken == 0) return UsageError(std::string("unknown option ") + argv[i]);
  }
  if (i < argc && strcmp(argv[i], "--") == 0) ++i;
  if (o.version) {
    printf("kelctl %s (Build %s)\n", KEL_VERSION, KEL_BUILD);
    return kExitOk;
  }
  if (o.help) {
    KelctlPrintUsage();
    return kExitOk;
  }
  if (i >= argc) {
    return UsageError("no command given");
  }
  const char* name = argv[i];
  if (strcmp(name, kHelpCommand) == 0) return Help(argc - i - 1, argv + i + 1);
  const Command* command = FindCommand(name);
  if (command == nullptr && strcmp(name, kConfigCommand) != 0) {
    return UsageError(std::string("unknown command ") + name);
  }
  // kelctl's options may follow the command, except among run's words,
  // which are the card's; "--" ends them.
  std::vector<char*> args;
  bool optionsEnd = command != nullptr && command->run == CmdRun;
  for (int k = i + 1; k < argc; ++k) {
    bool first = k == i + 1;
    if ((first || !optionsEnd) && (strcmp(argv[k], "--help") == 0 || strcmp(argv[k], "-h") == 0)) {
      KelctlPrintCommandHelp(name);
      return kExitOk;
    }
    if (!optionsEnd && strcmp(argv[k], "--") == 0) {
      optionsEnd = true;
      continue;
    }
    if (!optionsEnd && argv[k][0] == '-') {
      int taken = TakeOption(argc, argv, &k, &o);
      if (taken < 0) return kExitUsage;
      if (taken > 0) continue;
    }
    args.push_back(argv[k]);
  }
  // Only a --json kelctl took as its option counts from here (not one
  // among run's words).
  kelctlOutput.json = o.fanout.json;
  KelctlConfig config;
  if (!ApplyConfig(&o, &config)) return kExitUsage;
  if (command == nullptr) {
    if (!args.empty()) return UsageError("config takes no arguments");
    KelctlPrintConfig(config);
    return kExitOk;
  }
  if (o.fanout.collapse && kelctlOutput.json) {
    return UsageError("-C folds text for people; --json gives one object per card: choose one");
  }
  const vidozeInterface* vi = vidozeGetInterface(VIDOZE_USER_SIGNATURE);
  if (vi == nullptr) {
    fprintf(stderr, "kelctl: the library refused its interface\n");
    return kExitLibrary;
  }
  if (o.verbose) {
    // Standard output carries the card's answers: the trace goes beside it.
    vi->vidozeEnableTracelogDebugMessages(2);
  }
  bool many = KelctlIsHostList(o.session.host) || !o.groups.empty() || !o.exclude.empty();
  std::vector<std::string> hosts;
  if (many) {
    if (!o.session.tcp && !o.session.https) {
      return UsageError("a list of cards (-H, -g) goes with -T tcp or -T https");
    }
    if (!command->needsInit) {
      return UsageError("a list of cards (-H, -g) goes with commands sent to the cards");
    }
    if (!CardList(o, config, &hosts)) return kExitUsage;
  }
  // Each card's file needs a name of its own before any card is asked.
  KelctlFetchPlan fetch;
  bool fetchMany = many && command->run == KelctlFetch;
  if (fetchMany) {
    std::string why;
    if (args.size() != 2) return UsageError("usage: fetch REMOTE LOCAL");
    if (!KelctlPlanFetch(args[0], args[1], hosts, &fetch, &why)) return UsageError(why);
  }
  std::string line = name;
  for (char* arg : args) line += std::string(" ") + arg;
  auto runOne = [&](const std::string& host) {
    KelctlSession one = o.session;
    one.host = host;
    std::vector<char*> own = args;
    std::string local, why;
    if (fetchMany) {
      if (!KelctlFetchPath(fetch, host, &local, &why)) {
        fprintf(stderr, "kelctl: %s\n", why.c_str());
        return kExitLibrary;
      }
      own[1] = &local[0];
    }
    auto start = std::chrono::steady_clock::now();
    int rc = RunCommand(vi, one, command, (int)own.size(), own.data());
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (kelctlOutput.json && rc != kExitUsage) {
      KelctlPrintJson(vi, CardName(one), line, rc, seconds);
    }
    return rc;
  };
  // A card cut off by --timeout still gets its JSON object.
  auto timedOutJson = [&](const std::string& host) {
    if (!kelctlOutput.json) return std::string();
    KelctlSession one = o.session;
    one.host = host;
    return KelctlJsonObject(vi, CardName(one), line, VIDOZE_ERR_TIMEOUT, "", kExitLibrary,
                            o.fanout.timeoutSeconds);
  };
  int rc = 0;
  if (many) {
    rc = KelctlReadPassword(&o.session);
    if (rc != kExitOk) {
      return rc;
    }
    if (o.fanout.timeoutSeconds > 0) o.fanout.timedOutOutput = timedOutJson;
    o.fanout.progress = !kelctlOutput.quiet;
    rc = KelctlFanOut(hosts, o.fanout, runOne);
  } else if (o.fanout.timeoutSeconds > 0) {
    // Asked for before the clock starts, not inside the bounded call.
    if (command->needsInit && (o.session.tcp || o.session.https)) {
      rc = KelctlReadPassword(&o.session);
      if (rc != kExitOk) return rc;
    }
    bool timedOut = false;
    rc = KelctlRunWithin(o.fanout.timeoutSeconds, [&] { return runOne(o.session.host); },
                         &timedOut);
    if (timedOut) fputs(timedOutJson(o.session.host).c_str(), stdout);
  } else {
    rc = runOne(o.session.host);
  }
  fflush(stdout);
  return rc;
}
