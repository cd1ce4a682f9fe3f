// The trace log: which messages pass the three masks, and how a line looks.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "os_common_svc.h"
#include "stdout_capture.h"

namespace {

// The masks are process-wide, so each case leaves them as they started: level and component masks
// at 0 and target 1. The print case depends on this, since it runs with all masks at 0.
class TraceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    OSCommonTraceLogSetLevel(0);
    OSCommonTraceLogSetComponent(0);
    OSCommonTraceLogSetTarget(1);
  }
};

// Splits "<ticks> <text>" and checks the tick prefix: the current tick count
// as a signed 32-bit number of at least eight characters, then one blank.
std::string AfterTickPrefix(const std::string& line) {
  // The prefix ends at the first blank. A line without a blank returns a marker that never equals
  // an expected text, so the caller's comparison fails cleanly.
  size_t blank = line.find(' ');
  if (blank == std::string::npos) return "<no tick prefix>";
  std::string ticks = line.substr(0, blank);
  EXPECT_GE(ticks.size(), 8u) << line;
  long long printed = strtoll(ticks.c_str(), NULL, 10);
  // The cast matches the signed print. A tick count of 0xFFFFFF00 prints as -256, so comparing it
  // against the unsigned value would be off by 2^32. The 5000 ms tolerance covers the time between
  // logging and this check.
  long long now = (int32_t)OSCommonGetTickCount();
  EXPECT_LE(llabs(now - printed), 5000) << line;
  return line.substr(blank + 1);
}

TEST_F(TraceTest, MasksDecideWhatIsPrinted) {
  // The table shows how the bits work. Level mask 8 keeps errors and drops warnings, mask 4 drops
  // errors, and mask 12 keeps warnings, so errors pass on bit 8 and warnings on bit 4. Targets 1
  // and 3 print while 0 and 2 do not, so bit 0 of the target selects standard output.
  struct Case {
    const char* what;
    unsigned levelMask, componentMask, target, component, level;
    bool printed;
  } cases[] = {
      {"everything on", 0xFFFFFFFF, 0xFFFFFFFF, 1, COMP_MESSAGE_SERVER, TRACE_LEVEL_ERROR, true},
      {"component 0 is never printed", 0xFFFFFFFF, 0xFFFFFFFF, 1, COMP_UNKNOWN, TRACE_LEVEL_ERROR, false},
      {"target 2 has no output", 0xFFFFFFFF, 0xFFFFFFFF, 2, COMP_MESSAGE_SERVER, TRACE_LEVEL_ERROR, false},
      {"target 3 includes standard output", 0xFFFFFFFF, 0xFFFFFFFF, 3, COMP_MESSAGE_SERVER, TRACE_LEVEL_ERROR, true},
      {"level mask 8 drops warnings", 8, 0xFFFFFFFF, 1, COMP_MESSAGE_SERVER, TRACE_LEVEL_WARN, false},
      {"level mask 8 keeps errors", 8, 0xFFFFFFFF, 1, COMP_MESSAGE_SERVER, TRACE_LEVEL_ERROR, true},
      {"level mask 4 drops errors", 4, 0xFFFFFFFF, 1, COMP_MESSAGE_SERVER, TRACE_LEVEL_ERROR, false},
      {"level mask 12 keeps warnings", 12, 0xFFFFFFFF, 1, COMP_MESSAGE_SERVER, TRACE_LEVEL_WARN, true},
      {"component not in the mask", 0xFFFFFFFF, COMP_CONNECTION_THREAD, 1, COMP_MESSAGE_SERVER, TRACE_LEVEL_ERROR, false},
      {"component in the mask", 0xFFFFFFFF, COMP_CONNECTION_THREAD, 1, COMP_CONNECTION_THREAD, TRACE_LEVEL_ERROR, true},
      {"level mask 0", 0, 0xFFFFFFFF, 1, COMP_MESSAGE_SERVER, TRACE_LEVEL_ERROR, false},
      {"target 0", 0xFFFFFFFF, 0xFFFFFFFF, 0, COMP_MESSAGE_SERVER, TRACE_LEVEL_ERROR, false},
  };
  // Every case sets all three masks and captures standard output afresh, so no earlier case
  // decides a later one. LogMessage returns 0 whether or not it printed.
  for (const Case& c : cases) {
    OSCommonTraceLogSetLevel((int)c.levelMask);
    OSCommonTraceLogSetComponent((int)c.componentMask);
    OSCommonTraceLogSetTarget((int)c.target);
    StdoutCapture out;
    EXPECT_EQ(0, tracelog.LogMessage(c.component, c.level, "WARN:  [%15.15s] probe\n", "Test"));
    EXPECT_EQ(c.printed, !out.Take().empty()) << c.what;
  }
}

