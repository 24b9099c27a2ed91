#pragma once

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace orvalin::relay {

// Requests go to the workers in a line per client address, with only a few of one
// address's in work at once. Requests beyond that wait in their own line, not ahead of
// everyone else's: a flood from one address fills its line and leaves the workers and the
// store's commits to the rest, where one request would otherwise wait behind the whole
// flood. The line is bounded by the address's connections, each with one request.
//
// The lines take turns: a worker takes one request from the line at the front of the turn,
// and when it is done takes the next from whichever line is then at the front, so a line
// with more to do waits for its next turn behind every other line. A worker that went on
// with its own line instead would let a few addresses, each within its share, hold every
// worker for as long as they keep sending. A worker that finds no turn goes back to the
// pool; tasks are posted only for what the workers already in the turn cannot take.
class WorkLines {
 public:
  using Work = std::function<void()>;
  WorkLines(boost::asio::thread_pool& workers, std::size_t per_address)
      : workers_(workers), per_address_(per_address) {}

  void add(const std::string& key, Work work) {
    std::lock_guard lock(mu_);
    auto it = lines_.try_emplace(key).first;
    const std::size_t before = startable(it->second);
    it->second.waiting.push_back(std::move(work));
    changed(it, before, 0);
  }

 private:
  struct Line {
    std::size_t working = 0;
    std::deque<Work> waiting;
    bool has_turn = false;
  };
  using Lines = std::unordered_map<std::string, Line>;

  // The line's requests that may start now.
  std::size_t startable(const Line& line) const {
    return line.working >= per_address_
               ? 0
               : std::min(line.waiting.size(), per_address_ - line.working);
  }

  // Under mu_, after the line changed: its place at the back of the turn if it has none, and
  // tasks for what may start beyond the tasks posted and the `free` workers about to look.
  void changed(Lines::iterator it, std::size_t before, std::size_t free) {
    Line& line = it->second;
    const std::size_t now = startable(line);
    startable_ = startable_ + now - before;
    if (now > 0 && !line.has_turn) {
      line.has_turn = true;
      turns_.push_back(it->first);
    }
    while (posted_ + free < startable_) {
      ++posted_;
      boost::asio::post(workers_, [this] { take_turns(); });
    }
  }

  void take_turns() {
    std::unique_lock lock(mu_);
    --posted_;
    while (!turns_.empty()) {
      std::string key = std::move(turns_.front());
      turns_.pop_front();
      auto it = lines_.find(key);
      Line& line = it->second;
      Work work = std::move(line.waiting.front());
      line.waiting.pop_front();
      ++line.working;
      --startable_;
      // Another place follows if it has more that may start.
      line.has_turn = startable(line) > 0;
      if (line.has_turn) turns_.push_back(key);
      lock.unlock();
      work();
      work = nullptr;
      lock.lock();
      it = lines_.find(key);
      const std::size_t before = startable(it->second);
      --it->second.working;
      if (it->second.working == 0 && it->second.waiting.empty()) {
        lines_.erase(it);
        continue;
      }
      changed(it, before, 1);
    }
  }

  boost::asio::thread_pool& workers_;
  const std::size_t per_address_;
  std::mutex mu_;
  Lines lines_;
  // The lines with a request that may start, in the order they take their turns; how many
  // requests may start in all, and the tasks posted that have not begun.
  std::deque<std::string> turns_;
  std::size_t startable_ = 0;
  std::size_t posted_ = 0;
};

}  // namespace orvalin::relay
