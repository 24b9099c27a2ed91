#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "work_lines.hpp"

namespace orvalin::relay {
namespace {

// What the works have done, for the test to wait on.
struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> started;
  std::size_t running = 0;
  std::size_t most_running = 0;
  // How many held works may go on; each that goes takes one.
  std::size_t releases = 0;

  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), pred);
  }
};

// Works from "flood" hold their worker until released; the others only say they ran.
WorkLines::Work work(Log& log, std::string name, bool hold) {
  return [&log, name = std::move(name), hold] {
    std::unique_lock lock(log.mu);
    log.started.push_back(name);
    log.most_running = std::max(log.most_running, ++log.running);
    log.cv.notify_all();
    if (hold) {
      log.cv.wait(lock, [&] { return log.releases > 0; });
      --log.releases;
    }
    --log.running;
    log.cv.notify_all();
  };
}

TEST(WorkLines, AnotherAddressIsServedBesideAFullLineWhichRunsInItsOrder) {
  boost::asio::thread_pool workers(8);
  WorkLines lines(workers, 2);
  Log log;
  for (int i = 0; i < 6; ++i)
    lines.add("flood", work(log, "flood" + std::to_string(i), true));
  ASSERT_TRUE(log.wait_for([&] { return log.started.size() == 2; }));

  // The flood's other four wait in their own line, on workers that are free.
  lines.add("honest", work(log, "honest", false));
  ASSERT_TRUE(log.wait_for([&] { return log.started.size() == 3; }));
  EXPECT_EQ(log.started.back(), "honest");

  // Each worker the flood frees takes the oldest of its line. Two of the line run at once,
  // so they are let go one at a time: two started together may log in either order.
  auto release = [&](std::size_t n) {
    {
      std::lock_guard lock(log.mu);
      log.releases += n;
    }
    log.cv.notify_all();
  };
  for (std::size_t next = 4; next <= 7; ++next) {
    release(1);
    ASSERT_TRUE(log.wait_for([&] { return log.started.size() == next; }));
  }
  release(2);
  workers.join();
  const std::vector<std::string> flood_order = {"flood2", "flood3", "flood4", "flood5"};
  EXPECT_EQ(std::vector<std::string>(log.started.begin() + 3, log.started.end()), flood_order);
  EXPECT_EQ(log.most_running, 3u);
}

// A line with requests in work has its turn after a line with none, even one whose turn
// came later: the address with nothing running takes the next free worker.
TEST(WorkLines, ALineWithNothingInWorkGoesBeforeLinesThatHoldWorkers) {
  boost::asio::thread_pool workers(2);
  WorkLines lines(workers, 3);
  Log log;
  lines.add("flood", work(log, "flood0", true));
  lines.add("flood", work(log, "flood1", true));
  ASSERT_TRUE(log.wait_for([&] { return log.started.size() == 2; }));
  lines.add("flood", work(log, "flood2", false));
  lines.add("honest", work(log, "honest", false));
  // One worker is let go at a time, so what it takes is what starts next.
  auto release_one = [&] {
    {
      std::lock_guard lock(log.mu);
      ++log.releases;
    }
    log.cv.notify_all();
  };
  release_one();
  // The freed worker goes on to the flood's next, so both may have started by now.
  ASSERT_TRUE(log.wait_for([&] { return log.started.size() >= 3; }));
  {
    std::lock_guard lock(log.mu);
    EXPECT_EQ(log.started[2], "honest");
  }
  release_one();
  workers.join();
  EXPECT_EQ(log.started.size(), 4u);
}

// Flooding addresses, each within its share, together ask for every worker many times over.
// A worker that finishes one of a line's requests goes back to the pool, and the lines take
// turns, so another address starts once each line ahead of it in the turn has started one
// more, however long the flood goes on.
class WorkLinesFlood : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WorkLinesFlood, AnotherAddressWaitsForOneTurnOfTheFloodNotForItAll) {
  constexpr std::size_t kWorkers = 8;
  constexpr std::size_t kEach = 6;
  const std::size_t keys = GetParam();
  boost::asio::thread_pool workers(kWorkers);
  WorkLines lines(workers, kWorkers / 4);
  Log log;
  for (std::size_t i = 0; i < kEach; ++i)
    for (std::size_t k = 0; k < keys; ++k)
      lines.add("flood" + std::to_string(k), work(log, "flood", true));
  ASSERT_TRUE(log.wait_for([&] { return log.started.size() == kWorkers; }));
  std::size_t before = 0;
  {
    std::lock_guard lock(log.mu);
    before = log.started.size();
  }
  lines.add("honest", work(log, "honest", false));

  // The flood's works are let go one at a time, each freeing a worker.
  std::size_t flood_started = 0;
  for (;;) {
    std::size_t seen = 0;
    {
      std::lock_guard lock(log.mu);
      const auto honest = std::find(log.started.begin() + before, log.started.end(), "honest");
      flood_started = static_cast<std::size_t>(honest - (log.started.begin() + before));
      if (honest != log.started.end() || flood_started >= keys * kEach) break;
      seen = log.started.size();
      ++log.releases;
    }
    log.cv.notify_all();
    ASSERT_TRUE(log.wait_for([&] { return log.started.size() > seen; }));
  }
  EXPECT_LE(flood_started, keys) << "one turn of the lines ahead, at most";
  {
    std::lock_guard lock(log.mu);
    log.releases = keys * kEach;
  }
  log.cv.notify_all();
  workers.join();
  EXPECT_EQ(log.started.size(), keys * kEach + 1);
}

INSTANTIATE_TEST_SUITE_P(Keys, WorkLinesFlood, ::testing::Values(8, 64),
                         [](const auto& info) { return std::to_string(info.param) + "Keys"; });

}  // namespace
}  // namespace orvalin::relay
