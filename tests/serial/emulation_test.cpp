// The "serialemulation" loopback: every message written is the next one read.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "dserial_connection.h"
#include "serial_test_util.h"
#include "proc_util.h"

using st::Bytes;

namespace {

// Expected as part of the trace of every device operation tried on a link that was never opened
// under the emulation name.
const char kNotEmulating[] =
    " - This function should NOT be called if not in SERIAL EMULATE mode!\n";

// Each test gets a fresh DSerialConnection, so no loopback content or open state carries between
// tests; the helpers only adapt Bytes to the char pointer and length the link takes.
class Emulation : public ::testing::Test {
 protected:
  // The name is taken by value so that &name[0] gives a writable char pointer that stays valid for
  // the whole call.
  int Open(std::string name) { return link.Open(&name[0]); }
  int Write(Bytes data) { return link.Write(reinterpret_cast<char*>(data.data()), (unsigned)data.size(), 0); }
  // The data of the next frame (result code checked by the caller).
  Bytes Read(unsigned length, int* result) {
    // The buffer is filled with 0xAA and one spare byte, and is then shrunk to the count Read
    // reported; a zero or negative result leaves an empty vector, and the code itself is kept in
    // *result.
    Bytes buffer(length + 1, 0xAA);
    *result = link.Read(reinterpret_cast<char*>(buffer.data()), length, 0);
    buffer.resize(*result > 0 ? (size_t)*result : 0);
    return buffer;
  }
  // Drops the result code, so an empty vector here stands for both a failed read and an empty
  // loopback.
  Bytes Read(unsigned length = SERIAL_MAX_MESSAGE) {
    int result;
    return Read(length, &result);
  }