TEST_F(TraceTest, LinesCarryTickPrefixAndAlignedComponentName) {
  // These lines only reach standard output with tracing enabled. The fixture's TearDown puts the
  // masks back afterwards.
  TraceAllOn on;
  struct Case {
    const char* what;
    // Each case is a captureless lambda, so it converts to this plain function pointer. Each
    // lambda captures standard output in its own scope.
    std::string (*log)();
    const char* text;
  } cases[] = {
      {"error line, short name right-aligned",
       [] {
         StdoutCapture out;
         // %15.15s pads the name on the left to 15 columns and cuts longer names at 15.
         // "MessageServer" has 13 characters, so it gets two leading blanks.
         tracelog.LogMessage(COMP_MESSAGE_SERVER, TRACE_LEVEL_ERROR, "ERROR: [%15.15s] File: %s, Line %d - %s\n",
                             COMPNAME_MESSAGE_SERVER, "kel_messagehandler/src/message_server", 42, "boom");
         return out.Take();
       },
       "ERROR: [  MessageServer] File: kel_messagehandler/src/message_server, Line 42 - boom\n"},
      {"long name cut to 15 columns",
       [] {
         StdoutCapture out;
         KEL_LOG_WARN(COMP_CONNECTION_THREAD, COMPNAME_CONNECTION_THREAD, "thread is not running\n\n");
         return out.Take();
       },
       "WARN:  [ClientConnectio] thread is not running\n\n"},
      {"a '%' in an argument is printed as it stands",
       [] {
         StdoutCapture out;
         // The "%s%n" arrives as the argument of a %s, so it is copied as text and never read as a
         // conversion.
         KEL_LOG_WARN(COMP_EVENT_THREAD, COMPNAME_EVENT_THREAD, "host %s\n", "web%s%n01");
         return out.Take();
       },
       "WARN:  [ KelEventThread] host web%s%n01\n"},
      {"the wrapper logs its finished text unchanged, '%' included",
       [] {
         StdoutCapture out;
         // The expected text shows a single formatting pass. The format's "%%" becomes one "%",
         // and the "%d%s" argument comes out unchanged.
         EXPECT_EQ(0, OSCommonTraceLogMessage(COMP_VIDOZE, TRACE_LEVEL_WARN, "load %d%% of %s\n", 50, "%d%s"));
         return out.Take();
       },
       "load 50% of %d%s\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, AfterTickPrefix(c.log())) << c.what;
}

TEST_F(TraceTest, ErrorMacroNamesItsSourceFileAndLine) {
  TraceAllOn on;
  StdoutCapture out;
  // __LINE__ + 1 names the macro's line. The macro call must therefore stay directly below this
  // line.
  int line = __LINE__ + 1;
  KEL_LOG_ERROR(COMP_OS_COMMON, COMPNAME_OS_COMMON, "Failed to connect to server\n");
  std::string text = AfterTickPrefix(out.Take());
  EXPECT_EQ("ERROR: [LinuxOSCommonSv] File: tests/platform/trace_test.cpp, Line " + std::to_string(line) +
                " - Failed to connect to server\n",
            text);
}

// A text longer than the line is cut at the line's size, and the cut line
// still ends the line.
TEST_F(TraceTest, OverlongTextIsCutNotOverflowed) {
  TraceAllOn on;
  // At 3000 characters the text exceeds both limits checked below: 1023 bytes for the two trace
  // paths and 511 for OSCommonPrint.
  std::string big(3000, 'x');
  std::string viaLog, viaWrapper, viaPrint;
  int printed = 0;
  {
    StdoutCapture out;
    tracelog.LogMessage(COMP_MESSAGE_SERVER, TRACE_LEVEL_ERROR, "%s\n", big.c_str());
    viaLog = out.Take();
  }
  {
    StdoutCapture out;
    OSCommonTraceLogMessage(COMP_MESSAGE_SERVER, TRACE_LEVEL_ERROR, "%s\n", big.c_str());
    viaWrapper = out.Take();
  }
  {
    StdoutCapture out;
    printed = OSCommonPrint("%s\n", big.c_str());
    viaPrint = out.Take();
  }
  // The 1023 bytes include the tick prefix. The cut still keeps the newline as the last byte.
  EXPECT_EQ(1023u, viaLog.size());
  EXPECT_EQ('\n', viaLog.back());
  EXPECT_EQ(1023u, viaWrapper.size());
  EXPECT_EQ('\n', viaWrapper.back());
  // OSCommonPrint returns the number of bytes it wrote, which equals the captured size.
  EXPECT_EQ(511, printed);
  EXPECT_EQ(511u, viaPrint.size());
  EXPECT_EQ('\n', viaPrint.back());
}

TEST_F(TraceTest, PrintWritesItsTextAsItStands) {
  // OSCommonPrint does not depend on the masks (they are all 0 here).
  StdoutCapture out;
  // "50% done: a%sb\n" has 3 + 7 + 4 + 1 = 15 bytes. The argument's "%s" is not expanded.
  EXPECT_EQ(15, OSCommonPrint("%d%% done: %s\n", 50, "a%sb"));
  EXPECT_EQ("50% done: a%sb\n", out.Take());
}

// Lines from different threads never mix within a line.
TEST_F(TraceTest, ConcurrentMessagesStayWhole) {
  TraceAllOn on;
  const int threads = 4, perThread = 200;
  StdoutCapture out;
  std::vector<std::thread> loggers;
  for (int t = 0; t < threads; ++t)
    loggers.emplace_back([t] {
      // Each thread repeats its own letter, 'a' to 'd', so a line mixed from two threads shows two
      // letters.
      std::string payload(100, (char)('a' + t));
      for (int i = 0; i < perThread; ++i)
        KEL_LOG_WARN(COMP_READ_THREAD, COMPNAME_READ_THREAD, "%s\n", payload.c_str());
    });
  for (std::thread& logger : loggers) logger.join();
  std::string text = out.Take();
  int lines = 0;
  for (size_t start = 0; start < text.size(); ++lines) {
    size_t end = text.find('\n', start);
    // A trailing fragment without a newline ends the test here. This also stops the loop from
    // running forever.
    ASSERT_NE(std::string::npos, end);
    std::string body = AfterTickPrefix(text.substr(start, end - start + 1));
    // A whole line is the 25-byte tag plus 100 payload bytes plus the newline, counted as 101.
    ASSERT_EQ(std::string("WARN:  [SerialReadThrea] ").size() + 101, body.size()) << body;
    std::string payload = body.substr(body.find("] ") + 2, 100);
    EXPECT_EQ(std::string(100, payload[0]), payload);
    start = end + 1;
  }
  // 4 × 200 = 800 lines means no line was lost or split in two.
  EXPECT_EQ(threads * perThread, lines);
}

}  // namespace
