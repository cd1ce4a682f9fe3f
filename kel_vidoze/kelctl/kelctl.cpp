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
#include "kelctl_fanout.h"
#include "kelctl_progress.h"
#include "kelctl_report.h"
#include "kelctl_session.h"
#include "kelctl_status.h"
#include "kelctl_transfer.h"
#include "kelctl_trust.h"
#include "vidoze.h"

namespace {

// Exit statuses returned by main and the commands; the status command has its own range, described
// in the usage text.
const int kExitOk = 0;
const int kExitLibrary = 1;
const int kExitCard = 2;
const int kExitUsage = 64;

const int kNtvType = VIDOZE_NTVTYPE_HOST;
const int kAnswerSize = 16384;  // the largest answer the service relays
const int kMaxFanout = 1024;
const int kMaxGroup = 127;
const int kMaxByte = 255;

const char kUsage[] =
    "Usage: kelctl [-v] [-T serial|tcp|https] [-H HOST[:PORT] -U USER [-f FILE]] COMMAND [ARGS]\n"
    "Talks to the KEL controller through the running kelsvc service, or over\n"
    "the network (SPCMP over TCP after a CHAP login; files by FTP) with -T tcp,\n"
    "or to the card's web server (XML over HTTPS; files as posted TFTP packets)\n"
    "with -T https.\n"
    "\n"
    "Commands:\n"
    "  run LINE...                run a firmware command line (words are joined) and\n"
    "                             print the answer\n"
    "  getoid G O [-i I]          print object O of group G (element I)\n"
    "  setoid G O [-i I] VALUE    set object O of group G (element I) to VALUE\n"
    "  settime [SECONDS OFFSET]   set the card's clock (default: this host's time)\n"
    "  hostinfo                   push host name, OS name and OS type to the card\n"
    "  ip                         print the card's in-band IP address\n"
    "  status                     name the card's state (see kelctl(1) for the states\n"
    "                             and their exit statuses)\n"
    "  error CODE                 print the text of a status code\n"
    "  put LOCAL REMOTE           copy a local file to the card\n"
    "  fetch REMOTE LOCAL         copy a file from the card to LOCAL\n"
    "  probe HOST                 print the session type the card at HOST offers\n"
    "  trust [--yes] HOST[:PORT]... show the certificates of cards' web servers and pin\n"
    "                             it in the known-cards file (after a yes, or at once)\n"
    "\n"
    "Options:\n"
    "  -v         trace on\n"
    "  -T tcp     talk to the card over the network (default: -T serial, the service)\n"
    "  -T https   talk to the card's web server (XML over HTTPS; see trust)\n"
    "  -H HOST    the card's address (with -T tcp; HOST[:PORT] with -T https)\n"
    "  -U USER    the card's login user (with -T tcp or -T https)\n"
    "  -f FILE    read the login password from the first line of FILE; without it\n"
    "             the password comes from KELCTL_PASSWORD, or is asked for on a\n"
    "             terminal. It is never taken from the command line.\n"
    "  --help     show this text\n"
    "  --version  show the version\n"
    "\n"
    "Exit status: 0 success, 1 library failure, 2 the card answered with an error,\n"
    "64 usage error; status has one exit status per state (3 to 8, see kelctl(1)).\n";

// Prints the complaint and a hint to stderr and yields 64, so callers can return its value
// directly.
int UsageError(const char* what) {
  fprintf(stderr, "kelctl: %s\nTry 'kelctl --help'.\n", what);
  return kExitUsage;
}

// The card's status byte is 1 to 255; every other non-zero code is the
// library's (0x200 and up) or the host's (negative).
bool IsCardStatus(int code) { return code > 0 && code <= 0xFF; }

// For the functions that return the library's status or else the card's.
int Report(const vidozeInterface* vi, int result) {
  // Zero means success. Any other code is printed and then classed by range: 1 to 255 is the
  // card's error (exit 2), anything else is the library's (exit 1), e.g. 0x200 gives 1.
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
  // status is consulted only after a zero result; a nonzero status is always reported as a card
  // error.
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
  // A newline is added only when the answer lacks one, so later output starts on its own line.
  if (buffer[length - 1] != '\n') {
    KelctlWrite("\n", 1);
  }
}

// A number as people write it: decimal, or hexadecimal after 0x. A leading
// zero is just a zero (010 is ten), never octal.
bool ParseLong(const char* text, long long min, long long max, long long* value) {
  const char* digits = text;
  // Only a single leading minus is accepted; a plus sign or leading whitespace fails the digit
  // check below.
  bool negative = *digits == '-';
  if (negative) ++digits;
  int base = 10;
  if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits += 2;
  }
  // Requiring a digit here rejects an empty string, a lone "-", and "0x" with nothing after it, as
  // well as the signs and whitespace strtoull would otherwise skip.
  if (!isxdigit((unsigned char)digits[0])) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long magnitude = strtoull(digits, &end, base);
  // errno catches strtoull's own overflow, and magnitudes above LLONG_MAX are refused, so the
  // accepted range is plus or minus LLONG_MAX.
  if (errno != 0 || *end != '\0' || magnitude > (unsigned long long)LLONG_MAX) return false;
  long long v = negative ? -(long long)magnitude : (long long)magnitude;
  // Bounds are checked after the sign is applied, e.g. "-1" with min 0 fails here.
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
  // A leading minus is refused outright, so "-0" is rejected as well, although ParseLong would
  // accept it as 0.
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

// "-i INDEX" may appear anywhere among the words, and a repeated -i keeps the last index. A fourth
// plain word fails, as does any count other than two, or three when wantValue is set.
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
  // value stays null unless wantValue asked for a third word.
  out->value = words[2];
  return ParseByte(words[0], kMaxGroup, &out->group) &&
         ParseByte(words[1], kMaxByte, &out->object);
}

