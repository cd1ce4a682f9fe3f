// The trace log's copy for the system log: every warning and error, whatever
// the masks, at its priority, as one line without the tick count; nothing
// once it is switched off; standard output as the masks say.
#include <gtest/gtest.h>

#include <string>

#include "os_common_svc.h"
#include "stdout_capture.h"
#include "syslog_sink.h"

namespace {

class TraceSyslogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_log.Ok()); }
  void TearDown() override {
    tracelog.SetSyslog(nullptr);
    tracelog.SetTraceLevel(0);
    tracelog.SetComponent(0);
  }
  svc::SyslogSink m_log;
};

TEST_F(TraceSyslogTest, WarningsAndErrorsWhateverTheMasks) {
  tracelog.SetSyslog("kel-trace-test");
  StdoutCapture out;
  KEL_LOG_ERROR(COMP_UNKNOWN, COMPNAME_UNKNOWN, "\nError: first %s!\n\n", "100%");
  KEL_LOG_WARN(COMP_SERIAL, COMPNAME_SERIAL_DRIVER, "second\n");
  std::string first = m_log.WaitFor({"first"}, 5000);
  std::string second = m_log.WaitFor({"second"}, 5000);
  EXPECT_EQ(out.Take(), "") << "the masks are 0: nothing on standard output";

  // Facility daemon (3 << 3) with error (3) and warning (4).
  EXPECT_EQ(first.substr(0, 4), "<27>") << first;
  EXPECT_NE(first.find("kel-trace-test["), std::string::npos) << first;
  std::string tail = "ERROR: [        Unknown] File: tests/platform/trace_syslog_test.cpp, Line ";
  EXPECT_NE(first.find(tail), std::string::npos) << first;
  EXPECT_EQ(first.substr(first.size() - 21), " - Error: first 100%!") << "line breaks become one blank, none at the end";
  EXPECT_EQ(second.substr(0, 4), "<28>") << second;
  EXPECT_EQ(second.substr(second.find(": WARN:")), ": WARN:  [LinuxSerialInte] second");
}

TEST_F(TraceSyslogTest, SwitchedOffOrOtherLevelsSendNothing) {
  tracelog.SetSyslog("kel-trace-test");
  tracelog.LogMessage(COMP_SERIAL, 2, "level two\n");
  tracelog.SetSyslog(nullptr);
  KEL_LOG_ERROR(COMP_SERIAL, COMPNAME_SERIAL_DRIVER, "after off\n");
  tracelog.SetSyslog("kel-trace-test");
  KEL_LOG_ERROR(COMP_SERIAL, COMPNAME_SERIAL_DRIVER, "marker\n");
  ASSERT_NE(m_log.WaitFor({"marker"}, 5000), "");
  ASSERT_EQ(m_log.Records().size(), 1u) << m_log.Records().front();
}

// With tracing on, a line goes to both: the terminal copy keeps its tick
// count and its line breaks.
TEST_F(TraceSyslogTest, StandardOutputUnchanged) {
  tracelog.SetTraceLevel(0xFFFFFFFF);
  tracelog.SetComponent(0xFFFFFFFF);
  tracelog.SetSyslog("kel-trace-test");
  StdoutCapture out;
  KEL_LOG_WARN(COMP_SERIAL, COMPNAME_SERIAL_DRIVER, "both\n\n");
  std::string text = out.Take();
  EXPECT_EQ(text.substr(text.find(' ') + 1), "WARN:  [LinuxSerialInte] both\n\n");
  EXPECT_NE(m_log.WaitFor({"<28>", "WARN:  [LinuxSerialInte] both"}, 5000), "");
}

}  // namespace
