// Parsing of the controller's event text and the actions it triggers, with
// the library and host power replaced by fakes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_kel.h"
#include "kelevent.h"
#include "proc_util.h"
#include "service_health.h"
#include "stdout_capture.h"

namespace {

// ---------------------------------------------------------------------------
// GetNameValuePair

struct PairCase {
  const char* label;
  std::string text;
  // Room handed to GetNameValuePair for each output, counting the terminating zero: with 64, a
  // 63-character name or value fits and a 64-character one is refused, and with 4, "ABC" fits but
  // "ABCD" does not.
  int nameSize, valueSize;
  // When false, the only check is that the call returns nullptr; the buffers are not inspected.
  bool accepted;
  std::string name, value;
  size_t next;  // offset of the returned cursor
};

class EventPairTest : public ::testing::TestWithParam<PairCase> {};

TEST_P(EventPairTest, SplitsOnePair) {
  const PairCase& c = GetParam();
  CEventThread t;
  // A writable copy is needed because GetNameValuePair takes a mutable char pointer.
  std::vector<char> text(c.text.begin(), c.text.end());
  text.push_back('\0');
  text.push_back('X');  // a byte past the end of the text is never read as data
  // Each buffer gets 8 spare bytes beyond the declared room, prefilled with 'Z', so a write at
  // index nameSize or valueSize shows up as a changed byte.
  std::vector<char> name(c.nameSize + 8, 'Z'), value(c.valueSize + 8, 'Z');

  char* next = t.GetNameValuePair(text.data(), name.data(), c.nameSize, value.data(), c.valueSize);

  if (!c.accepted) {
    EXPECT_EQ(next, nullptr);
    return;
  }
  ASSERT_NE(next, nullptr);
  // The cursor points just past the pair's semicolon, or at the terminating zero when there is
  // none. For example, "EVENT=\"heartbeat\";" is 5+1+11+1 = 18 bytes, so the cursor lands on the
  // second pair, and "EVENT=\"quiesce\"" ends at 15.
  EXPECT_EQ(next - text.data(), (long)c.next);
  EXPECT_EQ(std::string(name.data()), c.name);
  EXPECT_EQ(std::string(value.data()), c.value);
  // The whole buffers were cleared, not only the bytes before the text.
  for (int i = (int)c.name.size(); i < c.nameSize; ++i) EXPECT_EQ(name[i], 0) << "name byte " << i;
  for (int i = (int)c.value.size(); i < c.valueSize; ++i) EXPECT_EQ(value[i], 0) << "value byte " << i;
  EXPECT_EQ(name[c.nameSize], 'Z') << "wrote past the name buffer";
  EXPECT_EQ(value[c.valueSize], 'Z') << "wrote past the value buffer";
}

// 63 characters plus the terminating zero exactly fill the 64-byte rooms used below, and 64
// characters overflow them by one.
const std::string k63(63, 'a');
const std::string k64(64, 'a');

// The name stops at the first '=' and the value at the next ';', with nothing trimmed. "\n EVENT =
// x ;" keeps its blanks and newline in both parts (1+1+5+1+1+1+1+1+1 = 13 bytes), and "A=b=c;"
// yields the value "b=c".
INSTANTIATE_TEST_SUITE_P(
    Texts, EventPairTest,
    ::testing::Values(
        PairCase{"first_of_two", "EVENT=\"heartbeat\";EVENT=\"shutdown\";", 64, 64, true, "EVENT",
                 "\"heartbeat\"", 18},
        PairCase{"last_without_semicolon_stops_at_end", "EVENT=\"quiesce\"", 64, 64, true, "EVENT",
                 "\"quiesce\"", 15},
        PairCase{"blanks_and_breaks_kept", "\n EVENT = x ;", 64, 64, true, "\n EVENT ", " x ", 13},
        PairCase{"value_runs_to_next_semicolon_only", "A=b=c;D=e;", 64, 64, true, "A", "b=c", 6},
        PairCase{"empty_name_and_value", "=;", 64, 64, true, "", "", 2},
        PairCase{"no_equals", "EVENT;", 64, 64, false, "", "", 0},
        PairCase{"empty_text", "", 64, 64, false, "", "", 0},
        PairCase{"name_of_63", k63 + "=v;", 64, 64, true, k63, "v", 66},
        PairCase{"name_of_64", k64 + "=v;", 64, 64, false, "", "", 0},
        PairCase{"value_of_63", "N=" + k63 + ";", 64, 64, true, "N", k63, 66},
        PairCase{"value_of_64", "N=" + k64 + ";", 64, 64, false, "", "", 0},
        PairCase{"value_of_64_at_end", "N=" + k64, 64, 64, false, "", "", 0},
        PairCase{"small_name_room", "ABCD=x;", 4, 64, false, "", "", 0},
        PairCase{"small_name_room_fits", "ABC=x;", 4, 64, true, "ABC", "x", 6},
        PairCase{"zero_size", "A=b;", 0, 64, false, "", "", 0}),
    [](const ::testing::TestParamInfo<PairCase>& i) { return std::string(i.param.label); });

// Each of the three pointers is checked alone, with the other two valid.
TEST(EventPairArgs, NullArgumentsAreRefused) {
  CEventThread t;
  char text[] = "A=b;";
  char name[64], value[64];
  EXPECT_EQ(t.GetNameValuePair(nullptr, name, 64, value, 64), nullptr);
  EXPECT_EQ(t.GetNameValuePair(text, nullptr, 64, value, 64), nullptr);
  EXPECT_EQ(t.GetNameValuePair(text, name, 64, nullptr, 64), nullptr);
}

// ---------------------------------------------------------------------------
// ProcessEvents

struct EventCase {
  const char* label;
  std::string text;
  // Return codes given to the fake shutdown and restart commands, where 0 means the command
  // started and -1 means it failed.
  int shutdownRc, restartRc;
  // The expected return of ProcessEvents as the cases below show it: -7 once a shutdown started,
  // -8 once a restart started, -10 for quiesce, and 0 when no pair ended the parse.
  int result;
  int shutdowns, restarts;
  // True when the text must have triggered the host information check.
  bool hostChecked;
};

class EventsTest : public ::testing::TestWithParam<EventCase> {
 protected:
  // Fake state is reset before each case and the hooks are restored after it, so counters and call
  // logs never carry over between cases.
  void SetUp() override { fake::Reset(); }
  void TearDown() override { fake::RestoreHooks(); }
};

TEST_P(EventsTest, ActsOnEvents) {
  const EventCase& c = GetParam();
  fake::S().shutdownRc = c.shutdownRc;
  fake::S().restartRc = c.restartRc;
  CEventThread t;
  std::vector<char> text(c.text.begin(), c.text.end());
  text.push_back('\0');

  EXPECT_EQ(t.ProcessEvents(text.data()), c.result);
  EXPECT_EQ(fake::S().shutdowns, c.shutdowns);
  EXPECT_EQ(fake::S().restarts, c.restarts);
  // A host check is inferred from any recorded fake library call, because the power events are
  // counted separately and not logged as calls.
  bool checked = !fake::Calls().empty();
  EXPECT_EQ(checked, c.hostChecked);
}

// The restart pair is reached only if the shutdown before it failed, since a started shutdown ends
// the parse.
const std::string kHeartbeatShutdownRestart = "EVENT=\"heartbeat\";EVENT=\"shutdown\";EVENT=\"restart\";";

// Value lengths count the quotes. 62 x's plus 2 quotes make 64 characters, which is refused and
// hides the following shutdown pair, while 61 x's make 63 and are read. Names are compared
// exactly, so a leading blank or lower case matches no event.
INSTANTIATE_TEST_SUITE_P(
    Texts, EventsTest,
    ::testing::Values(
        // A started shutdown ends the parse: restart is never looked at.
        EventCase{"shutdown_started", kHeartbeatShutdownRestart, 0, 0, -7, 1, 0, false},
        // A failing shutdown command goes on with the next pair.
        EventCase{"shutdown_fails_then_restart", kHeartbeatShutdownRestart, -1, 0, -8, 1, 1, false},
        EventCase{"both_fail", kHeartbeatShutdownRestart, -1, -1, 0, 1, 1, false},
        EventCase{"restart_started", "EVENT=\"restart\";EVENT=\"shutdown\";", 0, 0, -8, 0, 1, false},
        EventCase{"quiesce", "EVENT=\"quiesce\";EVENT=\"shutdown\";", 0, 0, -10, 0, 0, false},
        EventCase{"unquoted_value", "EVENT=shutdown;", 0, 0, 0, 0, 0, false},
        EventCase{"lower_case_name", "event=\"shutdown\";", 0, 0, 0, 0, 0, false},
        EventCase{"name_with_blank", " EVENT=\"shutdown\";", 0, 0, 0, 0, 0, false},
        EventCase{"crstatus", "EVENT=\"crstatus\";", 0, 0, 0, 0, 0, false},
        EventCase{"unknown", "EVENT=\"unknown\";", 0, 0, 0, 0, 0, false},
        EventCase{"heartbeat", "EVENT=\"heartbeat\";", 0, 0, 0, 0, 0, false},
        EventCase{"last_pair_without_semicolon", "EVENT=\"heartbeat\";EVENT=\"shutdown\"", 0, 0, -7, 1, 0,
                  false},
        // A refused pair ends the parse; what came before it was acted on.
        EventCase{"value_of_64_ends_parse", "EVENT=\"" + std::string(62, 'x') + "\";EVENT=\"shutdown\";", 0, 0,
                  0, 0, 0, false},
        EventCase{"value_of_63_is_read", "EVENT=\"" + std::string(61, 'x') + "\";EVENT=\"shutdown\";", 0, 0, -7,
                  1, 0, false},
        EventCase{"restart_before_refused_pair", "EVENT=\"restart\";" + std::string(70, 'n') + "=1;", -1, -1, 0,
                  0, 1, false},
        EventCase{"no_equals_ends_parse", "EVENT;EVENT=\"shutdown\";", 0, 0, 0, 0, 0, false},
        EventCase{"chkhostinfo", "EVENT=\"chkhostinfo\";", 0, 0, 0, 0, 0, true},
        EventCase{"chkhostinfo_then_quiesce", "EVENT=\"chkhostinfo\";EVENT=\"quiesce\";", 0, 0, -10, 0, 0, true},
        EventCase{"empty", "", 0, 0, 0, 0, 0, false}),
    [](const ::testing::TestParamInfo<EventCase>& i) { return std::string(i.param.label); });

// A null text returns 0 and runs neither power command.
TEST(EventsNullText, NullTextDoesNothing) {
  fake::Reset();
  CEventThread t;
  EXPECT_EQ(t.ProcessEvents(nullptr), 0);
  EXPECT_EQ(fake::S().shutdowns + fake::S().restarts, 0);
  fake::RestoreHooks();
}

// After Reset the table pointer is unset, and a chkhostinfo event makes ProcessEvents fetch it
// into pVidoze before it talks to the library.
TEST(EventsNullText, FetchesTheTableItself) {
  fake::Reset();
  CEventThread t;
  char text[] = "EVENT=\"chkhostinfo\";";
  ASSERT_EQ(pVidoze, nullptr);
  EXPECT_EQ(t.ProcessEvents(text), 0);
  EXPECT_EQ(pVidoze, fake::Table());
  fake::RestoreHooks();
}

// ---------------------------------------------------------------------------
// Host information check

class HostInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
  void TearDown() override {
    fake::RestoreHooks();
    // Tracing is switched fully off again so later tests print nothing into their captured output.
    tracelog.SetTraceLevel(0);
    tracelog.SetComponent(0);
  }
  // One chkhostinfo event in a local writable array, because ProcessEvents parses a mutable
  // buffer.
  int Check() {
    char text[] = "EVENT=\"chkhostinfo\";";
    return m_thread.ProcessEvents(text);
  }
  // Clears the recorded calls as it returns them, so each Check is compared on its own calls only.
  std::vector<std::string> TakeCalls() {
    std::vector<std::string> c = fake::Calls();
    fake::S().calls.clear();
    return c;
  }
  CEventThread m_thread;
};