// A zeroed answer buffer; PrintAnswer relies on the zeros.
struct Answer {
  Answer() = default;
  // Copying is deleted so two Answers never free the same buffer.
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() { free(data); }
  // calloc zeroes the buffer. On allocation failure data is null, and each command reports
  // VIDOZE_ERR_NO_MEMORY before using it.
  char* data = (char*)calloc(kAnswerSize, 1);
};

// The words of the line are joined with spaces, as ssh joins its command.
int CmdRun(const vidozeInterface* vi, int argc, char** argv) {
  if (argc < 1) {
    return UsageError("run needs a command line");
  }
  // E.g. the words "show" and "ip" are sent as the single line "show ip".
  std::string line = argv[0];
  for (int i = 1; i < argc; ++i) {
    line += std::string(" ") + argv[i];
  }
  Answer answer;
  if (answer.data == nullptr) {
    return Report(vi, VIDOZE_ERR_NO_MEMORY);
  }
  int status = 0;
  // &line[0] hands the library the string's writable, zero-terminated characters.
  int result = vi->spcmpObjectName(kNtvType, &line[0], answer.data, kAnswerSize, &status);
  if (result == 0) {
    // The answer is printed whenever result is 0, even when status carries a card error; getoid
    // prints only when both are 0.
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
  // With two words, both are parsed; with none, this host's time and offset are read; any other
  // count is a usage error.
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
  // A failed host-name read exits 1 without looking up any status text.
  if (vi->zovaGetOsHostname(hostName) != 0) {
    fprintf(stderr, "kelctl: cannot read this host's name\n");
    return kExitLibrary;
  }
  // Each step runs only if the one before succeeded, so the code reported is the first failure's.
  int result = vi->zovaGetOsName(osName);
  if (result == 0) {
    result = vi->zovaGetOsType(&osType);
  }
  if (result != 0) {
    return Report(vi, result);
  }
  // Nothing is pushed to the card until all three values were read, and each push runs only after
  // the previous one succeeded.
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
    // address was zeroed, so PrintAnswer stops at the library's terminator or at the array's end.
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
  // E.g. -1 and 0xFFFFFFFF both print "0xffffffff: ..." and pass the same int bit pattern to the
  // lookup.
  KelctlPrintf("0x%x: %s\n", (unsigned)code, KelctlErrorText(vi, (int)(unsigned)code).c_str());
  return kExitOk;
}

// needsInit means the session is opened and the library initialised before the command runs and
// uninitialised after it.
struct Command {
  const char* name;
  int (*run)(const vidozeInterface* vi, int argc, char** argv);
  bool needsInit;
};

// Commands are looked up by exact name in table order; RunCommand also recognises status by its
// function pointer.
const Command kCommands[] = {
    {"run", CmdRun, true},           {"getoid", CmdGetoid, true},
    {"setoid", CmdSetoid, true},     {"settime", CmdSettime, true},
    {"hostinfo", CmdHostinfo, true}, {"ip", CmdIp, true},
    {"status", KelctlStatus, true},     {"error", CmdError, false},
    {"put", KelctlPut, true},        {"fetch", KelctlFetch, true},
    {"probe", KelctlProbe, false},   {"trust", KelctlTrust, false},
};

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
  // status first gets a chance to answer without initialising the library; a negative return means
  // carry on.
  bool status = command->run == KelctlStatus;
  if (status) {
    int rc = KelctlStatusBeforeInit(session, argc);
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
      // An init failure for status is turned into one of status's own exit codes instead of 1 or
      // 2.
      return status ? KelctlStatusFromFailure(vi, result) : Report(vi, result);
    }
  }
  int rc = 0;
  {
    // put and fetch show their own progress.
    bool transfer = command->run == KelctlPut || command->run == KelctlFetch;
    // The progress line lives only for the command's run. Its last argument is true only for card
    // commands other than put and fetch.
    ProgressLine waiting(command->name, -1, nullptr, !transfer && command->needsInit);
    rc = command->run(vi, argc, argv);
  }
  // Uninit pairs with a successful vidozeInit only, because every init failure returned above.
  if (command->needsInit) {
    vi->vidozeUninit();
  }
  return rc;
}

