// Collects what the code under test writes to standard output (the trace
// log's only target) by pointing descriptor 1 at a temporary file.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "os_common_svc.h"

class StdoutCapture {
 public:
  StdoutCapture() {
    fflush(stdout);
    char name[] = "/tmp/kel_stdout_XXXXXX";
    m_file = mkstemp(name);
    unlink(name);
    m_saved = dup(1);
    dup2(m_file, 1);
  }
  ~StdoutCapture() { Take(); }

  // What was written so far; the capture goes on.
  std::string Text() {
    if (m_saved < 0) return m_text;
    fflush(stdout);
    std::string text;
    char buffer[4096];
    for (ssize_t n, at = 0; (n = pread(m_file, buffer, sizeof(buffer), at)) > 0; at += n)
      text.append(buffer, (size_t)n);
    return text;
  }

  // Ends the capture and returns everything written since it began.
  std::string Take() {
    if (m_saved < 0) return m_text;
    fflush(stdout);
    dup2(m_saved, 1);
    close(m_saved);
    m_saved = -1;
    char buffer[4096];
    lseek(m_file, 0, SEEK_SET);
    for (ssize_t n; (n = read(m_file, buffer, sizeof(buffer))) > 0;) m_text.append(buffer, (size_t)n);
    close(m_file);
    return m_text;
  }

 private:
  int m_file = -1;
  int m_saved = -1;
  std::string m_text;
};

// Every level and component on, standard output as target, for the life of
// the object; back to the silent defaults afterwards.
class TraceAllOn {
 public:
  TraceAllOn() {
    tracelog.SetTraceLevel(0xFFFFFFFFu);
    tracelog.SetComponent(0xFFFFFFFFu);
    tracelog.SetLogTarget(1);
  }
  ~TraceAllOn() {
    tracelog.SetTraceLevel(0);
    tracelog.SetComponent(0);
    tracelog.SetLogTarget(1);
  }
};
