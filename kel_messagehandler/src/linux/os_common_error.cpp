// The reason behind a failed platform call, kept per thread.
#include <stdio.h>
#include <string.h>

#include "os_common_svc.h"

static thread_local OSCommonError t_lastError = {NULL, 0};

int OSCommonKeepError(const char* context, int err, int result) {
  t_lastError.context = context;
  t_lastError.code = err;
  return result;
}

OSCommonError OSCommonLastError() { return t_lastError; }

// The GNU strerror_r returns its text rather than filling the buffer.
static const char* ErrorText(int code, char* text, size_t size) { return strerror_r(code, text, size); }

void OSCommonTraceLastError(unsigned component) {
  OSCommonError error = t_lastError;
  if (error.context == NULL) return;
  char text[128];
  tracelog.LogMessage(component, TRACE_LEVEL_DEBUG, "       reason: %s: %s\n", error.context,
                      ErrorText(error.code, text, sizeof text));
}

void OSCommonDescribeLastError(char* text, size_t size) {
  OSCommonError error = t_lastError;
  if (size == 0) return;
  char reason[128];
  if (error.context == NULL)
    snprintf(text, size, "reason unknown");
  else
    snprintf(text, size, "%s: %s", error.context, ErrorText(error.code, reason, sizeof reason));
}
