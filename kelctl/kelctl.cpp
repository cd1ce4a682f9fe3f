// kelctl: the controller from the command line, through the library's
// interface table the way any outside program would use it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "kel_version.h"
#include "kelctl_card_settings.h"
#include "kelctl_command.h"
#include "kelctl_config.h"
#include "kelctl_deadline.h"
#include "kelctl_exit.h"
#include "kelctl_fanout.h"
#include "kelctl_fetch_target.h"
#include "kelctl_help.h"
#include "kelctl_hostlist.h"
#include "kelctl_options.h"
#include "kelctl_progress.h"
#include "kelctl_report.h"
#include "kelctl_retry.h"
#include "kelctl_session.h"
#include "kelctl_status.h"
#include "vidoze.h"
#include "vidoze_private.h"

namespace {

int UsageError(const std::string& what) { return KelctlUsageError(what); }

// Runs `command` on one card (or on none), the library started around it
// when the command needs a card.
int RunCommand(const vidozeInterface* vi, const KelctlOutputSettings& output,
               const KelctlSession& session, const KelctlConfig& config,
               const KelctlCommand* command, int argc, char** argv) {
  KelctlCall call;
  call.vi = vi;
  call.argc = argc;
  call.argv = argv;
  call.session = &session;
  call.config = &config;
  call.output = &output;
  bool card = (command->needs & KELCTL_NEEDS_CARD) != 0;
  if (card && command->beforeStart != nullptr) {
    int rc = command->beforeStart(call);
    if (rc >= 0) return rc;
  }
  if (card) {
    // The session goes in before vidozeInit, which then starts its transport.
    int rc = KelctlOpenSession(vi, session);
    if (rc != KELCTL_EXIT_OK) return rc;
    int result = vi->vidozeInit();
    if (result != 0) {
      return command->startFailed != nullptr ? command->startFailed(vi, result)
                                             : KelctlResult(vi, result);
    }
  }
  int rc = 0;
  {
    bool waitLine = card && (command->needs & KELCTL_OWN_PROGRESS) == 0;
    ProgressLine waiting(command->name, -1, nullptr, waitLine);
    rc = command->run(call);
  }
  if (card) vi->vidozeUninit();
  return rc;
}

// The name a run's results are attributed to.
std::string CardName(const KelctlSession& session) {
  return session.host.empty() ? "local" : session.host;
}

// The cards of -H, -g and -x, once each, in order of first appearance.
bool CardList(const KelctlOptions& o, const KelctlConfig& config, std::vector<std::string>* hosts) {
  std::string why;
  for (const std::string& name : o.groups) {
    auto group = config.groups.find(name);
    if (group == config.groups.end()) {
      UsageError("no group " + name + " in the configuration (see kelctl config)");
      return false;
    }
    // A group's list files are as much the configuration as the group.
    if (!KelctlExpandHosts(group->second.value, hosts, &why, KelctlListFiles::kOwnedOnly)) {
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

// What the command line asks for: the command and its words.
struct Request {
  const KelctlCommand* command = nullptr;
  std::vector<char*> args;
};

// Reads the command line into *o and *request. -1 to go on; else kelctl's
// exit status, the answer already given (--version, --help, a usage error).
int ParseCommandLine(int argc, char** argv, KelctlOptions* o, Request* request) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && strcmp(argv[i], "--") != 0; ++i) {
    int taken = KelctlTakeOption(argc, argv, &i, o);
    if (taken < 0) return KELCTL_EXIT_USAGE;
    if (taken == 0) return UsageError(std::string("unknown option ") + argv[i]);
  }
  if (i < argc && strcmp(argv[i], "--") == 0) ++i;
  if (o->version) {
    printf("kelctl %s (Build %s)\n", KEL_VERSION, KEL_BUILD);
    return KELCTL_EXIT_OK;
  }
  if (o->help) {
    KelctlPrintUsage();
    return KELCTL_EXIT_OK;
  }
  if (i >= argc) return UsageError("no command given");
  const char* name = argv[i];
  request->command = KelctlFindCommand(name);
  if (request->command == nullptr) return UsageError(std::string("unknown command ") + name);
  // kelctl's options may follow the command, except among the words of a
  // command whose words are all its own; "--" ends them. A first --help is
  // always the command's.
  bool optionsEnd = (request->command->needs & KELCTL_OWN_WORDS) != 0;
  for (int k = i + 1; k < argc; ++k) {
    bool first = k == i + 1;
    if ((first || !optionsEnd) && (strcmp(argv[k], "--help") == 0 || strcmp(argv[k], "-h") == 0)) {
      KelctlPrintCommandHelp(name);
      return KELCTL_EXIT_OK;
    }
    if (!optionsEnd && strcmp(argv[k], "--") == 0) {
      optionsEnd = true;
      continue;
    }
    if (!optionsEnd && argv[k][0] == '-') {
      int taken = KelctlTakeOption(argc, argv, &k, o);
      if (taken < 0) return KELCTL_EXIT_USAGE;
      if (taken > 0) continue;
    }
    request->args.push_back(argv[k]);
  }
  if (o->output.fold && o->output.json) {
    return UsageError("-C folds text for people; --json gives one object per card: choose one");
  }
  if (request->command->needs & KELCTL_READS_LINES) {
    return KelctlReadBatch((int)request->args.size(), request->args.data());
  }
  return -1;
}

// The library's interface, with its trace on for -v; null (reported) when
// it refuses.
const vidozeInterface* OpenLibrary(const KelctlOptions& o) {
  const vidozeInterface* vi = vidozeGetInterface(VIDOZE_USER_SIGNATURE);
  if (vi == nullptr) {
    fprintf(stderr, "kelctl: the library refused its interface\n");
    return nullptr;
  }
  // Standard output carries the card's answers: the trace goes beside it.
  if (o.output.verbose) vi->vidozeEnableTracelogDebugMessages(2);
  vidoze_private::SetAddressFamily(o.family);
  return vi;
}

// Which cards a command goes to.
struct Cards {
  bool many = false;               // a list: the cards share a pool of workers
  std::vector<std::string> hosts;  // with many
  KelctlFetchPlan perCard;         // with many: each card's own local file
  KelctlCardPlan plan;             // with many: each card's settings
};

// -1 to go on with *cards decided; else a usage error's exit status.
int ChooseCards(const KelctlOptions& o, const KelctlConfig& config, const Request& request,
                Cards* cards) {
  cards->many = KelctlIsHostList(o.session.host) || !o.groups.empty() || !o.exclude.empty();
  if (!cards->many) return -1;
  if ((request.command->needs & KELCTL_NEEDS_CARD) == 0) {
    return UsageError("a list of cards (-H, -g) goes with commands sent to the cards");
  }
  if (!CardList(o, config, &cards->hosts)) return KELCTL_EXIT_USAGE;
  int rc = KELCTL_EXIT_OK;
  if (!KelctlPlanCards(o, config, cards->hosts, &cards->plan, &rc)) return rc;
  for (size_t entry : cards->plan.of) {
    if (!KelctlOverNetwork(cards->plan.settings[entry].session.transport)) {
      return UsageError("a list of cards (-H, -g) goes with -T tcp or -T https");
    }
  }
  // Each card's file needs a name of its own before any card is asked.
  if (request.command->needs & KELCTL_LOCAL_PER_CARD) {
    std::string why;
    const char* name = request.command->name;
    if (request.args.size() != 2) {
      return UsageError(std::string("usage: ") + name + " " + request.command->synopsis);
    }
    if (!KelctlPlanFetch(request.args[0], request.args[1], cards->hosts, &cards->perCard, &why)) {
      return UsageError(why);
    }
  }
  return -1;
}

// Runs the request on its cards (or on none) and reports each run: the
// exit status, the worst of the cards'.
int RunOnCards(const vidozeInterface* vi, KelctlOptions* o, const KelctlConfig& config,
               const Request& request, const Cards& cards) {
  const KelctlCommand* command = request.command;
  std::string line = command->name;
  for (char* arg : request.args) line += std::string(" ") + arg;
  auto runOne = [&](const std::string& host, const KelctlCardSettings& settings) {
    KelctlSession one = settings.session;
    one.host = host;
    if (!settings.port.empty() && one.transport == KelctlTransport::kHttps) {
      one.host += ":" + settings.port;
    }
    std::vector<char*> own = request.args;
    std::string local, why;
    if (cards.perCard.perCard) {
      if (!KelctlFetchPath(cards.perCard, host, &local, &why)) {
        fprintf(stderr, "kelctl: %s\n", why.c_str());
        return (int)KELCTL_EXIT_LIBRARY;
      }
      own[1] = &local[0];
    }
    auto start = std::chrono::steady_clock::now();
    bool changes = (command->needs & KELCTL_CHANGES_CARD) != 0;
    KelctlRetry retry(o->fanout.retries, changes, settings.timeoutSeconds);
    int rc = RunCommand(vi, o->output, one, config, command, (int)own.size(), own.data());
    while (rc != KELCTL_EXIT_OK && rc != KELCTL_EXIT_USAGE && retry.Again(kelctlOutput.code)) {
      KelctlForgetRun();
      rc = RunCommand(vi, o->output, one, config, command, (int)own.size(), own.data());
    }
    if (o->fanout.retries > 0) kelctlOutput.attempts = retry.Attempts();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A command that needs no library (config, help) prints its text alone.
    bool ownJson = (command->needs & KELCTL_OWN_JSON) != 0;
    if (o->output.json && vi != nullptr && rc != KELCTL_EXIT_USAGE && !ownJson) {
      KelctlPrintJson(vi, CardName(one), line, rc, seconds);
    }
    return rc;
  };
  // A card cut off by --timeout still gets its JSON object.
  auto timedOutJson = [&](const std::string& host, int seconds) {
    if (!o->output.json) return std::string();
    KelctlSession one = o->session;
    one.host = host;
    kelctlOutput.state = KelctlFailureState(VIDOZE_ERR_TIMEOUT);
    return KelctlJsonObject(vi, CardName(one), line, VIDOZE_ERR_TIMEOUT, "", KELCTL_EXIT_LIBRARY,
                            seconds);
  };
  bool network = KelctlOverNetwork(o->session.transport);
  if (cards.many) {
    const KelctlCardPlan& plan = cards.plan;
    for (size_t i = 0; i < cards.hosts.size() && plan.settings.size() > 1; ++i) {
      o->fanout.cardTimeouts.push_back(plan.settings[plan.of[i]].timeoutSeconds);
    }
    o->fanout.timedOutOutput = [&](size_t i) {
      return timedOutJson(cards.hosts[i], o->fanout.TimeoutOf(i));
    };
    o->fanout.json = o->output.json;
    o->fanout.collapse = o->output.fold;
    o->fanout.progress = !o->output.quiet;
    return KelctlFanOut(cards.hosts, o->fanout, [&](size_t i) {
      return runOne(cards.hosts[i], plan.settings[plan.of[i]]);
    });
  }
  KelctlCardSettings alone{o->session, "", o->fanout.timeoutSeconds};
  if (o->fanout.timeoutSeconds <= 0) return runOne(o->session.host, alone);
  // Asked for before the clock starts, not inside the bounded call.
  if ((command->needs & KELCTL_NEEDS_CARD) && network) {
    int rc = KelctlReadPassword(&o->session);
    if (rc != KELCTL_EXIT_OK) return rc;
  }
  bool timedOut = false;
  alone.session = o->session;  // with its password now
  int rc = KelctlRunWithin(o->fanout.timeoutSeconds,
                           [&] { return runOne(o->session.host, alone); }, &timedOut);
  if (timedOut) fputs(timedOutJson(o->session.host, o->fanout.timeoutSeconds).c_str(), stdout);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  KelctlOutputSettings early;
  early.json = KelctlJsonWanted(argc, argv);
  KelctlReportWith(early);
  KelctlOptions o;
  Request request;
  int rc = ParseCommandLine(argc, argv, &o, &request);
  if (rc >= 0) return rc;
  // Only a --json kelctl took as its option counts from here (not one
  // among a command's own words).
  KelctlReportWith(o.output);
  KelctlConfig config;
  bool configNeeded = (request.command->needs & KELCTL_BEFORE_CONFIG) == 0;
  if (configNeeded && !KelctlApplyConfig(&o, &config)) return KELCTL_EXIT_USAGE;
  o.output.transport = o.session.transport;
  KelctlReportWith(o.output);
  const vidozeInterface* vi = nullptr;
  if (request.command->needs & (KELCTL_NEEDS_LIBRARY | KELCTL_NEEDS_CARD)) {
    vi = OpenLibrary(o);
    if (vi == nullptr) return KELCTL_EXIT_LIBRARY;
  }
  Cards cards;
  rc = ChooseCards(o, config, request, &cards);
  if (rc >= 0) return rc;
  rc = RunOnCards(vi, &o, config, request, cards);
  fflush(stdout);
  return rc;
}
