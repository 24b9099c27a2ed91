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
class WorkLines {
 public:
  using Work = std::function<void()>;
  WorkLines(boost::asio::thread_pool& workers, std::size_t per_address)
      : workers_(workers), per_address_(per_address) {}

  void add(const std::string& key, Work work) {
    {
      std::lock_guard lock(mu_);
      Line& line = lines_[key];
      if (line.working >= per_address_) {
        line.waiting.push_back(std::move(work));
        return;
      }
      ++line.working;
    }
    boost::asio::post(workers_,
                      [this, key, work = std::move(work)]() mutable { run(key, std::move(work)); });
  }

 private:
  struct Line {
    std::size_t working = 0;
    std::deque<Work> waiting;
  };

  // The worker that finishes one of a line's requests goes on with the next, if any.
  void run(const std::string& key, Work work) {
    for (;;) {
      work();
      std::lock_guard lock(mu_);
      auto it = lines_.find(key);
      if (it->second.waiting.empty()) {
        if (--it->second.working == 0) lines_.erase(it);
        return;
      }
      work = std::move(it->second.waiting.front());
      it->second.waiting.pop_front();
    }
  }

  boost::asio::thread_pool& workers_;
  const std::size_t per_address_;
  std::mutex mu_;
  std::unordered_map<std::string, Line> lines_;
};

}  // namespace orvalin::relay
