// The event thread's parsing of the card's event text (GetNameValuePair and
// ProcessEvents), with the host's power and the library's host queries
// replaced by stand-ins that do nothing.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kelevent.h"

namespace {

int NoPower() { return 0; }
int Name(char* name) {
  strcpy(name, "fuzzhost");
  return 0;
}
int Type(int* type) {
  *type = 3;
  return 0;
}
int SetText(int, char*) { return 0; }
int SetType(int, int) { return 0; }

const vidozeInterface* StandIns(uint32_t) {
  static vidozeInterface table = [] {
    vidozeInterface t;
    memset(&t, 0, sizeof t);
    t.zovaGetOsHostname = Name;
    t.zovaGetOsName = Name;
    t.zovaGetOsType = Type;
    t.zovaSetHostnameOnKel = SetText;
    t.zovaSetOsNameOnKel = SetText;
    t.zovaSetOsTypeOnKel = SetType;
    return t;
  }();
  return &table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gEventHooks.getInterface = StandIns;
  gEventHooks.shutdownSystem = NoPower;
  gEventHooks.restartSystem = NoPower;
  gPrevHostName[0] = gPrevOsName[0] = '\0';
  static CEventThread* thread = new CEventThread;
  std::string text(reinterpret_cast<const char*>(data), size);  // ends with its NUL
  thread->ProcessEvents(&text[0]);
  char name[16], value[8];
  char* cursor = &text[0];
  for (int i = 0; cursor != nullptr && *cursor && i < 64; ++i)
    cursor = thread->GetNameValuePair(cursor, name, sizeof name, value, sizeof value);
  return 0;
}