  DSerialConnection link;
};

// All cases share one link, and that is fine only because every call is expected to fail and leave
// it unopened; each must both return OSC_FAILED and log the source file line and kNotEmulating.
TEST_F(Emulation, EveryDeviceOperationFailsOutsideEmulation) {
  struct Case {
    const char* name;
    std::function<int()> call;
  } cases[] = {
      {"Open(/dev/ttyS2)", [&] { return Open("/dev/ttyS2"); }},
      {"Close", [&] { return link.Close(); }},
      {"Reset", [&] { return link.Reset(); }},
      {"Read", [&] { int r; Read(10, &r); return r; }},
      {"Write", [&] { return Write({0x41}); }},
      {"ReadyToRead", [&] { return link.ReadyToRead(0); }},
      {"ReadByte", [&] { char c; return link.ReadByte(&c, 0); }},
      {"WaitForStartChar", [&] { return link.WaitForStartChar(0); }},
  };
  for (const Case& c : cases) {
    int result = 0;
    std::string log = st::TraceOf([&] { result = c.call(); });
    EXPECT_EQ(result, OSC_FAILED) << c.name;
    EXPECT_NE(log.find("ERROR: [SerialConnectio] File: kel_messagehandler/src/dserial_connection.cpp"),
              std::string::npos)
        << c.name << ": " << log;
    EXPECT_NE(log.find(kNotEmulating), std::string::npos) << c.name << ": " << log;
  }
}

// After one successful Open with the emulation name, a later Open with a real device name also
// returns 0, and Write returns the byte count (1).
TEST_F(Emulation, OnceEmulatingAnyNameOpens) {
  EXPECT_EQ(Open("serialemulation"), 0);
  EXPECT_EQ(Open("/dev/ttyS2"), 0);
  EXPECT_EQ(link.Reset(), 0);
  EXPECT_EQ(Write({0x41}), 1);
}

TEST_F(Emulation, EchoesEveryByteValue) {
  ASSERT_EQ(Open("serialemulation"), 0);
  EXPECT_EQ(link.ReadyToRead(0), 0);
  EXPECT_EQ(Write(st::AllByteValues()), 256);
  EXPECT_EQ(link.ReadyToRead(0), 1);
  EXPECT_EQ(Read(), st::AllByteValues());

  // ReadyToRead(100) on an empty loopback should wait out its timeout before returning 0; the 80
  // ms lower bound shows it waited, and the loose 1500 ms upper bound allows for scheduling delay.
  long long started = kt::NowMs();
  EXPECT_EQ(link.ReadyToRead(100), 0);
  long long waited = kt::NowMs() - started;
  EXPECT_GE(waited, 80);
  EXPECT_LT(waited, 1500);
}

TEST_F(Emulation, ReadyToReadWakesWhenAMessageIsWritten) {
  ASSERT_EQ(Open("serialemulation"), 0);
  // The writer sleeps 50 ms so that ReadyToRead is already waiting when the message arrives;
  // returning 1 in far less than the 5000 timeout shows that the write ends the wait.
  std::thread writer([&] {
    usleep(50 * 1000);
    Write({0x41, 0x42});
  });
  long long started = kt::NowMs();
  EXPECT_EQ(link.ReadyToRead(5000), 1);
  EXPECT_LT(kt::NowMs() - started, 1500);
  // Joined before Read so that the write has fully returned.
  writer.join();
  EXPECT_EQ(Read(), (Bytes{0x41, 0x42}));
}

TEST_F(Emulation, LargestMessageRoundTrips) {
  ASSERT_EQ(Open("serialemulation"), 0);
  Bytes message(SERIAL_MAX_MESSAGE);
  // The value i * 7 wraps modulo 256, so the bytes vary across the whole message instead of
  // repeating one value.
  for (size_t i = 0; i < message.size(); ++i) message[i] = (uint8_t)(i * 7);
  EXPECT_EQ(Write(message), (int)SERIAL_MAX_MESSAGE);
  EXPECT_EQ(Read(), message);
}

// The loopback holds a single message: the second write replaces the first, and once that is read,
// a further read reports 0.
TEST_F(Emulation, AnUnreadMessageIsReplaced) {
  ASSERT_EQ(Open("serialemulation"), 0);
  Write({0x01, 0x02, 0x03});
  Write({0x0A});
  EXPECT_EQ(Read(), (Bytes{0x0A}));
  int result;
  Read(10, &result);
  EXPECT_EQ(result, 0);
}

// Reading 4 of 10 bytes returns the first four and discards the rest of the frame, so nothing is
// left ready or readable.
TEST_F(Emulation, AShortReadConsumesTheWholeFrame) {
  ASSERT_EQ(Open("serialemulation"), 0);
  Write({0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39});
  EXPECT_EQ(Read(4), (Bytes{0x30, 0x31, 0x32, 0x33}));
  EXPECT_EQ(link.ReadyToRead(0), 0);
  int result;
  Read(10, &result);
  EXPECT_EQ(result, 0);
}

// 16390 is one past the largest message, which the framing test's 32780-byte frame (2 + 2 × 16389)
// puts at 16389 bytes; a closed link is refused here as an invalid parameter, not as a failure.
TEST_F(Emulation, RefusesBadParameters) {
  char byte = 0x41;
  struct Case {
    const char* name;
    std::function<int()> call;
    const char* line;
  } cases[] = {
      {"read null", [&] { return link.Read(nullptr, 10, 0); }, "Invalid parameter passed into read!\n"},
      {"read length 0", [&] { return link.Read(&byte, 0, 0); }, "Invalid parameter passed into read!\n"},
      {"read 16390", [&] { return link.Read(&byte, 16390, 0); }, "Invalid parameter passed into read!\n"},
      {"write null", [&] { return link.Write(nullptr, 1, 0); }, "Invalid parameter passed into write!\n"},
      {"write length 0", [&] { return link.Write(&byte, 0, 0); }, "Invalid parameter passed into write!\n"},
      {"write 16390", [&] { return link.Write(&byte, 16390, 0); }, "Invalid parameter passed into write!\n"},
      {"read closed", [&] { link.Close(); return link.Read(&byte, 1, 0); }, "Invalid parameter passed into read!\n"},
      {"write closed", [&] { link.Close(); return link.Write(&byte, 1, 0); }, "Invalid parameter passed into write!\n"},
  };
  for (const Case& c : cases) {
    // Reopened on every pass because the two closed-link cases leave the link closed for the next
    // case.
    ASSERT_EQ(Open("serialemulation"), 0);
    int result = 0;
    std::string log = st::TraceOf([&] { result = c.call(); });
    EXPECT_EQ(result, OSC_INVALID) << c.name;
    EXPECT_NE(log.find(c.line), std::string::npos) << c.name << ": " << log;
  }
}

// Close and Reset return 0 on an open link and OSC_FAILED, with no trace, once it is closed; Write
// on a closed link returns OSC_INVALID instead.
TEST_F(Emulation, CloseAndResetResults) {
  ASSERT_EQ(Open("serialemulation"), 0);
  EXPECT_EQ(link.Reset(), 0);
  EXPECT_EQ(link.Close(), 0);
  std::string log = st::TraceOf([&] {
    EXPECT_EQ(link.Close(), OSC_FAILED);
    EXPECT_EQ(link.Reset(), OSC_FAILED);
  });
  EXPECT_EQ(log, "");  // a closed link is no error worth a line
  EXPECT_EQ(Write({0x41}), OSC_INVALID);
}

// A message written before Close survives a reopen, but while the link is closed ReadyToRead
// reports 0 even though that message is pending.
TEST_F(Emulation, CloseKeepsTheLoopbackButNotItsReadyFlag) {
  ASSERT_EQ(Open("serialemulation"), 0);
  Write({0x41, 0x42});
  EXPECT_EQ(link.Close(), 0);
  EXPECT_EQ(link.ReadyToRead(0), 0);
  ASSERT_EQ(Open("serialemulation"), 0);
  EXPECT_EQ(Read(), (Bytes{0x41, 0x42}));
}

// In emulation, ReadByte returns 0 and leaves its output untouched, which the 0x55 sentinel shows.
TEST_F(Emulation, ReadByteDeliversNothing) {
  ASSERT_EQ(Open("serialemulation"), 0);
  Write({0x41});
  char c = 0x55;
  EXPECT_EQ(link.ReadByte(&c, 10), 0);
  EXPECT_EQ(c, 0x55);
}

// Both waits return 0 with the matching control byte in the loopback, while WaitForEndChar on a
// closed link returns OSC_INVALID.
TEST_F(Emulation, WaitForStartAndEndCharLookAtReadData) {
  ASSERT_EQ(Open("serialemulation"), 0);
  Write({0x02});  // escaped on the line, an STX again once read
  EXPECT_EQ(link.WaitForStartChar(0), 0);
  Write({0x03});
  EXPECT_EQ(link.WaitForEndChar(0), 0);
  link.Close();
  EXPECT_EQ(link.WaitForEndChar(0), OSC_INVALID);
}

}  // namespace
