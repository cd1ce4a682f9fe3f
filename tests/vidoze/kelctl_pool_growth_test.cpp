// How far the fan-out's pool grows, from what its cards' latency and
// processor time say: cards answered at the processors' speed keep it at
// the default fan-out, cards that leave the processors idle bring it up to
// --fanout, doubling once per look.
#include <gtest/gtest.h>

#include "kelctl_pool_growth.h"

namespace {

TEST(KelctlPoolGrowth, FollowsWhatTheCardsCost) {
  const struct {
    const char* what;
    size_t most;
    long long latencyUs, cpuUs;  // each card's; latency 0: none came back
    long long youngestUs;
    bool shortOfWorkers;
    size_t afterOneLook, afterFourLooks;
  } cases[] = {
      {"cards on this host, at the processors' speed", 256, 5000, 400, 0, true, 16, 16},
      {"cards far away on the network", 256, 200000, 400, 0, true, 32, 256},
      {"a card that is mostly processor time", 256, 40000, 36000, 0, true, 16, 16},
      {"nothing back yet, cards out for 50 ms", 256, 0, 0, 50000, true, 32, 64},
      {"nothing back yet, cards just given", 256, 0, 0, 100, true, 16, 16},
      {"slow cards but a worker idle", 256, 200000, 400, 0, false, 16, 16},
      {"--fanout below the default", 8, 200000, 400, 0, true, 8, 8},
      {"--fanout between two doublings", 40, 200000, 400, 0, true, 32, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KelctlPoolGrowth growth(c.most, 2);
    for (int look = 1; look <= 4; ++look) {
      if (c.latencyUs > 0) {
        for (int i = 0; i < 8; ++i) growth.Finished(c.latencyUs, c.cpuUs);
      }
      growth.Look(c.shortOfWorkers, c.youngestUs);
      if (look == 1) {
        EXPECT_EQ(c.afterOneLook, growth.Allowed());
      }
    }
    EXPECT_EQ(c.afterFourLooks, growth.Allowed());
  }
}

// A look only weighs the cards back since the last one: a burst of slow
// cards long ago does not grow a pool whose cards are now fast.
TEST(KelctlPoolGrowth, EachLookWeighsItsOwnCards) {
  KelctlPoolGrowth growth(256, 2);
  for (int i = 0; i < 8; ++i) growth.Finished(200000, 400);
  growth.Look(false, 0);  // a worker idle then: no growth, the slow cards weighed
  for (int i = 0; i < 8; ++i) growth.Finished(3000, 400);
  growth.Look(true, 0);
  EXPECT_EQ(16u, growth.Allowed());
}

}  // namespace
