// The trace log: one global object that prefixes each message with the tick
// count and prints it to standard output when its level, its component and
// the target are enabled; plain-linkage wrappers and a small locked print.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <new>

#include "os_common_svc.h"

OSCommonTrace tracelog;

// Set while this thread is inside LogMessage. A lock whose mutex cannot be
// allocated logs that failure through the trace log, whose own lock would
// then try again and log again, without end; the guard drops such a nested
// message instead.
static thread_local int t_inLogMessage = 0;

// A thread's "stop under way" flag (see SetThreadQuietFlag).
static thread_local const std::atomic<int>* t_pQuiet = NULL;

void OSCommonTrace::SetThreadQuietFlag(const std::atomic<int>* flag) { t_pQuiet = flag; }

// The lock is made together with the object, before any thread can log, so
// two first messages can never race to create it.
OSCommonTrace::OSCommonTrace() : m_pLock(NULL), m_traceLevel(0), m_component(0), m_logTarget(1), m_bSyslog(0) {
  memset(m_szLine, 0, sizeof(m_szLine));
  m_pLock = new (std::nothrow) OSCommonCriticalSection;
}

OSCommonTrace::~OSCommonTrace() {
  // Objects destroyed after this one may still log: with the masks at 0
  // they return before touching the lock.
  m_traceLevel = 0;
  m_component = 0;
  delete m_pLock;
  m_pLock = NULL;
}

void OSCommonTrace::SetTraceLevel(unsigned level) { m_traceLevel = level; }
void OSCommonTrace::SetComponent(unsigned component) { m_component = component; }
void OSCommonTrace::SetLogTarget(unsigned target) { m_logTarget = target; }

void OSCommonTrace::SetSyslog(const char* ident, int warnings) {
  m_bSyslog = 0;
  closelog();
  if (ident == NULL) return;
  // No LOG_NDELAY: the connection is made by the first message, so a daemon
  // that closes every descriptor after this call loses nothing.
  openlog(ident, LOG_PID, LOG_DAEMON);
  m_bSyslog = warnings ? 2 : 1;
}

// A trace line as one system-log record: the tick count is dropped (the log
// keeps its own time) and the line breaks, which some messages carry at the
// start or in the middle, become blanks.
static void SyslogLine(int priority, const char* text) {
  char line[1024];
  size_t n = 0;
  for (const char* p = text; *p != '\0' && n + 1 < sizeof line; ++p) {
    if (*p != '\n') line[n++] = *p;
    else if (n > 0 && line[n - 1] != ' ') line[n++] = ' ';
  }
  while (n > 0 && line[n - 1] == ' ') --n;
  line[n] = '\0';
  syslog(priority, "%s", line);
}

static int SyslogPriority(unsigned level) {
  if (level & TRACE_LEVEL_ERROR) return LOG_ERR;
  if (level & TRACE_LEVEL_WARN) return LOG_WARNING;
  return -1;
}

// Formats text into a buffer of size bytes. A text that does not fit is cut,
// and its last character becomes the line end, so that the next message still
// starts on a line of its own.
static void FormatCut(char* buffer, size_t size, const char* fmt, va_list args) {
  int n = vsnprintf(buffer, size, fmt, args);
  if (n < 0 && size > 0) buffer[0] = '\0';  // a format error prints nothing
  if (n >= 0 && (size_t)n >= size && size >= 2) buffer[size - 2] = '\n';
}

// Not analysed: the lock is missing only when it could not be made, and
// both tests read the same pointer.
void OSCommonTrace::Notice(const char* fmt, ...) NO_THREAD_SAFETY_ANALYSIS {
  char text[1024];
  va_list args;
  va_start(args, fmt);
  FormatCut(text, sizeof text, fmt, args);
  va_end(args);
  if (m_pLock) m_pLock->lock();
  fputs(text, stdout);
  if (m_bSyslog) SyslogLine(LOG_NOTICE, text);
  if (m_pLock) m_pLock->unlock();
}

int OSCommonTrace::LogMessage(unsigned component, unsigned level, const char* fmt, ...) {
  int priority = m_bSyslog == 2 ? SyslogPriority(level) : -1;
  // The daemon's normal state: nothing enabled, nothing formatted, no lock;
  // only its warnings and errors, which are rare, go to the system log.
  if (priority < 0 && (m_traceLevel == 0 || m_logTarget == 0 || m_component == 0)) return 0;
  if (m_pLock == NULL || t_inLogMessage) return 0;
  if (t_pQuiet != NULL && t_pQuiet->load() != 0) return 0;
  t_inLogMessage = 1;
  m_pLock->lock();

  int prefix = snprintf(m_szLine, sizeof(m_szLine), "%08d ", (int32_t)OSCommonGetTickCount());
  va_list args;
  va_start(args, fmt);
  FormatCut(m_szLine + prefix, sizeof(m_szLine) - prefix, fmt, args);
  va_end(args);

  if ((level & m_traceLevel) != 0 && (component & m_component) != 0) {
    if ((m_logTarget & 1) != 0) fputs(m_szLine, stdout);
    if ((m_logTarget & 2) != 0) fputs(m_szLine, stderr);
  }
  if (priority >= 0) SyslogLine(priority, m_szLine + prefix);

  m_pLock->unlock();
  t_inLogMessage = 0;
  return 0;
}

extern "C" {

int OSCommonTraceLogMessage(int component, int level, const char* fmt, ...) {
  char* text = static_cast<char*>(malloc(1024));
  if (text == NULL) return -1;
  va_list args;
  va_start(args, fmt);
  FormatCut(text, 1024, fmt, args);
  va_end(args);
  // The finished text is printed as it stands: a '%' in it is not a format.
  int result = tracelog.LogMessage((unsigned)component, (unsigned)level, "%s", text);
  free(text);
  return result;
}

void OSCommonTraceLogSetLevel(int level) { tracelog.SetTraceLevel((unsigned)level); }
void OSCommonTraceLogSetComponent(int component) { tracelog.SetComponent((unsigned)component); }
void OSCommonTraceLogSetTarget(int target) { tracelog.SetLogTarget((unsigned)target); }

// Not analysed: as in Notice, the lock is taken and left only when it exists.
int OSCommonPrint(const char* fmt, ...) NO_THREAD_SAFETY_ANALYSIS {
  // Made on the first call; a function-local static is created exactly once
  // even when two threads print their first text together. Never deleted.
  static OSCommonCriticalSection* printLock = new (std::nothrow) OSCommonCriticalSection;
  char text[512];
  if (printLock != NULL) printLock->lock();
  va_list args;
  va_start(args, fmt);
  FormatCut(text, sizeof(text), fmt, args);
  va_end(args);
  if (printLock != NULL) printLock->unlock();
  return (int)fwrite(text, 1, strlen(text), stdout);
}

}  // extern "C"
