// The serial driver against the controller simulator (tools/kelsim.py), as
// the relay will use the two: messages built and checked by the product's
// SPCMP helpers, framed by the driver, answered by the simulator.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "proc_util.h"
#include "serial_driver.h"
#include "serial_test_util.h"
#include "spcmp.h"

using st::Bytes;

namespace {

class DriverOnSimulator : public ::testing::Test {
 protected:
  void TearDown() override {
    driver.Close();
    if (sim > 0) kt::Kill(sim);
    if (!link.empty()) {
      unlink(link.c_str());
      rmdir(link.substr(0, link.rfind('/')).c_str());
    }
    for (const char* file : {"/card.log", "/out"}) unlink((dir + file).c_str());
    rmdir(dir.c_str());
  }

  // Starts the simulator with extra switches and returns the line it printed.
  std::string StartSimulator(std::vector<std::string> extra) {
    char dirTemplate[] = "/tmp/kel_serial_sim_XXXXXX";
    dir = mkdtemp(dirTemplate);
    std::vector<std::string> argv{"python3", kt::SourcePath("tools/kelsim.py"), "--log", dir + "/card.log",
                                  "--timeout-s", "60"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    sim = kt::Spawn(argv, dir + "/out");
    return NextLine(10000);
  }
  // The next line the simulator prints (it prints the line's path).
  std::string NextLine(int ms) {
    std::string line;
    kt::WaitFor([&] {
      std::string out = kt::ReadFile(dir + "/out");
      size_t end = out.find('\n', printed);
      if (end == std::string::npos) return false;
      line = out.substr(printed, end - printed);
      printed = end + 1;
      return true;
    }, ms);
    return line;
  }

  int Send(unsigned type, unsigned char msgId, const std::string& text) {
    Bytes msg(text.size() + 6);
    int n = SpcmpBuildRequest(msg.data(), (unsigned)msg.size(), type, msgId, text.c_str(),
                              (unsigned)text.size() + 1);
    return driver.Write(reinterpret_cast<char*>(msg.data()), (unsigned)n, 0);
  }
  // The next answer, checked as the relay checks it; empty if none came.
  Bytes Receive(int ms) {
    Bytes buffer(SPCMP_MAX_READ_MESSAGE);
    if (driver.ReadyToRead(ms) != 1) return {};
    int n = driver.Read(reinterpret_cast<char*>(buffer.data()), SPCMP_MAX_READ_MESSAGE, 2000);
    buffer.resize(n > 0 ? (size_t)n : 0);
    EXPECT_EQ(SpcmpCheck(buffer.data(), (unsigned)buffer.size()), SPCMP_OK);
    return buffer;
  }
  static std::string Text(const Bytes& answer) {
    return answer.size() > 9 ? std::string(answer.begin() + 8, answer.end() - 2) : "";
  }

  DSerialDriver driver;
  pid_t sim = -1;
  std::string dir;
  std::string link;
  size_t printed = 0;
};

TEST_F(DriverOnSimulator, AHeldEventPollLetsOtherRequestsThrough) {
  std::string path = StartSimulator({"--hold-ms", "1500"});
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(driver.Open(&path[0]), 0);

  EXPECT_GT(Send(SPCMP_TYPE_COMMAND, 1, "getevents -t30"), 0);
  EXPECT_GT(Send(SPCMP_TYPE_COMMAND, 2, "getniccfg"), 0);
  long long started = kt::NowMs();
  Bytes first = Receive(3000);
  ASSERT_GT(first.size(), 9u);
  EXPECT_EQ(first[3], 2);
  EXPECT_EQ(first[0], 0x60);
  EXPECT_EQ(first[4], 0);
  EXPECT_LT(kt::NowMs() - started, 1200);
  Bytes second = Receive(5000);
  ASSERT_GT(second.size(), 9u);
  EXPECT_EQ(second[3], 1);
  EXPECT_EQ(Text(second), "EVENT=\"heartbeat\";");
}

TEST_F(DriverOnSimulator, TheLineSurvivesAReset) {
  std::string path = StartSimulator({"--object", "17:2=kelhost"});
  ASSERT_EQ(driver.Open(&path[0]), 0);
  ASSERT_EQ(driver.Reset(), 0);
  EXPECT_GT(Send(SPCMP_TYPE_COMMAND, 7, "getoid -G 17 -O 2"), 0);
  Bytes answer = Receive(3000);
  ASSERT_GT(answer.size(), 9u);
  EXPECT_EQ(answer[3], 7);
  EXPECT_EQ(Text(answer), "OID -G 17 -O 2 -i 0 kelhost");
}

// What the relay sees of a card that hangs up: the next write fails, and a
// reset finds the line again once the simulator has put a new one behind
// the same name.
TEST_F(DriverOnSimulator, AHangUpFailsTheNextWriteAndAResetFindsTheNewLine) {
  char linkDir[] = "/tmp/kel_serial_link_XXXXXX";
  link = std::string(mkdtemp(linkDir)) + "/ttyKEL";
  StartSimulator({"--link", link, "--hangup-after", "1", "--hangup-mode", "relink"});
  ASSERT_EQ(driver.Open(&link[0]), 0);
  EXPECT_GT(Send(SPCMP_TYPE_COMMAND, 1, "getniccfg"), 0);
  EXPECT_EQ(Receive(3000).size() > 9, true);

  ASSERT_FALSE(NextLine(5000).empty()) << "no new line after the hang-up";
  EXPECT_EQ(Send(SPCMP_TYPE_COMMAND, 2, "getniccfg"), OSC_FAILED);
  ASSERT_EQ(driver.Reset(), 0);
  EXPECT_GT(Send(SPCMP_TYPE_COMMAND, 3, "getniccfg"), 0);
  Bytes answer = Receive(3000);
  ASSERT_GT(answer.size(), 9u);
  EXPECT_EQ(answer[3], 3);
}

}  // namespace
