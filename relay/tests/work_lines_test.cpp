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
  // The held polls that may go on, by name.
  std::vector<std::string> let_go;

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
  WorkLines lines(workers, 2, 2);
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
  WorkLines lines(workers, 3, 3);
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

// A poll that holds its worker until the test lets it go by name, and then says it found
// nothing to send.
WorkLines::Poll held_poll(Log& log, std::string name) {
  return [&log, name = std::move(name)] {
    std::unique_lock lock(log.mu);
    log.started.push_back(name);
    ++log.running;
    log.cv.notify_all();
    log.cv.wait(lock, [&] { return std::ranges::find(log.let_go, name) != log.let_go.end(); });
    --log.running;
    log.cv.notify_all();
    return true;
  };
}

// Once an address's last poll found nothing, its polls hold only a few workers of its share:
// the next poll waits for one of them while its submit goes past it to a free worker, and
// another address's poll is not held by it; the poll that waited still runs. While polls
// find messages they keep the whole share, and a poll waiting for a worker then still runs
// once the line's polls find nothing and it waits for one of the few instead.
TEST(WorkLines, PollsThatFindNothingHoldFewerWorkersAndOtherRequestsGoPastThem) {
  for (const bool found_nothing : {true, false}) {
    SCOPED_TRACE(found_nothing ? "the last poll found nothing" : "the last poll found messages");
    boost::asio::thread_pool workers(3);
    WorkLines lines(workers, 4, 1);
    Log log;
    auto let_go = [&](const char* name) {
      {
        std::lock_guard lock(log.mu);
        log.let_go.emplace_back(name);
      }
      log.cv.notify_all();
    };
    auto poll = [&](std::string name, bool nothing) {
      return [&log, name = std::move(name), nothing] {
        work(log, name, false)();
        return nothing;
      };
    };
    // A request in work keeps the line, and what it learnt of its polls, between them.
    lines.add("poller", [&log, keep = held_poll(log, "keep")] { keep(); });
    lines.add_poll("poller", poll("first", found_nothing));
    ASSERT_TRUE(log.wait_for([&] { return log.started.size() == 2 && log.running == 1; }));
    lines.add_poll("poller", held_poll(log, "poll0"));
    lines.add_poll("poller", held_poll(log, "poll1"));
    std::vector<std::string> expected = {"keep", "first", "poll0"};
    if (found_nothing) {
      ASSERT_TRUE(log.wait_for([&] { return log.started.size() == 3; }));
      lines.add("poller", work(log, "submit", false));
      ASSERT_TRUE(log.wait_for([&] { return log.started.size() == 4 && log.running == 2; }));
      lines.add_poll("other", poll("other poll", true));
      ASSERT_TRUE(log.wait_for([&] { return log.started.size() == 5 && log.running == 2; }));
      let_go("poll0");
      expected.insert(expected.end(), {"submit", "other poll", "poll1"});
    } else {
      // Every worker is taken, so the next poll waits for one.
      ASSERT_TRUE(log.wait_for([&] { return log.started.size() == 4; }));
      lines.add_poll("poller", poll("poll2", true));
      let_go("poll1");
      ASSERT_TRUE(log.wait_for([&] { return log.running == 2; }));
      let_go("poll0");
      expected.insert(expected.end(), {"poll1", "poll2"});
    }
    let_go("poll1");
    let_go("keep");
    workers.join();
    EXPECT_EQ(log.started, expected);
  }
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
  WorkLines lines(workers, kWorkers / 4, kWorkers / 4);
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
