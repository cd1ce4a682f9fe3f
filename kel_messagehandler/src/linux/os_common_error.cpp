// The reason behind a failed platform call, kept per thread.
#include <string.h>

#include "os_common_svc.h"

static thread_local OSCommonError t_lastError = {NULL, 0};

int OSCommonKeepError(const char* context, int err, int result) {
  t_lastError.context = context;
  t_lastError.code = err;
  return result;
}

OSCommonError OSCommonLastError() { return t_lastError; }

void OSCommonTraceLastError(unsigned component) {
  OSCommonError error = t_lastError;
  if (error.context == NULL) return;
  char text[128];
  // The GNU strerror_r returns its text rather than filling the buffer.
  const char* reason = strerror_r(error.code, text, sizeof(text));
  tracelog.LogMessage(component, TRACE_LEVEL_DEBUG, "       reason: %s: %s\n", error.context,
                      reason);
}
