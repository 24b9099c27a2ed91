#pragma once

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvalin::relay {

// Requests go to the workers in a line per client address, with only a few of one
// address's in work at once. Requests beyond that wait in their own line, not ahead of
// everyone else's: a flood from one address fills its line and leaves the workers and the
// store's commits to the rest, where one request would otherwise wait behind the whole
// flood. The line is bounded by the address's connections, each with one request.
//
// The lines take turns: a worker takes one request from the line whose turn comes first,
// and when it is done takes the next from whichever line's turn then comes first, so a line
// with more to do waits for its next turn behind the other lines. A line with fewer
// requests in work has its turn before lines with more, so an address with nothing in work
// starts at the next free worker however many flooding lines hold the rest; a line whose
// requests end moves to the turns of its fewer. A worker that went on with its own line
// instead would let a few addresses, each within its share, hold every worker for as long
// as they keep sending. A worker that finds no turn goes back to the pool; tasks are posted
// only for what the workers already in the turn cannot take.
//
// Once a line's last poll found nothing to send, its polls may hold only a few workers of
// its share. A client that polls again the moment it is answered would otherwise keep its
// whole share busy answering "nothing new", and take that much CPU from everyone's
// submits; held to fewer workers it is still answered, each poll in its order, only later.
// Polls that find messages keep the whole share, since they mostly wait for the disk. The
// line's other requests, its submits among them, go past polls that wait for one of those
// few, so the address's own sends do not queue behind its polls.
class WorkLines {
 public:
  using Work = std::function<void()>;
  // A poll answers whether it found nothing to send.
  using Poll = std::function<bool()>;
  WorkLines(boost::asio::thread_pool& workers, std::size_t per_address,
            std::size_t polls_per_address)
      : workers_(workers),
        per_address_(per_address),
        polls_per_address_(std::clamp<std::size_t>(polls_per_address, 1, per_address)),
        turns_(per_address) {}

  void add(const std::string& key, Work work) { queue(key, {0, std::move(work), nullptr}); }
  void add_poll(const std::string& key, Poll poll) { queue(key, {0, nullptr, std::move(poll)}); }

 private:
  using Turns = std::list<std::string>;
  // One of work and poll is set.
  struct Waiting {
    std::uint64_t order;
    Work work;
    Poll poll;
  };
  struct Line {
    std::size_t working = 0;
    std::size_t polls_working = 0;
    bool polled_nothing = false;
    std::uint64_t added = 0;
    std::deque<Waiting> others;
    std::deque<Waiting> polls;
    // Its place in the turns of lines with as many in work as it had when it took it.
    std::optional<Turns::iterator> turn;
    std::size_t turn_of = 0;
  };
  using Lines = std::unordered_map<std::string, Line>;

  void queue(const std::string& key, Waiting waiting) {
    std::lock_guard lock(mu_);
    auto it = lines_.try_emplace(key).first;
    Line& line = it->second;
    const std::size_t before = startable(line);
    waiting.order = line.added++;
    (waiting.poll ? line.polls : line.others).push_back(std::move(waiting));
    changed(it, before, 0);
  }

  // The line's polls that may start now, within the few they may hold once they find
  // nothing.
  std::size_t startable_polls(const Line& line) const {
    const std::size_t most = line.polled_nothing ? polls_per_address_ : per_address_;
    return line.polls_working >= most ? 0 : std::min(line.polls.size(), most - line.polls_working);
  }

  // The line's requests that may start now.
  std::size_t startable(const Line& line) const {
    return line.working >= per_address_
               ? 0
               : std::min(line.others.size() + startable_polls(line), per_address_ - line.working);
  }

  // Under mu_, with startable(line) > 0: whether the line's next to start is a poll, the
  // oldest of what may start.
  bool poll_next(const Line& line) const {
    if (startable_polls(line) == 0) return false;
    return line.others.empty() || line.polls.front().order < line.others.front().order;
  }

  // Under mu_: the line's place at the back of the turns of lines with as many in work.
  void take_place(Lines::iterator it) {
    Line& line = it->second;
    line.turn_of = line.working;
    Turns& turns = turns_[line.turn_of];
    line.turn = turns.insert(turns.end(), it->first);
  }

  // Under mu_, after the line changed: a place in the turns if it has none, or a place
  // among fewer if its requests in work went down; and tasks for what may start beyond
  // the tasks posted and the `free` workers about to look.
  void changed(Lines::iterator it, std::size_t before, std::size_t free) {
    Line& line = it->second;
    const std::size_t now = startable(line);
    startable_ = startable_ + now - before;
    // A line whose polls just found nothing may have nothing left that may start.
    if (line.turn && (now == 0 || line.turn_of > line.working)) {
      turns_[line.turn_of].erase(*line.turn);
      line.turn.reset();
    }
    if (now > 0 && !line.turn) take_place(it);
    while (posted_ + free < startable_) {
      ++posted_;
      boost::asio::post(workers_, [this] { take_turns(); });
    }
  }

  // Under mu_: the line whose turn comes first, or none.
  std::optional<std::string> next_turn() {
    for (Turns& turns : turns_) {
      if (turns.empty()) continue;
      std::string key = std::move(turns.front());
      turns.pop_front();
      return key;
    }
    return std::nullopt;
  }

  void take_turns() {
    std::unique_lock lock(mu_);
    --posted_;
    while (auto key = next_turn()) {
      auto it = lines_.find(*key);
      Line& line = it->second;
      line.turn.reset();
      const bool poll = poll_next(line);
      std::deque<Waiting>& from = poll ? line.polls : line.others;
      Waiting work = std::move(from.front());
      from.pop_front();
      ++line.working;
      if (poll) ++line.polls_working;
      --startable_;
      // Another place follows if it has more that may start.
      if (startable(line) > 0) take_place(it);
      lock.unlock();
      bool nothing = false;
      if (poll)
        nothing = work.poll();
      else
        work.work();
      work = {};
      lock.lock();
      it = lines_.find(*key);
      const std::size_t before = startable(it->second);
      --it->second.working;
      if (poll) {
        --it->second.polls_working;
        it->second.polled_nothing = nothing;
      }
      if (it->second.working == 0 && it->second.others.empty() && it->second.polls.empty()) {
        lines_.erase(it);
        continue;
      }
      changed(it, before, 1);
    }
  }

  boost::asio::thread_pool& workers_;
  const std::size_t per_address_;
  const std::size_t polls_per_address_;
  std::mutex mu_;
  Lines lines_;
  // The lines with a request that may start, by how many they had in work when they took
  // their place, each in the order they take their turns; how many requests may start in
  // all, and the tasks posted that have not begun.
  std::vector<Turns> turns_;
  std::size_t startable_ = 0;
  std::size_t posted_ = 0;
};

}  // namespace orvalin::relay
