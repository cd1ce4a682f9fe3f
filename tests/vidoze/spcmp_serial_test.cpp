// The serial transport against a fake service on the real socket path (each
// case in its own namespaces): request bytes, response checks, msgIDs, the
// service's reset status, and the refusals that send nothing.
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <string.h>

#include <string>

#include "proc_util.h"
#include "vidoze.h"
#include "vidoze_test_util.h"
#include "vidoze_transport.h"

namespace {

using vt::Bytes;

// Checks the SPCMP header of a request against its body and returns the body.
Bytes BodyOf(const Bytes& request, uint8_t firstByte) {
  // Frame layout as checked here: byte 0 is the request type, bytes 1 and 2 hold the whole frame's
  // length low byte first, byte 3 the msgID, and the last byte a checksum over all bytes before
  // it. The body lies between byte 3 and the checksum. For "getniccfg" (9 bytes) the frame is 4 +
  // 9 + 1 = 14 bytes, so bytes 1 and 2 read 0x0E 0x00. Five bytes is the smallest frame, one with
  // an empty body.
  EXPECT_GE(request.size(), 5u);
  EXPECT_EQ(firstByte, request[0]);
  EXPECT_EQ(request.size(), (size_t)(request[1] | request[2] << 8));
  EXPECT_EQ(kt::Checksum(request.data(), request.size() - 1), request.back());
  return Bytes(request.begin() + 4, request.end() - 1);
}

// Each test starts the fixture's fake service with its own responder; Command always addresses
// card 3 through the serial transport directly, not through the API's retries.
class Serial : public ::testing::Test {
 protected:
  void Serve(vt::FakeService::Responder r) { ASSERT_TRUE(service.Start(std::move(r))); }
  int Command(const char* line, char* out, int size, int* status) {
    // The cast only matches the C signature, which takes a non-const char*.
    return spcmpSerialObjectName(3, (char*)line, out, size, status);
  }
  vt::FakeService service;
};

// Commands go out with first byte 0x50 and event polls ("getevents") with 0x58, both carrying the
// line as plain text.
TEST_F(Serial, CommandAndEventPollBytes) {
  Serve(vt::FakeService::Answer(vt::Text("done")));
  char out[64];
  int status = -1;
  ASSERT_EQ(0, Command("getniccfg", out, sizeof(out), &status));
  ASSERT_EQ(0, Command("getevents -t30", out, sizeof(out), &status));
  auto requests = service.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(vt::Text("getniccfg"), BodyOf(requests[0], 0x50));
  EXPECT_EQ(vt::Text("getevents -t30"), BodyOf(requests[1], 0x58));
  EXPECT_EQ(0, status);
  EXPECT_STREQ("done", out);
  // Close notices can reach the service after the call has returned, hence the wait of up to 2000
  // ms rather than a direct count.
  EXPECT_TRUE(kt::WaitFor([&] { return service.CloseNotices() == 2; }, 2000))
      << "each exchange ends with a close notice";
}

TEST_F(Serial, ObjectReadBody) {
  Serve(vt::FakeService::Answer(vt::Text("192.168.0.120")));
  char value[32];
  int status = -1;
  // The second call passes values above one byte to show how each is cut to its low byte.
  ASSERT_EQ(0, spcmpSerialObjectIdGet(3, 16, 2, 0, value, sizeof(value), &status));
  ASSERT_EQ(0, spcmpSerialObjectIdGet(3, 0x117, 0x103, 0x1FF, value, sizeof(value), &status));
  auto requests = service.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ((Bytes{0x90, 0x00, 0x02, 0x00}), BodyOf(requests[0], 0x30));
  // Worked: group 0x117 gives 0x80 | 0x17 = 0x97, index 0x1FF gives 0xFF, object 0x103 gives 0x03;
  // the last body byte stays 0.
  EXPECT_EQ((Bytes{0x97, 0xFF, 0x03, 0x00}), BodyOf(requests[1], 0x30)) << "low bytes only";
  EXPECT_STREQ("192.168.0.120", value);
}

// One setoid call: the index and value passed, the expected return, and the exact line the service
// should receive.
struct SetoidCase {
  int index;
  std::string value;
  int result;
  std::string line;  // empty: nothing is sent
};

TEST_F(Serial, SetoidLines) {
  Serve(vt::FakeService::Answer(vt::Text("")));
  // "setoid -G 17 -O 2 -i 3 \"\"" is 25 characters; the value fills the rest.
  const std::string fits(512 - 1 - 25, 'v');
  // Index 0 leaves "-i" out, indexes up to 16 are accepted, and 17 or -1 are refused. A line of
  // 511 characters (25 + 486 for fits) still goes out; one more 'v' makes 512 and is refused, as
  // is a 600-character value.
  const SetoidCase cases[] = {
      {0, "abc", 0, "setoid -G 17 -O 2 \"abc\""},
      {3, "abc", 0, "setoid -G 17 -O 2 -i 3 \"abc\""},
      {16, "x", 0, "setoid -G 17 -O 2 -i 16 \"x\""},
      {3, fits, 0, "setoid -G 17 -O 2 -i 3 \"" + fits + "\""},
      {3, fits + "v", VIDOZE_ERR_INVALID_PARAMETER, ""},
      {0, std::string(600, 'w'), VIDOZE_ERR_INVALID_PARAMETER, ""},
      {17, "abc", VIDOZE_ERR_INVALID_PARAMETER, ""},
      {-1, "abc", VIDOZE_ERR_INVALID_PARAMETER, ""},
  };
  // Counts the requests that should have reached the service so far; a refused call must leave
  // this number unchanged.
  size_t sent = 0;
  for (const SetoidCase& c : cases) {
    int status = -1;
    EXPECT_EQ(c.result, spcmpSerialObjectIdSet(3, 17, 2, c.index, (char*)c.value.c_str(), &status))
        << c.index << " " << c.value.size();
    auto requests = service.Requests();
    if (c.line.empty()) {
      EXPECT_EQ(sent, requests.size()) << "refused before anything is sent";
      continue;
    }
    // The expected count goes up before the comparison, since this case's request is now supposed
    // to be there.
    ASSERT_EQ(++sent, requests.size());
    EXPECT_EQ(vt::Text(c.line), BodyOf(requests.back(), 0x50));
    EXPECT_EQ(0, status);
  }
  // Each accepted setoid used its own connection, and refused ones opened none.
  EXPECT_EQ((int)sent, service.Connections());
}

TEST_F(Serial, ConsecutiveMsgIdsAlsoAfterAFailure) {
  // The first answer carries the wrong type: that request fails after its
  // msgID was taken, and the next one still uses the following msgID.
  std::atomic<int> n{0};
  // n counts the answers given, so only the first reply (n was 0) gets type 4. Every reply echoes
  // the request's msgID from byte 3, which leaves the type as the only thing wrong.
  Serve([&](const Bytes& request) {
    uint8_t type = n.fetch_add(1) == 0 ? 4 : 6;
    return vt::Frame(2, vt::Response(type, request[3], 0, vt::Text("x")));
  });
  char out[16];
  int status = 0;
  EXPECT_EQ(VIDOZE_ERR_INVALID_MESSAGE_TYPE, Command("a", out, sizeof(out), &status));
  EXPECT_EQ(0, Command("b", out, sizeof(out), &status));
  EXPECT_EQ(0, Command("c", out, sizeof(out), &status));
  auto requests = service.Requests();
  ASSERT_EQ(3u, requests.size());
  // The cast keeps the comparison in one byte, so a msgID of 255 followed by 0 still counts as
  // consecutive.
  EXPECT_EQ((uint8_t)(requests[0][3] + 1), requests[1][3]);
  EXPECT_EQ((uint8_t)(requests[1][3] + 1), requests[2][3]);
}

struct ResponseCase {
  const char* what;
  std::function<Bytes(const Bytes&)> reply;
  int result;
};

TEST_F(Serial, ResponseChecks) {
  // Builds a responder from an answer type, an offset added to the request's msgID, and a number
  // of 'd' data bytes. The cases show that an answer with no data bytes is 9 bytes long, so each
  // data byte adds one to that.
  auto response = [](uint8_t type, int idShift, size_t dataLength) {
    return [=](const Bytes& r) {
      return vt::Frame(2, vt::Response(type, (uint8_t)(r[3] + idShift), 0, Bytes(dataLength, 'd')));
    };
  };
  const ResponseCase cases[] = {
      {"wrong msgID", response(6, 1, 4), VIDOZE_ERR_INVALID_MESSAGE_ID},
      {"type 4 to a command", response(4, 0, 4), VIDOZE_ERR_INVALID_MESSAGE_TYPE},
      {"exactly 9 bytes", response(6, 0, 0), VIDOZE_ERR_INVALID_RESPONSE},
      {"10 bytes", response(6, 0, 1), 0},
      {"longer than the room", response(6, 0, 200), VIDOZE_ERR_READ},
      {"reset in progress", [](const Bytes&) { return vt::StatusReply(-10); },
       VIDOZE_ERR_CONTROLLER_RESETTING},
      {"another status", [](const Bytes&) { return vt::StatusReply(-3); }, VIDOZE_ERR_READ},
  };
  // Each case runs its own fake service and stops it before the next case starts another on the
  // same socket path. The fixture's own service is never started in this test.
  for (const ResponseCase& c : cases) {
    vt::FakeService fake;
    ASSERT_TRUE(fake.Start(c.reply));
    char out[64];
    int status = 0;
    EXPECT_EQ(c.result, Command("cmd", out, sizeof(out), &status)) << c.what;
    fake.Stop();
  }
}

// 20 bytes of response in 16 bytes of room: 11 data bytes and the status.
TEST_F(Serial, ResponseDataIsCopiedAsReceived) {
  // Eleven data bytes make a 20-byte answer (9 + 11); 16 bytes of room are still enough for them.
  Bytes data = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A'};
  Serve([&](const Bytes& r) { return vt::Frame(2, vt::Response(6, r[3], 0x2A, data)); });
  char out[24];
  memset(out, 0x7E, sizeof(out));
  int status = 0;
  ASSERT_EQ(0, Command("x", out, 16, &status));
  EXPECT_EQ(0x2A, status);
  EXPECT_EQ(0, memcmp(out, data.data(), 11));
  // Bytes 11 through 23 must keep 0x7E: no terminator is added after the data, and nothing is
  // written past it.
  for (int i = 11; i < 24; ++i) EXPECT_EQ(0x7E, out[i]) << "nothing appended at " << i;
}

// Through the API with vidozeInit done, the reset status is retried like any other failure. All
// three replies come back at once, so the whole call ends well within a second.
TEST_F(Serial, ResetInProgressThroughTheApi) {
  Serve([](const Bytes&) { return vt::StatusReply(-10); });
  ASSERT_EQ(0, vidozeInit());
  char out[64];
  int status = 0;
  long long start = kt::NowMs();
  EXPECT_EQ(VIDOZE_ERR_CONTROLLER_RESETTING,
            spcmpObjectName(3, (char*)"getniccfg", out, sizeof(out), &status));
  EXPECT_LT(kt::NowMs() - start, 1000) << "at once";
  EXPECT_EQ(3u, service.Requests().size()) << "retried like every failure";
  vidozeUninit();
}

TEST_F(Serial, InvalidArgumentsSendNothing) {
  Serve(vt::FakeService::Answer(vt::Text("")));
  char b[16];
  int s = 0;
  // Each call breaks one argument rule: a null command, zero room, a null status, an empty body, a
  // null body, a negative response size, or a body that is too long.
  EXPECT_EQ(0x202, spcmpSerialObjectName(3, nullptr, b, 16, &s));
  EXPECT_EQ(0x202, spcmpSerialObjectName(3, b, b, 0, &s));
  EXPECT_EQ(0x202, spcmpSerialObjectIdGet(3, 1, 1, 0, b, 0, &s));
  EXPECT_EQ(0x202, spcmpSerialObjectIdGet(3, 1, 1, 0, b, 16, nullptr));
  EXPECT_EQ(0x202, spcmpSerialSendMessage(3, 5, b, 0, b, 16, &s));
  EXPECT_EQ(0x202, spcmpSerialSendMessage(3, 5, nullptr, 4, b, 16, &s));
  EXPECT_EQ(0x202, spcmpSerialSendMessage(3, 5, b, 4, b, -1, &s));
  // 65531 body bytes + 4 header bytes + 1 checksum = 65536, one more than the 16-bit length field
  // can hold.
  EXPECT_EQ(0x202, spcmpSerialSendMessage(3, 5, b, 65531, b, 16, &s)) << "too long for the length field";
  // Zero connections shows that every refusal happened before the socket was opened.
  EXPECT_EQ(0, service.Connections());
}

// A null response hands back only the status byte.
TEST_F(Serial, NullResponseGivesStatusOnly) {
  Serve([](const Bytes& r) { return vt::Frame(2, vt::Response(6, r[3], 7, vt::Text("x"))); });
  char body[] = "cmd";
  int status = 0;
  // The body length 4 includes the terminating zero of "cmd"; with a null response pointer only
  // the status (7) comes back.
  EXPECT_EQ(0, spcmpSerialSendMessage(3, 5, body, 4, nullptr, 16, &status));
  EXPECT_EQ(7, status);
}

// No socket at all: nothing can answer, the request fails at once. A socket
// left behind by a service that is gone: two attempts a second apart.
TEST(SerialNoService, ConnectFailsAtOnceOrAfterTwoAttempts) {
  char out[16];
  int status = 0;
  long long start = kt::NowMs();
  // The socket file does not exist yet, so the connect fails without any wait.
  EXPECT_EQ(VIDOZE_ERR_CONNECT, spcmpSerialObjectName(3, (char*)"x", out, sizeof(out), &status));
  EXPECT_LT(kt::NowMs() - start, 500);

  // mkdir's result is ignored because the directory may already exist.
  mkdir("/var/run/kelsvc", 0700);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, "/var/run/kelsvc/.KelMessageHandlerService");
  ASSERT_EQ(0, bind(fd, (struct sockaddr*)&addr, sizeof(addr)));
  close(fd);  // the file stays, no one listens
  start = kt::NowMs();
  // Connecting to a socket file that no one listens on is refused each time; the one-second pause
  // between the two attempts sets the expected range of 950 to 1900 ms.
  EXPECT_EQ(VIDOZE_ERR_CONNECT, spcmpSerialObjectName(3, (char*)"x", out, sizeof(out), &status));
  long long elapsed = kt::NowMs() - start;
  EXPECT_GE(elapsed, 950) << "two attempts a second apart";
  EXPECT_LT(elapsed, 1900);
  // Removes the leftover socket file so that the path no longer exists.
  unlink(addr.sun_path);
}

