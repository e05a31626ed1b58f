#include "engine/spin_wait.h"
#include "platform/spin_setting.h"

#include "gtest/gtest.h"

namespace kestrum {
namespace {

TEST(SpinSetting, OnlyZeroTurnsSpinningOff) {
  EXPECT_TRUE(SpinningAllowedBy(nullptr));
  EXPECT_TRUE(SpinningAllowedBy("1"));
  EXPECT_TRUE(SpinningAllowedBy(""));
  EXPECT_FALSE(SpinningAllowedBy("0"));
}

TEST(SpinBudget, SpinsForTheGapsItCoversAndStopsSoonOnceTheStreamGoesQuiet) {
  CSpinBudget budget(500);
  EXPECT_EQ(budget.Limit(10000), 500);
  EXPECT_EQ(budget.Limit(200), 200);  // never past the wait's own time-out
  budget.Ended(300);                  // the work came while it spun
  EXPECT_EQ(budget.Limit(10000), 500);

  // Gaps longer than any spin, and waits that time out, halve it each, down to none.
  budget.Ended(20000);
  EXPECT_EQ(budget.Limit(10000), 250);
  budget.TimedOut();
  EXPECT_EQ(budget.Limit(10000), 125);
  for (int i = 0; i < 8; ++i) budget.Ended(20000);
  EXPECT_EQ(budget.Limit(10000), 0);

  // A stream that comes close again is spun for again at once.
  budget.Ended(400);
  EXPECT_EQ(budget.Limit(10000), 500);

  CSpinBudget never(0);
  never.Ended(0);
  EXPECT_EQ(never.Limit(10000), 0);
}

}  // namespace
}  // namespace kestrum
