// The interface table, initialisation counting, transport selection and the
// retries, with a fake transport put behind the API in place of a column.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/utsname.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "os_common_svc.h"
#include "vidoze.h"
#include "vidoze_test_util.h"
#include "vidoze_transport.h"

namespace {

// What the fake transport saw and what it answers.
struct FakeState {
  // Counts of init and uninit calls, the result FakeInit returns, the results handed out one per
  // request, the status every request reports, and the arguments of the last call.
  int inits = 0;
  int uninits = 0;
  int initResult = 0;
  std::vector<int> results;  // results of successive requests; 0 when used up
  int status = 0;            // controller status the requests report
  int calls = 0;
  std::string lastCommand;
  int lastGroup = -1, lastObject = -1, lastIndex = -1, lastSize = -1;
  std::string lastValue;
  std::string lastFile;
};
// The transport entries are plain function pointers with no context argument, so they share this
// one global, which SetUp resets.
FakeState fake;

// Hands out fake.results in order and 0 once they are used up. With results {0x212}, the first
// call returns 0x212 and every later one returns 0. Resetting calls to 0 starts the list again.
int NextResult() {
  int i = fake.calls++;
  return i < (int)fake.results.size() ? fake.results[i] : 0;
}

int FakeInit() { ++fake.inits; return fake.initResult; }
int FakeUninit() { ++fake.uninits; return 0; }
int FakeObjectName(int, char* command, char* response, int responseSize, int* status) {
  fake.lastCommand = command;
  fake.lastSize = responseSize;
  // Writes "answer" whatever responseSize says; the tests always pass enough room for it.
  strcpy(response, "answer");
  *status = fake.status;
  return NextResult();
}
int FakeObjectIdGet(int, int group, int object, int index, char* value, int valueSize,
                    int* status) {
  fake.lastGroup = group;
  fake.lastObject = object;
  fake.lastIndex = index;
  fake.lastSize = valueSize;
  strcpy(value, "10.0.0.7");
  *status = fake.status;
  return NextResult();
}
int FakeObjectIdSet(int, int group, int object, int index, char* value, int* status) {
  fake.lastGroup = group;
  fake.lastObject = object;
  fake.lastIndex = index;
  fake.lastValue = value;
  *status = fake.status;
  return NextResult();
}
// The file entries return fixed, distinct codes so a test can tell which entry ran and see the
// code come back unchanged.
int FakeGetFile(int, char* local, char* remote) {
  fake.lastFile = std::string("get ") + local + " " + remote;
  return 0x215;
}
int FakePutFile(int, char* local, char* remote) {
  fake.lastFile = std::string("put ") + local + " " + remote;
  return 0x214;
}

// Entries in VidozeTransport's declaration order: init, uninit, object name, object get, object
// set, get file, put file.
const VidozeTransport kFake = {FakeInit,        FakeUninit,      FakeObjectName, FakeObjectIdGet,
                               FakeObjectIdSet, FakeGetFile,     FakePutFile};

// Every test starts with the fake as transport 0, uninitialised, and leaves
// the library as it found it.
class Api : public ::testing::Test {
 protected:
  // The fake becomes column 0 and transport 0 is selected before the interface table is fetched;
  // no init is done here.
  void SetUp() override {
    fake = FakeState();
    vidozeReplaceTransportColumn(0, &kFake);
    vidozeSetTransport(0);
    vi = vidozeGetInterface(VIDOZE_USER_SIGNATURE);
    ASSERT_NE(nullptr, vi);
  }
  void TearDown() override {
    // Sixty-four uninits bring any init count back to zero, since an uninit at zero does nothing.
    // Every column is then reset with nullptr and transport 0 is selected again.
    for (int i = 0; i < 64; ++i) vidozeUninit();
    for (unsigned n = 0; n < VIDOZE_TRANSPORT_COUNT; ++n) vidozeReplaceTransportColumn(n, nullptr);
    vidozeSetTransport(0);
  }
  int Get() {
    char value[64] = {0};
    int status = -1;
    // Card 3, group 16, object 2, index 0: a plain object read whose return value is all the tests
    // look at.
    return vi->spcmpObjectIdGet(3, 16, 2, 0, value, sizeof(value), &status);
  }
  const vidozeInterface* vi = nullptr;
};

TEST_F(Api, SignatureAcceptedAndRefused) {
  // The table comes back at the same address on every call. Its header says version 4, nothing
  // reserved, and a size of 26 pointers, the full structure.
  EXPECT_EQ(vi, vidozeGetInterface(VIDOZE_USER_SIGNATURE)) << "the same table every time";
  EXPECT_EQ(4u, vi->headerVersion);
  EXPECT_EQ(0u, vi->headerReserved);
  EXPECT_EQ(sizeof(vidozeInterface), vi->headerSize);
  EXPECT_EQ(26 * sizeof(void*), vi->headerSize);

  // With every trace on and stdout captured, a refused signature must log an ERROR line naming the
  // source file.
  TraceAllOn trace;
  StdoutCapture out;
  EXPECT_EQ(nullptr, vidozeGetInterface(VIDOZE_USER_SIGNATURE + 1));
  EXPECT_EQ(nullptr, vidozeGetInterface(0));
  std::string log = out.Text();
  EXPECT_NE(std::string::npos,
            log.find("ERROR: [         Vidoze] File: kel_vidoze/src/vidoze_api.cpp, Line "));
  EXPECT_NE(std::string::npos, log.find(" - Invalid Vidoze user signature\n"));
}

// Each slot is called and shows by its effect that it is the function its
// word number names.
TEST_F(Api, SlotOrder) {
  EXPECT_EQ(0, vi->vidozeInit());  // word 3
  EXPECT_EQ(1, fake.inits);

  char text[128] = {0};
  int status = -1;
  EXPECT_EQ(0, vi->spcmpObjectName(3, (char*)"getniccfg", text, sizeof(text), &status));  // 5
  EXPECT_EQ("getniccfg", fake.lastCommand);
  EXPECT_STREQ("answer", text);
  EXPECT_EQ(0, vi->spcmpObjectIdGet(3, 16, 2, 4, text, 99, &status));  // 6
  EXPECT_EQ(16, fake.lastGroup);
  EXPECT_EQ(4, fake.lastIndex);
  EXPECT_EQ(99, fake.lastSize);
  EXPECT_EQ(0, vi->spcmpObjectIdSet(3, 17, 9, 1, (char*)"v", &status));  // 7
  EXPECT_EQ(9, fake.lastObject);
  EXPECT_EQ("v", fake.lastValue);

  // 1600000000 is 0x5f5e1000, and -18000 as an unsigned 32-bit value is 0x100000000 - 0x4650 =
  // 0xffffb9b0. The answer goes into a 16-byte buffer.
  EXPECT_EQ(0, vi->zovaSetTimeOnKel(3, 1600000000u, -18000));  // 8
  EXPECT_EQ("setgmt -u 0x5f5e1000 -o 0xffffb9b0", fake.lastCommand);
  EXPECT_EQ(16, fake.lastSize);
  // Host name, OS name and OS type are writes to group 17, objects 2, 3 and 4. The OS type goes
  // out as hex text ("0x3") at index 0.
  EXPECT_EQ(0, vi->zovaSetHostnameOnKel(3, (char*)"host1"));  // 9
  EXPECT_EQ(17, fake.lastGroup);
  EXPECT_EQ(2, fake.lastObject);
  EXPECT_EQ("host1", fake.lastValue);
  EXPECT_EQ(0, vi->zovaSetOsNameOnKel(3, (char*)"Debian"));  // 10
  EXPECT_EQ(3, fake.lastObject);
  EXPECT_EQ("Debian", fake.lastValue);
  EXPECT_EQ(0, vi->zovaSetOsTypeOnKel(3, 3));  // 11
  EXPECT_EQ(4, fake.lastObject);
  EXPECT_EQ("0x3", fake.lastValue);
  EXPECT_EQ(0, fake.lastIndex);
  char address[32] = {0};
  EXPECT_EQ(0, vi->zovaGetInBandIpAddress(3, address));  // 12
  EXPECT_EQ(16, fake.lastGroup);
  EXPECT_EQ(32, fake.lastSize);
  EXPECT_STREQ("10.0.0.7", address);

  unsigned seconds = 0;
  int offset = 0;
  // These entries read the local system and call no transport; a null out-pointer gives
  // VIDOZE_ERR_UNKNOWN.
  EXPECT_EQ(0, vi->zovaGetOsTime(&seconds, &offset));  // 13
  EXPECT_NE(0u, seconds);
  EXPECT_EQ(VIDOZE_ERR_UNKNOWN, vi->zovaGetOsTime(&seconds, nullptr));
  char name[255] = {0};
  struct utsname u;
  uname(&u);
  EXPECT_EQ(0, vi->zovaGetOsHostname(name));  // 14
  EXPECT_STREQ(u.nodename, name);
  EXPECT_EQ(VIDOZE_ERR_UNKNOWN, vi->zovaGetOsName(nullptr));  // 15
  int type = 0;
  EXPECT_EQ(0, vi->zovaGetOsType(&type));  // 16
  // The expected type comes from the host's machine name: 3 on x86_64, 2 on any other machine.
  EXPECT_EQ(strcmp(u.machine, "x86_64") == 0 ? 3 : 2, type);

  vt::TempDir dir;
  std::string local = dir.Write("l", "data");
  // The local file must exist, so one is written first; the transport's codes 0x215 and 0x214 come
  // back unchanged.
  EXPECT_EQ(0x215, vi->zovaGetFile(3, &local[0], (char*)"r"));  // 17
  EXPECT_EQ("get " + local + " r", fake.lastFile);
  EXPECT_EQ(0x214, vi->zovaPutFile(3, &local[0], (char*)"r"));  // 18
  EXPECT_EQ("put " + local + " r", fake.lastFile);
  EXPECT_EQ(0x200, vi->zovaFwUpdate(1, nullptr, (char*)"x", nullptr));  // 19
  // Clearing the last command proves that the status check itself sent "getniccfg".
  fake.lastCommand.clear();
  EXPECT_EQ(0, vi->zovaGetKelStatus());  // 20
  EXPECT_EQ("getniccfg", fake.lastCommand);
  EXPECT_EQ(VIDOZE_ERR_INVALID_PARAMETER, vi->zovaSetTransportSessionInfo(nullptr));  // 21
  char message[128];
  EXPECT_EQ(0, vi->zovaGetErrorMessage(0x212, message, sizeof(message)));  // 22
  EXPECT_STREQ("Timeout occurred", message);
  unsigned sessionType = 0;
  EXPECT_EQ(VIDOZE_ERR_INVALID_PARAMETER, vi->spcmpTcpGetSupportedTransport(nullptr, &sessionType));  // 23
  // Turning it on sets every component and level bit and log target 1; turning it off sets all
  // three to zero.
  EXPECT_EQ(0, vi->vidozeEnableTracelogDebugMessages(1));  // 24
  EXPECT_EQ(0xFFFFFFFFu, tracelog.GetComponent());
  EXPECT_EQ(0xFFFFFFFFu, tracelog.GetTraceLevel());
  EXPECT_EQ(1u, tracelog.GetLogTarget());
  EXPECT_EQ(0, vi->vidozeEnableTracelogDebugMessages(0));
  EXPECT_EQ(0u, tracelog.GetComponent());
  EXPECT_EQ(0u, tracelog.GetTraceLevel());
  EXPECT_EQ(0u, tracelog.GetLogTarget());
  EXPECT_EQ(0, vi->vidozeSetOutputEnable(0));  // 25
  EXPECT_EQ(0, vidozeOutputEnable.load());
  // Switches output back on so that later tests still log.
  vi->vidozeSetOutputEnable(1);

  EXPECT_EQ(0, vi->vidozeUninit());  // word 4
  EXPECT_EQ(1, fake.uninits);
}

TEST_F(Api, ConfigurationFunctionsReturnLibraryOrCardStatus) {
  ASSERT_EQ(0, vidozeInit());
  // The transport succeeds but reports card status 0x0C. SetOsType passes that status on, and the
  // status check returns 1.
  fake.status = 0x0C;  // the card refuses
  EXPECT_EQ(0x0C, zovaSetOsTypeOnKel(3, 2));
  EXPECT_EQ(1, zovaGetKelStatus());
  fake.status = 0;
  // Three failures use up every retry, so the transport's code 0x212 comes back. calls is reset
  // before each function so both meet the same three failures.
  fake.results = {0x212, 0x212, 0x212};
  fake.calls = 0;
  EXPECT_EQ(0x212, zovaSetHostnameOnKel(3, (char*)"h"));
  fake.calls = 0;
  EXPECT_EQ(1, zovaGetKelStatus());
}

TEST_F(Api, RequestsBeforeInitAreRefusedSilently) {
  // Even with all tracing on, a refusal before init prints nothing and never calls the transport.
  TraceAllOn trace;
  StdoutCapture out;
  char text[16];
  int status = 0;
  EXPECT_EQ(VIDOZE_ERR_NOT_INITIALIZED, spcmpObjectName(3, (char*)"x", text, 16, &status));
  EXPECT_EQ(VIDOZE_ERR_NOT_INITIALIZED, spcmpObjectIdGet(3, 1, 1, 0, text, 16, &status));
  EXPECT_EQ(VIDOZE_ERR_NOT_INITIALIZED, spcmpObjectIdSet(3, 1, 1, 0, text, &status));
  EXPECT_EQ(VIDOZE_ERR_NOT_INITIALIZED, zovaSetTimeOnKel(3, 1, 0));
  EXPECT_EQ(1, zovaGetKelStatus());
  EXPECT_EQ(0, fake.calls);
  EXPECT_EQ("", out.Text());
}

TEST_F(Api, FilesNeedNoInit) {
  vt::TempDir dir;
  std::string local = dir.Write("a", "data");
  // File transfers go straight to the transport without an init, so fake.inits stays 0.
  EXPECT_EQ(0x215, zovaGetFile(3, &local[0], (char*)"b"));
  EXPECT_EQ("get " + local + " b", fake.lastFile);
  EXPECT_EQ(0x214, zovaPutFile(3, &local[0], (char*)"b"));
  EXPECT_EQ(0, fake.inits);
}

// A local file no transfer can use is refused before any transport runs.
TEST_F(Api, LocalFileMistakesNeverReachTheTransport) {
  vt::TempDir dir;
  std::string missing = dir.Path() + "/missing", inMissingDir = dir.Path() + "/no/x";
  std::string directory = dir.Path();
  // A put from a missing file or from a directory, and a fetch into a directory, a missing
  // directory or an empty path, all return 0x21A. errno is left as EISDIR or ENOENT.
  EXPECT_EQ(0x21A, zovaPutFile(3, &missing[0], (char*)"b"));
  EXPECT_EQ(0x21A, zovaPutFile(3, &directory[0], (char*)"b"));
  EXPECT_EQ(0x21A, zovaGetFile(3, &directory[0], (char*)"b"));
  EXPECT_EQ(EISDIR, errno);
  EXPECT_EQ(0x21A, zovaGetFile(3, &inMissingDir[0], (char*)"b"));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(0x21A, zovaGetFile(3, (char*)"", (char*)"b"));
  // The fake's file entries never ran.
  EXPECT_EQ("", fake.lastFile);
}

// A value goes to the card between double quotes (serial, HTTPS): one that
// could end them early, or that carries a control character, is refused
// there before it is sent; any other text passes unchanged. SPCMP over TCP
// carries the value as bytes of the message, no quotes: every value passes.
TEST_F(Api, ValuesThatCouldLeaveTheirQuotesAreRefused) {
  // Refused values hold a double quote or a control character (newline, tab, bell, DEL). Passed
  // values include a space, an apostrophe, UTF-8 bytes, an empty string and a backslash.
  const char* refused[] = {"x\" -O 3 \"y", "\"", "line\nbreak", "tab\there", "bell\a", "del\x7f"};
  const char* passed[] = {"blue sky", "it's", "caf\xc3\xa9", "", "a\\b -O 3"};
  for (unsigned transport = 0; transport < VIDOZE_TRANSPORT_COUNT; ++transport) {
    SCOPED_TRACE(transport);
    // Every column gets the same fake, so any difference between transports comes from the checks
    // in the API.
    vidozeReplaceTransportColumn(transport, &kFake);
    ASSERT_EQ(0, vidozeSetTransport(transport));
    ASSERT_EQ(0, vidozeInit());
    fake.calls = 0;
    int s = 0;
    // Every transport except SPCMP over TCP puts the value between quotes.
    bool quoted = transport != VIDOZE_TRANSPORT_TCP;
    for (const char* value : refused) {
      std::string v = value;
      if (!quoted) {
        // Over TCP even the otherwise refused values reach the transport byte for byte.
        EXPECT_EQ(0, spcmpObjectIdSet(3, 17, 9, 0, &v[0], &s)) << v;
        EXPECT_EQ(v, fake.lastValue);
        continue;
      }
      EXPECT_EQ(VIDOZE_ERR_INVALID_PARAMETER, spcmpObjectIdSet(3, 17, 9, 0, &v[0], &s)) << v;
      EXPECT_EQ(VIDOZE_ERR_INVALID_PARAMETER, zovaSetHostnameOnKel(3, &v[0])) << v;
      EXPECT_EQ(VIDOZE_ERR_INVALID_PARAMETER, zovaSetOsNameOnKel(3, &v[0])) << v;
    }
    if (quoted) {
      // No refused value reached the fake on a quoting transport.
      EXPECT_EQ(0, fake.calls);
    }
    for (const char* value : passed) {
      std::string v = value;
      EXPECT_EQ(0, spcmpObjectIdSet(3, 17, 9, 0, &v[0], &s)) << v;
      EXPECT_EQ(v, fake.lastValue);
    }
    // Uninit after each round brings the count back to zero, so the next column's init runs.
    vidozeUninit();
  }
}

TEST_F(Api, InvalidArgumentsNeverReachTheTransport) {
  ASSERT_EQ(0, vidozeInit());
  char b[16];
  int s = 0;
  struct Case {
    const char* what;
    int result;
  };
  // All calls run while the array is built, and only then are the results and the call count
  // checked.
  const Case cases[] = {
      {"name: null command", spcmpObjectName(3, nullptr, b, 16, &s)},
      {"name: null response", spcmpObjectName(3, b, nullptr, 16, &s)},
      {"name: zero size", spcmpObjectName(3, b, b, 0, &s)},
      {"name: negative size", spcmpObjectName(3, b, b, -5, &s)},
      {"name: null status", spcmpObjectName(3, b, b, 16, nullptr)},
      {"get: null value", spcmpObjectIdGet(3, 1, 1, 0, nullptr, 16, &s)},
      {"get: zero size", spcmpObjectIdGet(3, 1, 1, 0, b, 0, &s)},
      {"get: null status", spcmpObjectIdGet(3, 1, 1, 0, b, 16, nullptr)},
      {"set: null value", spcmpObjectIdSet(3, 1, 1, 0, nullptr, &s)},
      {"set: null status", spcmpObjectIdSet(3, 1, 1, 0, b, nullptr)},
  };
  for (const Case& c : cases) EXPECT_EQ(VIDOZE_ERR_INVALID_PARAMETER, c.result) << c.what;
  EXPECT_EQ(0, fake.calls);

  TraceAllOn trace;
  StdoutCapture out;
  // A refusal after init, with tracing on, logs "Invalid parameters" with the source file's name.
  spcmpObjectName(3, nullptr, b, 16, &s);
  EXPECT_NE(std::string::npos, out.Text().find("] File: kel_vidoze/src/vidoze_api.cpp, Line "));
  EXPECT_NE(std::string::npos, out.Text().find(" - Invalid parameters\n"));
}

TEST_F(Api, InitIsCounted) {
  EXPECT_EQ(0, vidozeInit());
  EXPECT_EQ(0, vidozeInit());
  // A second init only raises the count; the transport's init runs once.
  EXPECT_EQ(1, fake.inits) << "only the first init runs the transport's";
  EXPECT_EQ(0, vidozeUninit());
  // The first uninit only lowers the count; requests still work.
  EXPECT_EQ(0, fake.uninits);
  EXPECT_EQ(0, Get()) << "still initialised";
  EXPECT_EQ(0, vidozeUninit());
  EXPECT_EQ(1, fake.uninits);
  EXPECT_EQ(VIDOZE_ERR_NOT_INITIALIZED, Get());
  // With the count already at zero, another uninit returns 0 and does not call the transport.
  EXPECT_EQ(0, vidozeUninit()) << "a third does nothing";
  EXPECT_EQ(1, fake.uninits);
}

TEST_F(Api, FailedInitLeavesCountAtZero) {
  fake.initResult = 0x224;
  TraceAllOn trace;
  StdoutCapture out;
  // The warning prints the status in decimal: 0x224 is 548.
  EXPECT_EQ(0x224, vidozeInit());
  EXPECT_NE(std::string::npos,
            out.Text().find("WARN:  [         Vidoze] Transport init failed, status = 548\n"));
  EXPECT_EQ(VIDOZE_ERR_NOT_INITIALIZED, Get());
  fake.initResult = 0;
  EXPECT_EQ(0, vidozeInit());
  // The failed init left the count at zero, so the next one calls the transport's init again.
  EXPECT_EQ(2, fake.inits) << "the next init runs the whole initialisation again";
  EXPECT_EQ(0, vidozeUninit());
  EXPECT_EQ(1, fake.uninits);
}

TEST_F(Api, ConcurrentFirstInitRunsTransportInitOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    // Eight threads race into the first init; all must get 0.
    threads.emplace_back([&] {
      if (vidozeInit() != 0) failures.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(1, fake.inits);
  // Seven uninits leave the count at 1, and only the eighth reaches the transport.
  for (int i = 0; i < 7; ++i) vidozeUninit();
  EXPECT_EQ(0, fake.uninits);
  vidozeUninit();
  EXPECT_EQ(1, fake.uninits);
}

// The results the fake hands out, the return value expected from Get, and the number of transport
// calls expected.
struct RetryCase {
  std::vector<int> results;
  int expected;
  int calls;
};

TEST_F(Api, Retries) {
  ASSERT_EQ(0, vidozeInit());
  // A request is tried at most three times and stops at the first success; after three failures
  // the third's code comes back, and a fourth result is never used.
  const RetryCase cases[] = {
      {{}, 0, 1},
      {{0x212, 0x209}, 0, 3},                 // fails twice, then succeeds
      {{0x212, 0x209, 0x20B}, 0x20B, 3},      // three failures: the third's status
      {{0x212, 0x209, 0x20B, 0x20C}, 0x20B, 3},  // and never a fourth call
  };
  for (const RetryCase& c : cases) {
    fake.results = c.results;
    fake.calls = 0;
    EXPECT_EQ(c.expected, Get());
    EXPECT_EQ(c.calls, fake.calls);
  }
  // The controller's own status plays no part.
  fake.results = {};
  fake.calls = 0;
  fake.status = 5;
  char text[16];
  int status = 0;
  EXPECT_EQ(0, spcmpObjectName(3, (char*)"x", text, sizeof(text), &status));
  EXPECT_EQ(5, status);
  EXPECT_EQ(1, fake.calls);
}

TEST_F(Api, TransportSelection) {
  TraceAllOn trace;
  StdoutCapture out;
  // 3 is outside the valid transport range; it is refused with a log line naming the value, and
  // column 0 stays selected.
  EXPECT_EQ(VIDOZE_ERR_INVALID_TRANSPORT, vidozeSetTransport(3));
  EXPECT_NE(std::string::npos, out.Text().find(" - Invalid transport type [3]\n"));
  ASSERT_EQ(0, vidozeInit());
  EXPECT_EQ(0, Get());
  EXPECT_EQ(1, fake.calls) << "the installed transport stays";
}

TEST_F(Api, SessionInfoSelectsTheNetworkTransports) {
  // Only the column the session type selects holds the fake, so an init that reaches it shows that
  // column was chosen: SPCMP over TCP uses column 1, XML over HTTPS column 2.
  vidozeReplaceTransportColumn(0, nullptr);
  vidozeReplaceTransportColumn(1, &kFake);
  ZOVA_TRANSPORT_INFO info;
  memset(&info, 0, sizeof(info));
  info.sessionType = VIDOZE_SESSION_SPCMP_TCP;
  EXPECT_EQ(0, zovaSetTransportSessionInfo(&info));
  EXPECT_EQ(0, fake.inits) << "the record is handed over before vidozeInit";
  EXPECT_EQ(0, vidozeInit());
  EXPECT_EQ(1, fake.inits);
  EXPECT_EQ(0, vidozeUninit());

  // Session type 5 is refused, and the next init still runs column 1.
  info.sessionType = 5;
  EXPECT_EQ(VIDOZE_ERR_INVALID_TRANSPORT, zovaSetTransportSessionInfo(&info));
  EXPECT_EQ(0, vidozeInit());
  EXPECT_EQ(2, fake.inits) << "a refused record leaves the transport in place";
  EXPECT_EQ(0, vidozeUninit());

  vidozeReplaceTransportColumn(1, nullptr);
  vidozeReplaceTransportColumn(2, &kFake);
  info.sessionType = VIDOZE_SESSION_XML_HTTPS;
  EXPECT_EQ(0, zovaSetTransportSessionInfo(&info));
  EXPECT_EQ(0, vidozeInit());
  EXPECT_EQ(3, fake.inits);
}

// The XML transport checks the record it was handed before it connects.
TEST_F(Api, XmlTransportRefusesARecordWithoutAnAddress) {
  // Column 2 is left as it is, so the library's own XML transport runs init with this record.
  vidozeReplaceTransportColumn(0, nullptr);
  ZOVA_TRANSPORT_INFO info;
  memset(&info, 0, sizeof(info));
  info.sessionType = VIDOZE_SESSION_XML_HTTPS;
  strcpy(info.szAddress, "1.2.3");
  EXPECT_EQ(0, zovaSetTransportSessionInfo(&info));
  // The address "1.2.3" makes init fail, and the failed init leaves the library uninitialised.
  EXPECT_EQ(VIDOZE_ERR_INVALID_PARAMETER, vidozeInit());
  EXPECT_EQ(VIDOZE_ERR_NOT_INITIALIZED, Get());
}

}  // namespace
