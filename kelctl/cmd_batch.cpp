// kelctl batch FILE|-: a list of requests, one a line (getoid, setoid, run,
// put, fetch, status, with their words), run against each card in order in
// one session: over HTTPS one login for them all, over TCP a connection per
// request as the protocol has it. A card stops at its first failure unless
// --keep-going. Each line reports on its own: its output, or with --json
// one object named by the line.
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "kelctl_command.h"
#include "kelctl_exit.h"
#include "kelctl_report.h"
#include "kelctl_session.h"

namespace {

const char* const kBatchCommands[] = {"getoid", "setoid", "run", "put", "fetch", "status"};

struct Line {
  const KelctlCommand* command = nullptr;
  std::string text;                // as written, for the JSON object
  std::vector<std::string> words;  // after the command's name
};

// Read once, before any card: standard input cannot be read again.
std::vector<Line> lines;

bool Allowed(const std::string& name) {
  for (const char* allowed : kBatchCommands) {
    if (name == allowed) return true;
  }
  return false;
}

bool ParseLine(const std::string& text, Line* line, std::string* why) {
  std::istringstream in(text);
  std::string name, word;
  in >> name;
  if (!Allowed(name)) {
    *why = "'" + name + "' is no request of a batch (getoid, setoid, run, put, fetch, status)";
    return false;
  }
  line->command = KelctlFindCommand(name.c_str());
  line->text = text;
  while (in >> word) line->words.push_back(word);
  return line->command != nullptr;
}

bool ReadLines(std::istream& in, const std::string& name, std::string* why) {
  int number = 0;
  for (std::string text; std::getline(in, text);) {
    ++number;
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos || text[begin] == '#') continue;
    text = text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
    Line line;
    if (!ParseLine(text, &line, why)) {
      *why = name + ":" + std::to_string(number) + ": " + *why;
      return false;
    }
    lines.push_back(line);
  }
  if (lines.empty()) *why = name + ": no requests";
  return !lines.empty();
}

// One request of the batch in the card's session: its exit status.
int RunLine(const KelctlCall& call, const Line& line) {
  std::vector<std::string> words = line.words;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  KelctlCall one = call;
  one.argc = (int)argv.size();
  one.argv = argv.data();
  kelctlOutput = KelctlOutput();  // the line's own answer and code
  auto start = std::chrono::steady_clock::now();
  int rc = line.command->run(one);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (call.output->json) {
    std::string card = call.session->host.empty() ? "local" : call.session->host;
    KelctlPrintJson(call.vi, card, line.text, rc, seconds);
  }
  return rc;
}

int Batch(const KelctlCall& call) {
  int worst = KELCTL_EXIT_OK;
  for (const Line& line : lines) {
    int rc = RunLine(call, line);
    if (rc > worst) worst = rc;
    if (rc != KELCTL_EXIT_OK && !call.output->keepGoing) break;
  }
  return worst;
}

// Reads the requests from FILE or standard input, once for all cards.
int ReadBatch(int argc, char** argv) {
  if (argc != 1) return KelctlUsageError("usage: batch FILE|-");
  std::string why;
  bool read;
  if (strcmp(argv[0], "-") == 0) {
    read = ReadLines(std::cin, "standard input", &why);
  } else {
    std::ifstream file(argv[0]);
    if (!file) return KelctlUsageError(std::string("cannot read ") + argv[0]);
    read = ReadLines(file, argv[0], &why);
  }
  return read ? -1 : KelctlUsageError(why);
}

const KelctlCommand kRows[] = {
    {"batch", "FILE|-",
     "run the requests of FILE (or standard input), one\n"
     "  a line, against each card in one session; stop\n"
     "  at a card's first failure unless --keep-going",
     KELCTL_NEEDS_CARD | KELCTL_OWN_JSON | KELCTL_READS_LINES | KELCTL_OWN_PROGRESS |
         KELCTL_CHANGES_CARD,
     Batch,
     nullptr, nullptr},
};

}  // namespace

const KelctlCommandGroup kKelctlBatchCommands = KelctlGroup(kRows);

int KelctlReadBatch(int argc, char** argv) { return ReadBatch(argc, argv); }
