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
// refunds an earlier step's charge, and what it answers.
TEST(RetentionBudget, CountsEachKeyOverTheWindowAndSharesOneBudgetBeyondTheCap) {
  RetentionBudget budget(10, kWindow, 2);
  struct Step {
    const char* what;
    std::string key;
    std::int64_t at;
    std::uint64_t cost;
    bool taken;
    bool shared = false;
    // Refund this earlier step's charge first.
    std::optional<std::size_t> refund = std::nullopt;
  };
  const std::vector<Step> steps = {
      {"a takes six", "a", kSent, 6, true},
      {"a has four left", "a", kSent, 5, false},
      {"b has its own ten", "b", kSent, 10, true},
      {"c is beyond the cap", "c", kSent, 4, true, true},
      {"d shares c's budget", "d", kSent, 7, false, true},
      {"a refund to the shared budget", "d", kSent, 7, true, true, 3},
      {"a's bytes count as long as they can be held", "a", kSent + kWindow - 1, 5, false},
      {"a clock stepping back forgets nothing", "a", kSent - 5 * kDay, 5, false},
      {"the last second of a's bucket", "a", kDayStart + kWindow + kDay - 1, 5, false},
      {"b, still counted, is not forgotten for g", "g", kDayStart + kWindow + kDay - 1, 3, true,
       true},
      {"nor are b's bytes", "b", kDayStart + kWindow + kDay - 1, 1, false},
      {"a's bucket has passed", "a", kDayStart + kWindow + kDay, 5, true},
      {"b, all passed, was forgotten for e", "e", kDayStart + kWindow + kDay, 10, true},
      {"a refund for a bucket that passed takes nothing off", "a", kDayStart + kWindow + kDay, 6,
       false, false, 0},
      {"beyond the cap again, d's shared bytes have passed and g's not", "f",
       kDayStart + kWindow + kDay, 7, true, true},
      {"the shared budget is spent", "h", kDayStart + kWindow + kDay, 1, false, true},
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
    EXPECT_EQ(charges.back().shared, step.shared);
  }
}

TEST(RetentionBudget, ALimitOfZeroTakesEverything) {
  RetentionBudget budget(0, kWindow, 1);
  for (const char* key : {"a", "b", "a"})
    EXPECT_TRUE(budget.charge(key, kSent, 1ull << 40).taken) << key;
}

}  // namespace
}  // namespace orvalin::relay
