// The serial driver on a real pseudo-terminal: the driver opens the slave,
// which starts in the default cooked mode; the test is the card on the master.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "proc_util.h"
#include "serial_driver.h"
#include "serial_test_util.h"

using st::Bytes;

namespace {

const char kDriverError[] = "ERROR: [LinuxSerialInte] File: kel_messagehandler/src/linux/serial_driver.cpp, Line ";

class Driver : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(pty.path.empty()); }
  int Open() { return driver.Open(&pty.path[0]); }
  int Write(Bytes data) {
    return driver.Write(reinterpret_cast<char*>(data.data()), (unsigned)data.size(), 0);
  }
  Bytes Read(unsigned length, int timeout, int* result) {
    Bytes buffer(length + 1, 0xAA);
    *result = driver.Read(reinterpret_cast<char*>(buffer.data()), length, timeout);
    buffer.resize(*result > 0 ? (size_t)*result : 0);
    return buffer;
  }
  Bytes Read(unsigned length = SERIAL_MAX_MESSAGE, int timeout = 2000) {
    int result;
    return Read(length, timeout, &result);
  }

  st::Pty pty;
  DSerialDriver driver;
};

TEST_F(Driver, OpenMakesTheCookedLineRawAndKeepsItsSpeed) {
  int slave = open(pty.path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  struct termios before;
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  close(slave);
  ASSERT_TRUE(before.c_lflag & ICANON) << "a new pty should start cooked";
  ASSERT_TRUE(before.c_lflag & ECHO);

  ASSERT_EQ(Open(), 0);
  struct termios after;
  ASSERT_EQ(tcgetattr(pty.master, &after), 0);  // the master reports the slave's settings
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
  EXPECT_EQ(after.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | BRKINT | PARMRK), 0u);
  EXPECT_EQ(after.c_oflag & OPOST, 0u);
  EXPECT_EQ(after.c_cflag & (CSIZE | PARENB), (tcflag_t)CS8);
  EXPECT_TRUE(after.c_cflag & CREAD);
  EXPECT_TRUE(after.c_cflag & CLOCAL);
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
}

TEST_F(Driver, EveryByteValueCrossesBothWaysIntact) {
  ASSERT_EQ(Open(), 0);
  Bytes frame = st::Framed(st::AllByteValues());
  EXPECT_EQ(Write(st::AllByteValues()), (int)frame.size());
  EXPECT_EQ(pty.Read(frame.size() + 1, 500), frame);  // nothing added, nothing lost

  ASSERT_TRUE(pty.Write(frame));
  EXPECT_EQ(Read(), st::AllByteValues());
  EXPECT_TRUE(pty.Read(1, 200).empty()) << "the line echoed";
}