// The name a run's results are attributed to.
std::string CardName(const KelctlSession& session) {
  return session.host.empty() ? "local" : session.host;
}

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  KelctlSession session;
  KelctlFanOutOptions fanout;
  int i = 1;
  // Options end at the first word not starting with '-', so command arguments such as getoid's -i
  // are never seen here.
  for (; i < argc && argv[i][0] == '-'; ++i) {
    // Session options are tried first: a negative return exits with 64, and a positive one means
    // the option was consumed.
    int taken = KelctlSessionOption(argc, argv, &i, &session);
    if (taken < 0) {
      return kExitUsage;
    }
    if (taken > 0) {
      continue;
    }
    if (strcmp(argv[i], "-v") == 0) {
      verbose = true;
    } else if (strcmp(argv[i], "-q") == 0) {
      kelctlOutput.quiet = true;
    } else if (strcmp(argv[i], "--json") == 0) {
      kelctlOutput.json = true;
      fanout.json = true;
    } else if (strcmp(argv[i], "-C") == 0) {
      fanout.collapse = true;
    } else if (strcmp(argv[i], "--fanout") == 0) {
      long long n = 0;
      if (i + 1 >= argc || !ParseLong(argv[i + 1], 1, kMaxFanout, &n)) {
        return UsageError("--fanout needs a number from 1 to 1024");
      }
      fanout.fanout = (int)n;
      ++i;
    } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(kUsage, stdout);
      return kExitOk;
    } else if (strcmp(argv[i], "--version") == 0) {
      printf("kelctl %s (Build %s)\n", KEL_VERSION, KEL_BUILD);
      return kExitOk;
    } else {
      std::string what = std::string("unknown option ") + argv[i];
      return UsageError(what.c_str());
    }
  }
  if (i >= argc) {
    return UsageError("no command given");
  }
  const Command* command = FindCommand(argv[i]);
  if (command == nullptr) {
    std::string what = std::string("unknown command ") + argv[i];
    return UsageError(what.c_str());
  }
  const vidozeInterface* vi = vidozeGetInterface(VIDOZE_USER_SIGNATURE);
  if (vi == nullptr) {
    fprintf(stderr, "kelctl: the library refused its interface\n");
    return kExitLibrary;
  }
  if (verbose) {
    // Standard output carries the card's answers: the trace goes beside it.
    vi->vidozeEnableTracelogDebugMessages(2);
  }
  int commandArgc = argc - i - 1;
  char** commandArgv = argv + i + 1;
  // Runs the command for one host on a copy of the session, so runs never share the host field,
  // and times the run for the JSON record.
  auto runOne = [&](const std::string& host) {
    KelctlSession one = session;
    one.host = host;
    auto start = std::chrono::steady_clock::now();
    int rc = RunCommand(vi, one, command, commandArgc, commandArgv);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Usage errors produce no JSON record. The recorded line is rebuilt from the command word and
    // its arguments, without the options.
    if (kelctlOutput.json && rc != kExitUsage) {
      std::string line = argv[i];
      for (int k = i + 1; k < argc; ++k) line += std::string(" ") + argv[k];
      KelctlPrintJson(vi, CardName(one), line, rc, seconds);
    }
    return rc;
  };
  int rc = 0;
  // A host spec containing a comma or a bracket, or starting with @, is a list of cards; a list
  // needs a network transport and a command sent to the cards.
  if (KelctlIsHostList(session.host)) {
    std::vector<std::string> hosts;
    std::string why;
    if (!session.tcp && !session.https) {
      return UsageError("a list of cards (-H) goes with -T tcp or -T https");
    }
    if (!command->needsInit) {
      return UsageError("a list of cards (-H) goes with commands sent to the cards");
    }
    if (!KelctlExpandHosts(session.host, &hosts, &why)) {
      return UsageError(why.c_str());
    }
    // The password is read once, before any child is started, so every child inherits it in the
    // copied session.
    rc = KelctlReadPassword(&session);
    if (rc != kExitOk) {
      return rc;
    }
    // The fan-out result is the highest exit status any card produced.
    rc = KelctlFanOut(hosts, fanout, runOne);
  } else {
    rc = runOne(session.host);
  }
  fflush(stdout);
  return rc;
}
