// Framing on the serial line: AddFraming, the unframing rule, RemoveFraming.
#include <gtest/gtest.h>

#include <thread>

#include "dserial_connection.h"
#include "serial_test_util.h"

using st::Bytes;

namespace {

// Frames data into room bytes; the frame, or the result code when it fails.
int FrameInto(const Bytes& data, unsigned room, Bytes* out) {
  // A fresh link per call, so no state passes between calls. The data is copied because AddFraming
  // takes a non-const pointer, and length is the room on entry and the frame size on return.
  DSerialConnection link;
  Bytes source = data;
  out->assign(room, 0xAA);
  unsigned length = room;
  int result = link.AddFraming(reinterpret_cast<char*>(source.data()), (unsigned)source.size(),
                               reinterpret_cast<char*>(out->data()), &length);
  // On failure the output stays room bytes long, so callers go by the result code only.
  if (result == 0) out->resize(length);
  return result;
}

// Worked example: 01 02 1B 03 becomes STX, 01, ESC 02, ESC 1B, ESC 03, ETX, which is nine bytes.
// Empty data gives only STX ETX, and 0x00, 0x80 or 0x9B get no escape.
TEST(AddFraming, EscapesStxEtxAndEscOnly) {
  struct Case {
    const char* name;
    Bytes data;
    Bytes frame;
  } cases[] = {
      {"worked example", {0x01, 0x02, 0x1B, 0x03},
       {0x02, 0x01, 0x1B, 0x02, 0x1B, 0x1B, 0x1B, 0x03, 0x03}},
      {"empty", {}, {0x02, 0x03}},
      {"high bytes untouched", {0x80, 0xFF, 0x00, 0x82, 0x9B}, {0x02, 0x80, 0xFF, 0x00, 0x82, 0x9B, 0x03}},
      {"every value", st::AllByteValues(), st::Framed(st::AllByteValues())},
  };
  for (const Case& c : cases) {
    Bytes frame;
    ASSERT_EQ(FrameInto(c.data, 1024, &frame), 0) << c.name;
    EXPECT_EQ(frame, c.frame) << c.name;
  }
}

TEST(AddFraming, LargestMessageFillsTheLargestFrameExactly) {
  const uint8_t escaped[] = {0x02, 0x03, 0x1B};
  Bytes message(SERIAL_MAX_MESSAGE);
  // Cycling through the three escaped values doubles every byte, so the frame is 2 ×
  // SERIAL_MAX_MESSAGE + 2, which must be 32780 and exactly fill SERIAL_MAX_FRAME.
  for (size_t i = 0; i < message.size(); ++i) message[i] = escaped[i % 3];
  Bytes frame;
  ASSERT_EQ(FrameInto(message, SERIAL_MAX_FRAME, &frame), 0);
  EXPECT_EQ(frame.size(), 32780u);
  EXPECT_EQ(frame, st::Framed(message));

  // One byte less of room: refused, and nothing written at or past the room.
  DSerialConnection link;
  // The target is 16 bytes longer than the room and filled with 0xAA, so any write at or past
  // index SERIAL_MAX_FRAME - 1 shows up in the loop below.
  Bytes target(SERIAL_MAX_FRAME + 16, 0xAA);
  unsigned length = SERIAL_MAX_FRAME - 1;
  EXPECT_EQ(link.AddFraming(reinterpret_cast<char*>(message.data()), (unsigned)message.size(),
                            reinterpret_cast<char*>(target.data()), &length),
            OSC_NO_FIT);
  for (size_t i = SERIAL_MAX_FRAME - 1; i < target.size(); ++i) ASSERT_EQ(target[i], 0xAA) << i;
}

TEST(AddFraming, RoomCountsStartAndEndBytes) {
  Bytes frame;
  // Three data bytes need five with STX and ETX, so room 4 is refused; even empty data needs two
  // bytes, so room 1 fails.
  EXPECT_EQ(FrameInto({0x41, 0x42, 0x43}, 5, &frame), 0);
  EXPECT_EQ(FrameInto({0x41, 0x42, 0x43}, 4, &frame), OSC_NO_FIT);
  EXPECT_EQ(FrameInto({0x41, 0x42}, 4, &frame), 0);
  EXPECT_EQ(FrameInto({0x41, 0x02}, 4, &frame), OSC_NO_FIT);  // the escape needs a byte too
  EXPECT_EQ(FrameInto({}, 1, &frame), OSC_NO_FIT);
}

struct Unframed {
  Bytes data;
  // started is true once an STX has begun a frame; ended is true once Put returned 1 on the
  // closing ETX.
  size_t consumed;  // bytes taken up to and including the ETX
  bool ended;
  bool started;
};

// Feeds the line one byte at a time until Put returns 1 or the bytes run out. The 8 sentinel bytes
// past length catch any write past the caller's length, and Stored() gives how many data bytes
// were kept.
Unframed Unframe(const Bytes& line, unsigned length) {
  Bytes buffer(length + 8, 0xAA);
  DSerialUnframer unframer(reinterpret_cast<char*>(buffer.data()), length);
  Unframed result{{}, 0, false, false};
  while (result.consumed < line.size() && !result.ended)
    result.ended = unframer.Put(line[result.consumed++]) == 1;
  for (size_t i = length; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xAA) << "written past the length";
  result.data.assign(buffer.begin(), buffer.begin() + unframer.Stored());
  result.started = unframer.Started();
  return result;
}

// While hunting, an escaped STX and a lone ETX are noise. Inside a frame, a bare STX is data. Data
// past the caller's length is dropped, but bytes are still consumed up to the real ETX. In the
// cut-escape case, length 1 keeps 41, yet ESC 03 still escapes, so the ETX at index 5 ends the
// frame: 6 consumed.
TEST(Unframing, HuntsCollectsAndConsumesTheWholeFrame) {
  struct Case {
    const char* name;
    Bytes line;
    unsigned length;
    Bytes data;
    size_t consumed;
  } cases[] = {
      {"plain", {0x02, 0x41, 0x03}, 10, {0x41}, 3},
      {"escaped STX in the noise starts nothing", {0x1B, 0x02, 0x41, 0x02, 0x42, 0x03}, 10, {0x42}, 6},
      {"noise with an ETX", {0x41, 0x03, 0x42, 0x02, 0x43, 0x03}, 10, {0x43}, 6},
      {"escaped ESC before a real STX", {0x1B, 0x1B, 0x02, 0x41, 0x03}, 10, {0x41}, 5},
      {"escaped data", {0x02, 0x1B, 0x02, 0x1B, 0x03, 0x1B, 0x1B, 0x03}, 10, {0x02, 0x03, 0x1B}, 8},
      {"unescaped STX inside is data", {0x02, 0x41, 0x02, 0x42, 0x03}, 10, {0x41, 0x02, 0x42}, 5},
      {"high bytes", {0x02, 0x80, 0xFF, 0x9B, 0x03}, 10, {0x80, 0xFF, 0x9B}, 5},
      {"empty frame", {0x02, 0x03}, 10, {}, 2},
      {"cut to the caller's length, frame consumed",
       {0x02, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x03, 0x02, 0x44, 0x03}, 4,
       {0x30, 0x31, 0x32, 0x33}, 12},
      {"escape counted after the cut", {0x02, 0x41, 0x1B, 0x03, 0x42, 0x03}, 1, {0x41}, 6},
  };
  for (const Case& c : cases) {
    Unframed u = Unframe(c.line, c.length);
    EXPECT_TRUE(u.ended) << c.name;
    EXPECT_EQ(u.data, c.data) << c.name;
    EXPECT_EQ(u.consumed, c.consumed) << c.name;
  }
}

// Hunting never starts on an escaped STX. A started frame with no ETX keeps the data gathered so
// far.
TEST(Unframing, RunningOutOfBytes) {
  Unframed hunting = Unframe({0x41, 0x1B, 0x02, 0x42}, 10);
  EXPECT_FALSE(hunting.started);
  EXPECT_FALSE(hunting.ended);
  Unframed collecting = Unframe({0x41, 0x02, 0x42, 0x43}, 10);
  EXPECT_TRUE(collecting.started);
  EXPECT_FALSE(collecting.ended);
  EXPECT_EQ(collecting.data, (Bytes{0x42, 0x43}));
}

// RemoveFraming over a sequence of calls; the escape state carries over.
TEST(RemoveFraming, DropsEscapesAcrossCalls) {
  struct Call {
    Bytes in;
    Bytes out;
  };
  struct Case {
    const char* name;
    std::vector<Call> calls;
  } cases[] = {
      {"escaped ESC", {{{0x41, 0x1B, 0x1B, 0x42}, {0x41, 0x1B, 0x42}}}},
      {"STX and ETX stay", {{{0x02, 0x1B, 0x03, 0x03}, {0x02, 0x03, 0x03}}}},
      {"ESC at the end makes the next first byte literal", {{{0x1B}, {}}, {{0x1B, 0x43}, {0x1B, 0x43}}}},
      {"then the state is clear again", {{{0x41, 0x1B}, {0x41}}, {{0x1B}, {0x1B}}, {{0x1B, 0x44}, {0x44}}}},
      {"empty call keeps a pending escape", {{{0x1B}, {}}, {{}, {}}, {{0x1B}, {0x1B}}}},
  };
  // A fresh link per case, but the clearing call below still runs first, because the escape state
  // follows the thread, as the next test shows.
  for (const Case& c : cases) {
    DSerialConnection link;
    Bytes clear{0x41};  // leaves no escape pending from an earlier case
    unsigned clearLength = 1;
    link.RemoveFraming(reinterpret_cast<char*>(clear.data()), &clearLength);
    for (size_t i = 0; i < c.calls.size(); ++i) {
      Bytes buffer = c.calls[i].in;
      unsigned length = (unsigned)buffer.size();
      // The return value is the input length, while length comes back reduced by the escapes
      // removed.
      int result = link.RemoveFraming(reinterpret_cast<char*>(buffer.data()), &length);
      EXPECT_EQ(result, (int)c.calls[i].in.size()) << c.name << " call " << i;
      buffer.resize(length);
      EXPECT_EQ(buffer, c.calls[i].out) << c.name << " call " << i;
    }
  }
}

// The pending escape belongs to the thread whose stream it came from.
TEST(RemoveFraming, AnEscapeDoesNotCrossThreads) {
  // The main thread leaves an ESC pending. The other thread's first ESC is still a fresh escape
  // (1B 1B 42 becomes 1B 42), and back on the main thread the pending ESC makes 1B literal (1B 43
  // stays).
  DSerialConnection link;
  Bytes first{0x41, 0x1B};
  unsigned length = 2;
  link.RemoveFraming(reinterpret_cast<char*>(first.data()), &length);
  Bytes other{0x1B, 0x1B, 0x42};
  unsigned otherLength = 3;
  std::thread([&] { link.RemoveFraming(reinterpret_cast<char*>(other.data()), &otherLength); }).join();
  other.resize(otherLength);
  EXPECT_EQ(other, (Bytes{0x1B, 0x42}));
  Bytes mine{0x1B, 0x43};
  unsigned mineLength = 2;
  link.RemoveFraming(reinterpret_cast<char*>(mine.data()), &mineLength);
  mine.resize(mineLength);
  EXPECT_EQ(mine, (Bytes{0x1B, 0x43}));
}

}  // namespace