TEST_F(Driver, ReadHuntsForTheFrameAndUnescapes) {
  ASSERT_EQ(Open(), 0);
  struct Case {
    const char* name;
    Bytes line;
    unsigned length;
    Bytes data;
  } cases[] = {
      {"noise before STX", {0x41, 0x03, 0x0D, 0x0A, 0x02, 0x61, 0x03}, 100, {0x61}},
      {"escaped STX in the noise", {0x1B, 0x02, 0x41, 0x02, 0x42, 0x03}, 100, {0x42}},
      {"escaped frame bytes are data", {0x02, 0x1B, 0x02, 0x1B, 0x03, 0x1B, 0x1B, 0x03}, 100, {0x02, 0x03, 0x1B}},
      {"cut to length, rest of frame dropped", {0x02, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x03}, 2, {0x30, 0x31}},
      {"next frame starts after that ETX", {0x02, 0x44, 0x03}, 100, {0x44}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(pty.Write(c.line));
    EXPECT_EQ(Read(c.length), c.data) << c.name;
  }
}

TEST_F(Driver, ALineThatGoesSilentMidFrameGivesWhatCame) {
  ASSERT_EQ(Open(), 0);
  ASSERT_TRUE(pty.Write({0x02, 0x41, 0x1B, 0x03, 0x42}));
  long long started = kt::NowMs();
  int result;
  Bytes data = Read(100, 300, &result);
  long long waited = kt::NowMs() - started;
  EXPECT_EQ(data, (Bytes{0x41, 0x03, 0x42}));
  EXPECT_GE(waited, 250);
  EXPECT_LT(waited, 2000);
}

// A card that sends a byte now and then never completes its frame: the
// reader gives the frame up after six byte time-outs instead of waiting for
// as long as the bytes keep coming.
TEST_F(Driver, AFrameThatNeverCompletesIsGivenUpAfterItsBound) {
  ASSERT_EQ(Open(), 0);
  std::atomic<int> stop(0);
  std::thread card([&] {
    pty.Write({0x02});
    for (int i = 0; i < 80 && !stop; ++i) {  // 8 s at most
      pty.Write({0x41});
      usleep(100 * 1000);
    }
  });
  long long started = kt::NowMs();
  int result;
  Bytes data = Read(100, 300, &result);
  long long waited = kt::NowMs() - started;
  stop = 1;
  card.join();
  EXPECT_GE(waited, 1500);
  EXPECT_LT(waited, 4000) << "the frame's bound is 6 x 300 ms";
  EXPECT_GE(data.size(), 5u);
  EXPECT_EQ(data.back(), 0x41) << "no ETX: the frame is cut short";
}

TEST_F(Driver, ASilentLineTimesOut) {
  ASSERT_EQ(Open(), 0);
  char c;
  long long started = kt::NowMs();
  EXPECT_EQ(driver.ReadByte(&c, 100), OSC_TIMEOUT);
  long long waited = kt::NowMs() - started;
  EXPECT_GE(waited, 80);
  EXPECT_LT(waited, 1500);

  int result = -1;
  started = kt::NowMs();
  std::string log = st::TraceOf([&] { Read(100, 150, &result); });
  waited = kt::NowMs() - started;
  EXPECT_EQ(result, 0);
  EXPECT_GE(waited, 120);
  EXPECT_LT(waited, 1500);
  EXPECT_NE(log.find(kDriverError), std::string::npos) << log;
  EXPECT_NE(log.find(" - DSerialDriver::Read: Failed to find the start of a frame!\n"), std::string::npos) << log;
}

TEST_F(Driver, ReadLimits) {
  ASSERT_EQ(Open(), 0);
  char byte;
  std::string log = st::TraceOf([&] {
    EXPECT_EQ(driver.Read(&byte, 16390, 100), OSC_INVALID);
    EXPECT_EQ(driver.Read(&byte, 0, 100), OSC_INVALID);
    EXPECT_EQ(driver.Read(nullptr, 10, 100), OSC_INVALID);
  });
  EXPECT_EQ(log, "");

  Bytes largest(SERIAL_MAX_MESSAGE);
  for (size_t i = 0; i < largest.size(); ++i) largest[i] = (uint8_t)(i * 13);
  // The frame is larger than the line's buffer: the card writes while the host reads.
  std::thread card([&] { pty.Write(st::Framed(largest)); });
  int result;
  Bytes data = Read(SERIAL_MAX_MESSAGE, 2000, &result);
  card.join();
  EXPECT_EQ(result, (int)SERIAL_MAX_MESSAGE);
  EXPECT_EQ(data, largest);
}

TEST_F(Driver, ASecondOpenClosesAndFails) {
  ASSERT_EQ(Open(), 0);
  int result = 0;
  std::string log = st::TraceOf([&] { result = Open(); });
  EXPECT_EQ(result, OSC_FAILED);
  EXPECT_NE(log.find(std::string(kDriverError)), std::string::npos) << log;
  EXPECT_NE(log.find(" - DSerialDriver::Open: Failed to open serial device, it is already open!\n"),
            std::string::npos)
      << log;

  log = st::TraceOf([&] { result = Write({0x41}); });
  EXPECT_EQ(result, OSC_INVALID);
  EXPECT_NE(log.find(" - DSerialDriver::Write - Invalid parameter!, m_fdSerial = -1\n"), std::string::npos) << log;
  // A closed link reports "no input" after the time-out, like a quiet line:
  // returning at once made the read thread spin on a link a failed reset
  // had closed.
  long long started = kt::NowMs();
  EXPECT_EQ(driver.ReadyToRead(100), 0);
  EXPECT_GE(kt::NowMs() - started, 90);

  EXPECT_EQ(Open(), 0);  // it was closed, so it opens again
}

// Whether the terminal at path is in exclusive mode (root may still open it).
int ExclusiveMode(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  int exclusive = -1;
  if (fd >= 0 && ioctl(fd, TIOCGEXCL, &exclusive) != 0) exclusive = -1;
  if (fd >= 0) close(fd);
  return exclusive;
}

// The line is one driver's alone while open: another fails on it, under the
// same name or through a link, and gets it once the first has closed it.
// The terminal is in exclusive mode meanwhile, and not after Close.
TEST_F(Driver, LineIsExclusiveWhileOpen) {
  char linkDir[] = "/tmp/kel_serial_link_XXXXXX";
  ASSERT_NE(mkdtemp(linkDir), nullptr);
  std::string link = std::string(linkDir) + "/ttyKEL";
  ASSERT_EQ(symlink(pty.path.c_str(), link.c_str()), 0);

  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(ExclusiveMode(pty.path), 1);
  for (std::string name : {pty.path, link}) {
    DSerialDriver second;
    int result = 0;
    std::string log = st::TraceOf([&] { result = second.Open(&name[0]); });
    EXPECT_EQ(result, OSC_FAILED) << name;
    EXPECT_NE(log.find(" - \nError: Failed to open serial device " + name + "!, errno = "), std::string::npos) << log;
  }
  EXPECT_EQ(Write({0x41}), 3) << "the first driver lost the line";
  EXPECT_EQ(pty.Read(3, 1000), st::Framed({0x41}));

  EXPECT_EQ(driver.Close(), 0);
  EXPECT_EQ(ExclusiveMode(pty.path), 0);
  DSerialDriver second;
  EXPECT_EQ(second.Open(&link[0]), 0);
  unlink(link.c_str());
  rmdir(linkDir);
}

TEST_F(Driver, OpenFailures) {
  struct Case {
    const char* name;
    char* device;
    const char* line;
  } cases[] = {
      {"missing device", (char*)"/nonexistent/ttyKEL",
       " - \nError: Failed to open serial device /nonexistent/ttyKEL!, errno = 2 (No such file or directory)\n"},
      {"no name", nullptr, " - Invalid devicename specified in open\n"},
  };
  for (const Case& c : cases) {
    int result = 0;
    std::string log = st::TraceOf([&] { result = driver.Open(c.device); });
    EXPECT_EQ(result, OSC_FAILED) << c.name;
    EXPECT_NE(log.find(c.line), std::string::npos) << c.name << ": " << log;
    EXPECT_EQ(Write({0x41}), OSC_INVALID) << c.name << ": left open";
  }
}

TEST_F(Driver, WriteFramesTheMessage) {
  ASSERT_EQ(Open(), 0);
  Bytes ten{0x50, 0x0A, 0x00, 0x02, 0x41, 0x1B, 0x42, 0x43, 0x44, 0x45};
  EXPECT_EQ(Write(ten), 14);
  EXPECT_EQ(pty.Read(15, 500), st::Framed(ten));

  Bytes tooLarge(SERIAL_MAX_MESSAGE + 1, 0x1B);  // frames to 32782 bytes
  EXPECT_EQ(Write(tooLarge), OSC_NO_FIT);
  EXPECT_TRUE(pty.Read(1, 100).empty());
}

TEST_F(Driver, ReadyToReadWaitsForInput) {
  ASSERT_EQ(Open(), 0);
  long long started = kt::NowMs();
  EXPECT_EQ(driver.ReadyToRead(100), 0);
  long long waited = kt::NowMs() - started;
  EXPECT_GE(waited, 80);
  EXPECT_LT(waited, 1500);

  std::thread card([&] {
    usleep(50 * 1000);
    pty.Write({0x02, 0x41, 0x03});
  });
  started = kt::NowMs();
  EXPECT_EQ(driver.ReadyToRead(5000), 1);
  EXPECT_LT(kt::NowMs() - started, 1500);
  card.join();
  EXPECT_EQ(Read(), (Bytes{0x41}));
}

TEST_F(Driver, AHungUpLineFailsWritesAndDoesNotSpinTheReader) {
  ASSERT_EQ(Open(), 0);
  pty.HangUp();
  int result = 0;
  std::string log = st::TraceOf([&] { result = Write({0x41, 0x42}); });
  EXPECT_EQ(result, OSC_FAILED);  // a failure, so the relay resets the link
  EXPECT_NE(log.find(" - Failed write operation!\n"), std::string::npos) << log;

  // A hung-up line reads as ended at once; it must still look idle for the
  // whole time-out, or the read thread would spin on it.
  long long started = kt::NowMs();
  EXPECT_EQ(driver.ReadyToRead(100), 0);
  EXPECT_GE(kt::NowMs() - started, 80);
  char c;
  started = kt::NowMs();
  EXPECT_EQ(driver.ReadByte(&c, 100), OSC_TIMEOUT);
  EXPECT_GE(kt::NowMs() - started, 80);
}

TEST_F(Driver, ReadByteRefusesAClosedDriverOrNoTarget) {
  char c;
  std::string log = st::TraceOf([&] { EXPECT_EQ(driver.ReadByte(&c, 10), 0); });
  EXPECT_NE(log.find(" - Invalid parameter!\n"), std::string::npos) << log;
  ASSERT_EQ(Open(), 0);
  log = st::TraceOf([&] { EXPECT_EQ(driver.ReadByte(nullptr, 10), 0); });
  EXPECT_NE(log.find(" - Invalid parameter!\n"), std::string::npos) << log;
}

TEST_F(Driver, ResetReopensTheSameDevice) {
  pty.HoldSlave();
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(driver.Reset(), 0);
  EXPECT_EQ(Write({0x41}), 3);
  EXPECT_EQ(pty.Read(3, 500), (Bytes{0x02, 0x41, 0x03}));
  EXPECT_EQ(driver.Close(), 0);
  EXPECT_EQ(driver.Close(), OSC_FAILED);
  EXPECT_EQ(driver.Reset(), OSC_FAILED);
}

}  // namespace
