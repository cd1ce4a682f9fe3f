// The wall clock, for the times the service shows to people.
#include <stdio.h>
#include <time.h>

#include "os_common_svc.h"

extern "C" int64_t OSCommonWallClock(void) { return (int64_t)time(NULL); }

extern "C" void OSCommonFormatWallTime(int64_t t, char* text, size_t size) {
  if (size == 0) return;
  time_t when = (time_t)t;
  struct tm local;
  if (localtime_r(&when, &local) == NULL || strftime(text, size, "%Y-%m-%d %H:%M:%S", &local) == 0)
    snprintf(text, size, "%lld", (long long)t);
}
