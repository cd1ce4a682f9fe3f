// Commands that ask the card for its objects: a firmware command line
// (run), and one object by its group and number (getoid, setoid).
#include <string.h>

#include <string>

#include "kelctl_command.h"
#include "kelctl_number.h"
#include "kelctl_report.h"

namespace {

const int kMaxGroup = 127;  // the group's top bit on the wire is the read flag
const int kMaxByte = 255;

// A field the wire carries in one byte.
bool ParseByte(const char* text, int max, int* value) {
  long long v = 0;
  if (!KelctlParseLong(text, 0, max, &v)) return false;
  *value = (int)v;
  return true;
}

// An object reference: G O [-i I], then the value when `wantValue`.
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
      if (i + 1 >= argc || !ParseByte(argv[i + 1], kMaxByte, &out->index)) return false;
      ++i;
    } else if (count < 3) {
      words[count++] = argv[i];
    } else {
      return false;
    }
  }
  if (count != (wantValue ? 3 : 2)) return false;
  out->value = words[2];
  return ParseByte(words[0], kMaxGroup, &out->group) &&
         ParseByte(words[1], kMaxByte, &out->object);
}

// The words of the line are joined with spaces, as ssh joins its command.
int Run(const KelctlCall& call) {
  if (call.argc < 1) return KelctlUsageError("run needs a command line");
  std::string line = call.argv[0];
  for (int i = 1; i < call.argc; ++i) line += std::string(" ") + call.argv[i];
  KelctlAnswer answer;
  if (answer.data == nullptr) return KelctlResult(call.vi, VIDOZE_ERR_NO_MEMORY);
  int status = 0;
  int result = call.vi->spcmpObjectName(VIDOZE_NTVTYPE_HOST, &line[0], answer.data,
                                        KelctlAnswer::kSize, &status);
  if (result == 0) KelctlPrintAnswer(answer.data, KelctlAnswer::kSize);
  return KelctlResult(call.vi, result, status);
}

int Getoid(const KelctlCall& call) {
  ObjectArgs args;
  if (!ParseObjectArgs(call.argc, call.argv, false, &args)) {
    return KelctlUsageError(
        "usage: getoid GROUP OBJECT [-i INDEX] (group 0-127, object and index 0-255)");
  }
  KelctlAnswer answer;
  if (answer.data == nullptr) return KelctlResult(call.vi, VIDOZE_ERR_NO_MEMORY);
  int status = 0;
  int result = call.vi->spcmpObjectIdGet(VIDOZE_NTVTYPE_HOST, args.group, args.object, args.index,
                                         answer.data, KelctlAnswer::kSize, &status);
  if (result == 0 && status == 0) KelctlPrintAnswer(answer.data, KelctlAnswer::kSize);
  return KelctlResult(call.vi, result, status);
}

int Setoid(const KelctlCall& call) {
  ObjectArgs args;
  if (!ParseObjectArgs(call.argc, call.argv, true, &args)) {
    return KelctlUsageError(
        "usage: setoid GROUP OBJECT [-i INDEX] VALUE (group 0-127, object and index 0-255)");
  }
  int status = 0;
  int result = call.vi->spcmpObjectIdSet(VIDOZE_NTVTYPE_HOST, args.group, args.object, args.index,
                                         args.value, &status);
  return KelctlResult(call.vi, result, status);
}

const KelctlCommand kRows[] = {
    {"run", "LINE...",
     "run a firmware command line (words are joined)\n"
     "  and print the answer",
     KELCTL_NEEDS_CARD | KELCTL_OWN_WORDS | KELCTL_CHANGES_CARD, Run, nullptr, nullptr},
    {"getoid", "G O [-i I]",
     "print object O of group G (element I); group\n"
     "  0-127, object and element 0-255",
     KELCTL_NEEDS_CARD, Getoid, nullptr, nullptr},
    {"setoid", "G O [-i I] VALUE", "set object O of group G (element I) to VALUE",
     KELCTL_NEEDS_CARD | KELCTL_CHANGES_CARD, Setoid, nullptr, nullptr},
};

}  // namespace

const KelctlCommandGroup kKelctlObjectCommands = KelctlGroup(kRows);
