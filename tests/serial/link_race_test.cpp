// The link shared by the relay's two threads: the read thread resets it (and
// reads) while the write thread writes. Run under the sanitizers, these
// tests also show the sharing is free of data races.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "serial_driver.h"
#include "serial_test_util.h"

using st::Bytes;

namespace {

Bytes Message(size_t length, uint8_t seed) {
  Bytes m(length);
  for (size_t i = 0; i < length; ++i) m[i] = (uint8_t)(seed + i * 31);
  return m;
}

// Writes from one thread while another resets; returns how many writes gave
// anything but `expected`.
int WritesGoneWrong(DSerialConnection& link, int expected, const Bytes& message) {
  std::atomic<int> wrong(0);
  std::atomic<int> writing(1);
  std::thread writer([&] {
    Bytes copy = message;
    for (int i = 0; i < 400; ++i)
      if (link.Write(reinterpret_cast<char*>(copy.data()), (unsigned)copy.size(), 0) != expected) ++wrong;
    writing = 0;
  });
  std::thread resetter([&] {
    while (writing)
      if (link.Reset() != 0) ++wrong;
  });
  writer.join();
  resetter.join();
  return wrong;
}

TEST(LinkRace, DriverResetNeverRunsUnderAWrite) {
  st::Pty pty;
  pty.HoldSlave();
  DSerialDriver driver;
  ASSERT_EQ(driver.Open(&pty.path[0]), 0);
  std::atomic<int> draining(1);
  std::thread card([&] {
    while (draining) pty.Read(65536, 20);
  });
  Bytes message = Message(64, 7);
  EXPECT_EQ(WritesGoneWrong(driver, (int)st::Framed(message).size(), message), 0);
  draining = 0;
  card.join();
}

TEST(LinkRace, EmulationResetNeverRunsUnderAWrite) {
  DSerialConnection link;
  char name[] = SERIAL_EMULATION_NAME;
  ASSERT_EQ(link.Open(name), 0);
  Bytes message = Message(300, 1);
  EXPECT_EQ(WritesGoneWrong(link, 300, message), 0);
}

// Every read gives one whole message as written (a later write may replace
// an unread one, never mix with it).
TEST(LinkRace, EmulationReadsWholeMessagesWhileWriting) {
  DSerialConnection link;
  char name[] = SERIAL_EMULATION_NAME;
  ASSERT_EQ(link.Open(name), 0);
  std::atomic<int> writing(1);
  std::thread writer([&] {
    for (int k = 0; k < 500; ++k) {
      int i = 1 + k % 250;  // fits the first byte
      Bytes m = Message(1 + (size_t)(i % 200), (uint8_t)i);
      m[0] = (uint8_t)i;
      link.Write(reinterpret_cast<char*>(m.data()), (unsigned)m.size(), 0);
    }
    writing = 0;
  });
  int reads = 0;
  Bytes buffer(SERIAL_MAX_MESSAGE);
  while (writing || link.ReadyToRead(0)) {
    if (!link.ReadyToRead(10)) continue;
    int n = link.Read(reinterpret_cast<char*>(buffer.data()), SERIAL_MAX_MESSAGE, 0);
    if (n <= 0) continue;
    ++reads;
    int i = buffer[0];
    Bytes expected = Message(1 + (size_t)(i % 200), (uint8_t)i);
    expected[0] = (uint8_t)i;
    ASSERT_EQ(Bytes(buffer.begin(), buffer.begin() + n), expected) << "read " << reads;
  }
  writer.join();
  EXPECT_GT(reads, 0);
}

}  // namespace
