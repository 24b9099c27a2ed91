#pragma once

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
// The lines take turns: a worker takes one request from the line at the front of the turn
// and goes back to the pool when it is done, so a line with more to do waits for its next
// turn behind every other line. A worker that went on with its own line instead would let a
// few addresses, each within its share, hold every worker for as long as they keep sending.
class WorkLines {
 public:
  using Work = std::function<void()>;
  WorkLines(boost::asio::thread_pool& workers, std::size_t per_address)
      : workers_(workers), per_address_(per_address) {}

  void add(const std::string& key, Work work) {
    std::lock_guard lock(mu_);
    auto it = lines_.try_emplace(key).first;
    it->second.waiting.push_back(std::move(work));
    offer_turn(it);
  }

 private:
  struct Line {
    std::size_t working = 0;
    std::deque<Work> waiting;
    bool has_turn = false;
  };
  using Lines = std::unordered_map<std::string, Line>;

  // Under mu_. A line with work waiting and room for more takes its place at the back of the
  // turn; each place has one task in the pool, which serves whichever line is then at the
  // front.
  void offer_turn(Lines::iterator it) {
    Line& line = it->second;
    if (line.has_turn || line.waiting.empty() || line.working >= per_address_) return;
    line.has_turn = true;
    turns_.push_back(it->first);
    boost::asio::post(workers_, [this] { take_turn(); });
  }

  void take_turn() {
    Work work;
    std::string key;
    {
      std::lock_guard lock(mu_);
      key = std::move(turns_.front());
      turns_.pop_front();
      auto it = lines_.find(key);
      Line& line = it->second;
      line.has_turn = false;
      work = std::move(line.waiting.front());
      line.waiting.pop_front();
      ++line.working;
      offer_turn(it);
    }
    work();
    std::lock_guard lock(mu_);
    auto it = lines_.find(key);
    --it->second.working;
    if (it->second.working == 0 && it->second.waiting.empty()) {
      lines_.erase(it);
      return;
    }
    offer_turn(it);
  }

  boost::asio::thread_pool& workers_;
  const std::size_t per_address_;
  std::mutex mu_;
  Lines lines_;
  // The lines in the order they take their turns.
  std::deque<std::string> turns_;
};

}  // namespace orvalin::relay