using Calls = std::vector<std::string>;

// The first check pushes all three values because none was stored before. Later checks read each
// value and push only one that differs from the stored copy.
TEST_F(HostInfoTest, FirstCheckPushesAllThreeThenOnlyChanges) {
  EXPECT_EQ(Check(), 0);
  EXPECT_EQ(TakeCalls(), (Calls{"getHostname", "setHostname host-a ntv3", "getOsName", "setOsName Fake Linux 1 ntv3",
                                "getOsType", "setOsType 3 ntv3"}));

  EXPECT_EQ(Check(), 0);
  EXPECT_EQ(TakeCalls(), (Calls{"getHostname", "getOsName", "getOsType"}));

  fake::S().hostName = "host-b";
  EXPECT_EQ(Check(), 0);
  EXPECT_EQ(TakeCalls(), (Calls{"getHostname", "setHostname host-b ntv3", "getOsName", "getOsType"}));
  // The stored copy follows the value that was last pushed successfully.
  EXPECT_STREQ(gPrevHostName, "host-b");
}

// Traced for whoever turned tracing on, at the debug level: routine, so never
// in the system log.
TEST_F(HostInfoTest, UnchangedCheckLogsItsThreeComparisons) {
  Check();
  TakeCalls();
  // All level and component bits are set so the debug comparisons reach the captured stdout.
  tracelog.SetTraceLevel(0xFFFFFFFFu);
  tracelog.SetComponent(0xFFFFFFFFu);
  StdoutCapture cap;
  Check();
  std::string out = cap.Take();
  EXPECT_NE(out.find("DEBUG: [ KelEventThread] Before comparing Hostname, host-a\n"), std::string::npos) << out;
  EXPECT_NE(out.find("DEBUG: [ KelEventThread] Before compaing Osname Fake Linux 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("DEBUG: [ KelEventThread] Before comparing Ostype 3\n"), std::string::npos) << out;
  // Nothing changed since the first check, so no push is traced.
  EXPECT_EQ(out.find("Setting"), std::string::npos) << out;
}

// A failed hostname push makes 0x212 the check's result, and the OS name and type are never read.
TEST_F(HostInfoTest, FailedHostnamePushEndsCheckAndIsRetried) {
  fake::S().setHostRc = 0x212;
  tracelog.SetTraceLevel(0xFFFFFFFFu);
  tracelog.SetComponent(0xFFFFFFFFu);
  StdoutCapture cap;
  EXPECT_EQ(Check(), 0x212);
  std::string out = cap.Take();
  EXPECT_EQ(TakeCalls(), (Calls{"getHostname", "setHostname host-a ntv3"}));
  EXPECT_NE(out.find("WARN:  [ KelEventThread] SetHostnameOnZova() failed\n"), std::string::npos) << out;
  // The stored name stays empty after the failure, so the next check sees a change and pushes it
  // again, followed by the other two values.
  EXPECT_STREQ(gPrevHostName, "");

  fake::S().setHostRc = 0;
  EXPECT_EQ(Check(), 0);
  EXPECT_EQ(TakeCalls(), (Calls{"getHostname", "setHostname host-a ntv3", "getOsName", "setOsName Fake Linux 1 ntv3",
                                "getOsType", "setOsType 3 ntv3"}));
}

// A burst of requests for the host information while the card ignores the
// pushes: one push per answer, not one per request (each push may wait out
// the library's whole time-out, and the thread would go silent for minutes).
TEST_F(HostInfoTest, ABurstOfRequestsInOneAnswerIsOnePush) {
  // Each of the five requests would repeat the failing push. Only one get/set pair is recorded,
  // and the trailing heartbeat does not replace the 0x212 result.
  fake::S().setHostRc = 0x212;
  std::string burst;
  for (int i = 0; i < 5; ++i) burst += "EVENT=\"chkhostinfo\";";
  burst += "EVENT=\"heartbeat\";";
  std::vector<char> text(burst.begin(), burst.end());
  text.push_back('\0');
  EXPECT_EQ(m_thread.ProcessEvents(text.data()), 0x212);
  EXPECT_EQ(TakeCalls(), (Calls{"getHostname", "setHostname host-a ntv3"}));
}

// A card slow to take each push: the thread beats before each, so the
// watchdog sees a thread at work, not a stuck one.
TEST_F(HostInfoTest, ThreadBeatsBeforeEachPush) {
  // Each push is delayed 300 ms. stalledAtSet records, for each of the three set calls, whether
  // the thread looked stalled at that moment.
  fake::S().setDelayMs = 300;
  HealthBeat(HEALTH_THREAD_EVENT);  // as the thread's loop does before a poll
  EXPECT_EQ(Check(), 0);
  HealthThreadEnded(HEALTH_THREAD_EVENT);
  EXPECT_EQ(fake::S().stalledAtSet, (std::vector<bool>{false, false, false}));
}

// Each failing step ends the check with its own status; later steps wait
// for the next check.
using fake::State;

struct StepCase {
  const char* label;
  // A pointer to the fake's return-code member for the step that is made to fail.
  int State::*rc;
  Calls calls;
};

class HostInfoStepTest : public HostInfoTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(HostInfoStepTest, FailingStepEndsCheck) {
  const StepCase& c = GetParam();
  // 0x209 comes back as the check's result, and the expected calls stop at the failing step.
  fake::S().*(c.rc) = 0x209;
  EXPECT_EQ(Check(), 0x209);
  EXPECT_EQ(TakeCalls(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HostInfoStepTest,
    ::testing::Values(
        StepCase{"get_hostname", &State::getHostRc, {"getHostname"}},
        StepCase{"get_os_name", &State::getOsNameRc, {"getHostname", "setHostname host-a ntv3", "getOsName"}},
        StepCase{"set_os_name",
                 &State::setOsNameRc,
                 {"getHostname", "setHostname host-a ntv3", "getOsName", "setOsName Fake Linux 1 ntv3"}},
        StepCase{"get_os_type",
                 &State::getOsTypeRc,
                 {"getHostname", "setHostname host-a ntv3", "getOsName", "setOsName Fake Linux 1 ntv3", "getOsType"}},
        StepCase{"set_os_type",
                 &State::setOsTypeRc,
                 {"getHostname", "setHostname host-a ntv3", "getOsName", "setOsName Fake Linux 1 ntv3", "getOsType",
                  "setOsType 3 ntv3"}}),
    [](const ::testing::TestParamInfo<StepCase>& i) { return std::string(i.param.label); });

// The hostname and OS name were stored by the first check, so only getters run for them, while the
// OS type, never stored, is pushed again.
TEST_F(HostInfoTest, FailedTypePushIsRetriedNextCheck) {
  fake::S().setOsTypeRc = 0x209;
  Check();
  TakeCalls();
  fake::S().setOsTypeRc = 0;
  EXPECT_EQ(Check(), 0);
  EXPECT_EQ(TakeCalls(), (Calls{"getHostname", "getOsName", "getOsType", "setOsType 3 ntv3"}));
  // gPrevOsType takes the new value only once its push succeeds.
  EXPECT_EQ(gPrevOsType, 3);
}

}  // namespace