// After the first event poll every exchange waits up to 60 s: an answer
// that comes after 6 s (beyond the first 5 s) still arrives.
TEST_F(Serial, EventPollLengthensTheReadTimeout) {
  std::atomic<int> n{0};
  // Only the second request (n was 1) is held for 6 s. Object reads (first byte 0x3_) get reply
  // type 4 and all others type 6, matching what ResponseChecks accepts.
  Serve([&](const Bytes& r) {
    if (n.fetch_add(1) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    return vt::Frame(2, vt::Response(r[0] >> 4 == 3 ? 4 : 6, r[3], 0, vt::Text("x")));
  });
  char out[16];
  int status = 0;
  ASSERT_EQ(0, Command("getevents -t30", out, sizeof(out), &status));
  // This read would fail if the 5 s timeout still applied; after the getevents poll it succeeds.
  EXPECT_EQ(0, spcmpSerialObjectIdGet(3, 16, 2, 0, out, sizeof(out), &status));
}

// msgId and timeout are shared by every thread of the program.
TEST_F(Serial, ThreadsGetDistinctMsgIds) {
  // Four threads each send ten commands at once, 40 requests in all.
  Serve(vt::FakeService::Answer(vt::Text("ok")));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        char out[16];
        int status = 0;
        if (Command("x", out, sizeof(out), &status) != 0) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  std::set<uint8_t> ids;
  for (const Bytes& r : service.Requests()) ids.insert(r[3]);
  // Forty distinct msgIDs in one byte: no two concurrent requests took the same value.
  EXPECT_EQ(40u, ids.size());
}

}  // namespace
