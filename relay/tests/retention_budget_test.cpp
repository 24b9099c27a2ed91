#include "orvalin/relay/retention_budget.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvalin::relay {
namespace {

constexpr std::int64_t kDay = 24 * 3600;
constexpr std::int64_t kWindow = 30 * kDay;
// The start of a day, which is a bucket of a thirty-day window.
constexpr std::int64_t kDayStart = 1'800'000'000 / kDay * kDay;
constexpr std::int64_t kSent = kDayStart + 100;

// Ten bytes per key over thirty days, two keys tracked one by one: each step charges, or
// refunds an earlier step's charge, and what it answers. At the cap a newcomer takes the
// place of the key that holds least, so nobody is shut out by others' traffic.
TEST(RetentionBudget, CountsEachKeyOverTheWindowAndMakesRoomForNewcomers) {
  RetentionBudget budget(10, kWindow, 2);
  struct Step {
    const char* what;
    std::string key;
    std::int64_t at;
    std::uint64_t cost;
    bool taken;
    // Refund this earlier step's charge first.
    std::optional<std::size_t> refund = std::nullopt;
  };
  const std::vector<Step> steps = {
      {"a takes six", "a", kSent, 6, true},
      {"a has four left", "a", kSent, 5, false},
      {"b has its own ten", "b", kSent, 10, true},
      {"c, beyond the cap, takes the place of a, which holds least", "c", kSent, 9, true},
      {"and so does d, in the place of c", "d", kSent, 10, true},
      {"b, holding as much as d, is still counted", "b", kSent, 1, false},
      {"a refund gives b its bytes back", "b", kSent, 10, true, 2},
      {"b's bytes count as long as they can be held", "b", kSent + kWindow - 1, 1, false},
      {"a clock stepping back forgets nothing", "b", kSent - 5 * kDay, 1, false},
      {"the last second of b's bucket", "b", kDayStart + kWindow + kDay - 1, 1, false},
      {"b's bucket has passed", "b", kDayStart + kWindow + kDay, 10, true},
      {"a refund for a bucket that passed takes nothing off", "b", kDayStart + kWindow + kDay, 1,
       false, 6},
      {"a refund of a forgotten key's charge is dropped", "e", kDayStart + kWindow + kDay, 10, true,
       3},
  };
  std::vector<RetentionBudget::Charge> charges;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.refund) {
      const Step& earlier = steps[*step.refund];
      budget.refund(earlier.key, charges[*step.refund], earlier.cost);
    }
    charges.push_back(budget.charge(step.key, step.at, step.cost));
    EXPECT_EQ(charges.back().taken, step.taken);
  }
}

// One small message from each of many addresses fills the table; a newcomer still gets its
// whole budget, and a key that holds much is not the one that gives way.
TEST(RetentionBudget, AFloodOfSmallKeysLeavesNewcomersTheirBudget) {
  RetentionBudget budget(1000, kWindow, 500);
  ASSERT_TRUE(budget.charge("big", kSent, 900).taken);
  for (int i = 0; i < 5000; ++i)
    ASSERT_TRUE(budget.charge("flood" + std::to_string(i), kSent, 1).taken);
  for (int i = 0; i < 50; ++i)
    EXPECT_TRUE(budget.charge("new" + std::to_string(i), kSent + 1, 1000).taken) << i;
  EXPECT_FALSE(budget.charge("big", kSent + 2, 200).taken);
}

TEST(RetentionBudget, ALimitOfZeroTakesEverything) {
  RetentionBudget budget(0, kWindow, 1);
  for (const char* key : {"a", "b", "a"})
    EXPECT_TRUE(budget.charge(key, kSent, 1ull << 40).taken) << key;
}

}  // namespace
}  // namespace orvalin::relay
