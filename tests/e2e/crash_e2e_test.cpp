// A process killed at the worst moment, through the real relay and real orvalin-cmd
// processes: the sender after the relay took a message and before it saved, the receiver
// after the relay dropped messages it had fetched, the relay in the middle of a poll. Each
// kill happens at an exact point (ORVALIN_CMD_FAULT), and afterwards every message both
// ways must arrive exactly once and in order, with "pending" and "delivered" true. A
// backup restored on one side heals the conversation within one message each way.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "controller_fixture.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/app/journal.hpp"
#include "orvalin/client/pickle.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/platform/json/json.hpp"
#include "orvalin/test_support/process.hpp"
#include "processes.hpp"
#include "shelf_files.hpp"
#include "state_dir.hpp"

namespace orvalin::e2e {
namespace {

using platform::json::Value;
using test_support::TempDir;
using tools::testing::CmdProcess;
namespace fs = std::filesystem;

constexpr int kFaultExit = 70;

// One account in a process that can be killed and started again on its state directory,
// asked one command at a time.
class Peer {
 public:
  explicit Peer(std::string name) : name_(std::move(name)) {}
  virtual ~Peer() = default;

  // The answer, or nothing when the process ended instead.
  virtual std::optional<Value> try_ask(const std::string& request) = 0;
  Value ask(const std::string& request) {
    auto answer = try_ask(request);
    EXPECT_TRUE(answer.has_value()) << name_ << " ended on " << request.substr(0, 200);
    return answer.value_or(Value());
  }
  std::string id() { return ask(cmd("account_id"))["result"]["account_id"]; }
  // The texts a successful poll reported.
  std::vector<std::string> poll_texts() {
    const Value answer = ask(cmd("poll"));
    EXPECT_EQ(answer["ok"], true) << name_ << ": " << answer.dump().substr(0, 400);
    return texts(answer["result"]["messages"]);
  }
  Value log() { return ask(cmd("log"))["result"]["messages"]; }

 protected:
  std::string name_;
};

// Published, each the other's contact, and a session both ways, so that what follows
// rides the ratchet, not first messages.
void meet(Peer& alice, Peer& bob, std::string& alice_id, std::string& bob_id) {
  ASSERT_EQ(alice.ask(cmd("publish_self")), parsed(kUnit));
  ASSERT_EQ(bob.ask(cmd("publish_self")), parsed(kUnit));
  alice_id = alice.id();
  bob_id = bob.id();
  ASSERT_EQ(alice.ask(add_contact(bob_id)), parsed(kUnit));
  ASSERT_EQ(bob.ask(add_contact(alice_id)), parsed(kUnit));
  ASSERT_EQ(alice.ask(send(bob_id, "a1")), parsed(kUnit));
  EXPECT_EQ(bob.poll_texts(), std::vector<std::string>{"a1"});
  ASSERT_EQ(bob.ask(send(alice_id, "b1")), parsed(kUnit));
  EXPECT_EQ(alice.poll_texts(), std::vector<std::string>{"b1"});
}

// The account as an orvalin-cmd process.
class Account : public Peer {
 public:
  Account(const RelayProcess& relay, std::string name) : Peer(std::move(name)), relay_(relay) {}

  // Starts the tool, with a fault point when one is given, talking to the relay at
  // relay_url (the relay itself unless told).
  void start(const std::string& fault = {}, const std::string& relay_url = {}) {
    proc_.reset();
    if (!fault.empty()) ::setenv("ORVALIN_CMD_FAULT", fault.c_str(), 1);
    proc_ = std::make_unique<CmdProcess>(
        std::vector<std::string>{"--relay", relay_url.empty() ? relay_.base_url() : relay_url,
                                 "--state", (dir_.path() / "state").string(), "--ca-file",
                                 relay_.ca_file()},
        dir_.path() / (name_ + ".stderr"));
    ::unsetenv("ORVALIN_CMD_FAULT");
  }
  std::optional<Value> try_ask(const std::string& request) override {
    auto line = proc_->ask(request);
    if (!line) return std::nullopt;
    return parsed(*line);
  }
  // Waits for the process that hit its fault point; its exit status.
  int finish() { return proc_->finish(); }
  // Ends the process, which saves as it goes.
  void stop() { proc_.reset(); }
  fs::path state() const { return dir_.path() / "state"; }
  // orvalin-cmd's journal of the proof time and the envelopes fetched since the last save.
  fs::path journal() const { return dir_.path() / "state" / "envelopes.journal"; }
  // How many sealed attachment, chunk and segment files its folder holds: every file but
  // those of the shelves its saved snapshot names, which hold its sessions and contacts.
  std::size_t files() const {
    const fs::path folder = dir_.path() / "state" / "files";
    if (!fs::exists(folder)) return 0;
    const std::set<std::string> shelves = shelf_files();
    std::size_t out = 0;
    for (const auto& entry : fs::directory_iterator(folder))
      if (!shelves.contains(entry.path().filename().string())) ++out;
    return out;
  }
  std::set<std::string> shelf_files() const {
    auto key = tools::read_root_key(state());
    auto snapshot = tools::read_snapshot(state());
    if (!key || !*key || !snapshot || !*snapshot) return {};
    auto plain = client::open_blob((**key).span(), (**snapshot).span());
    EXPECT_TRUE(plain);
    if (!plain) return {};
    return app::testing::shelf_files(
        std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  }

 private:
  const RelayProcess& relay_;
  TempDir dir_;
  std::unique_ptr<CmdProcess> proc_;
};

// A photo of 1.5 MB that goes out in four chunks, as base64.
std::string photo_b64() {
  std::string data(1'500'000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 131 + i / 7);
  return platform::crypto::to_base64(platform::crypto::as_bytes(data));
}
std::string send_photo(const std::string& peer, const std::string& b64) {
  return request(Value{{"cmd", "send_attachment"},
                       {"peer", peer},
                       {"name", "photo.jpg"},
                       {"mime", "image/jpeg"},
                       {"data_b64", b64}});
}

// After the photo arrived: the sender shows it (its third message) delivered, and the
// receiver holds it once.
void expect_photo_delivered_once(Peer& sender, Peer& receiver) {
  (void)sender.poll_texts();
  const Value sent = sender.log();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2]["pending"], false);
  EXPECT_EQ(sent[2]["delivered"], true);
  int files = 0;
  for (const Value& m : receiver.log())
    files += m["att"].is_null() ? 0 : 1;
  EXPECT_EQ(files, 1);
}

// The way between an account and the relay, bytes passed on as they come, except once:
// the first request the account sends after `after` bytes have come back reaches the
// relay, and as soon as the relay starts answering it (what the request did is committed
// by then) the relay is killed, the connection closes and nothing listens any more. That
// is the relay dying between serving a request and its answer arriving.
class LossyLink {
 public:
  LossyLink(pid_t relay, int relay_port, std::size_t after, int port = 0)
      : relay_(relay), relay_port_(relay_port), after_(after) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = loopback(port);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0)
      std::abort();
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LossyLink() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : {listener_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }
  LossyLink(const LossyLink&) = delete;
  LossyLink& operator=(const LossyLink&) = delete;

  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
  }
  static bool write_all(int fd, const char* data, std::size_t size) {
    for (ssize_t n; size > 0; data += n, size -= static_cast<std::size_t>(n))
      if ((n = ::send(fd, data, size, MSG_NOSIGNAL)) <= 0) return false;
    return true;
  }

  // One thread for every connection, so the listener closes where it is polled.
  void run() {
    struct Pair {
      int account, relay;
    };
    std::vector<Pair> pairs;
    bool losing = false;
    std::size_t answered = 0;
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const Pair& p : pairs) {
        fds.push_back({p.account, POLLIN, 0});
        fds.push_back({p.relay, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      // A pair accepted below has no poll entry yet: it is read from the next round.
      const std::size_t polled = pairs.size();
      if (listener_ >= 0 && fds[1].revents != 0) {
        const int account = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int relay = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = loopback(relay_port_);
        if (account >= 0 &&
            ::connect(relay, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
          pairs.push_back({account, relay});
        } else {
          for (int fd : {account, relay})
            if (fd >= 0) ::close(fd);
        }
      }
      char buf[65536];
      for (std::size_t i = 0; i < polled; ++i) {
        const Pair p = pairs[i];
        const short up = fds[2 + 2 * i].revents, down = fds[3 + 2 * i].revents;
        bool open = true;
        if (up != 0) {
          const ssize_t n = ::read(p.account, buf, sizeof buf);
          if (answered >= after_) losing = true;
          open = n > 0 && write_all(p.relay, buf, static_cast<std::size_t>(n));
        }
        if (open && down != 0) {
          const ssize_t n = ::read(p.relay, buf, sizeof buf);
          if (n > 0 && losing) {
            ::kill(relay_, SIGKILL);
            ::close(listener_);
            listener_ = -1;
            open = false;
          } else {
            answered += n > 0 ? static_cast<std::size_t>(n) : 0;
            open = n > 0 && write_all(p.account, buf, static_cast<std::size_t>(n));
          }
        }
        if (!open) {
          ::close(p.account);
          ::close(p.relay);
          pairs[i].account = -1;
        }
      }
      std::erase_if(pairs, [](const Pair& p) { return p.account < 0; });
      if (listener_ < 0 && losing) {
        // Everything else the relay had open ends with it.
        for (const Pair& p : pairs) {
          ::close(p.account);
          ::close(p.relay);
        }
        pairs.clear();
        losing = false;
        after_ = SIZE_MAX;
      }
    }
    for (const Pair& p : pairs) {
      ::close(p.account);
      ::close(p.relay);
    }
  }

  pid_t relay_;
  int relay_port_;
  std::size_t after_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

class KillTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.ok()) << relay_.failure();
    alice_.start();
    bob_.start();
    meet(alice_, bob_, alice_id_, bob_id_);
  }

  // Sends numbered texts prefix<from>..prefix<from+count-1>, each answered ok.
  static void say(Account& from, const std::string& to, const std::string& prefix, int first,
                  int count = 1) {
    for (int i = first; i < first + count; ++i)
      EXPECT_EQ(from.ask(send(to, prefix + std::to_string(i))), parsed(kUnit));
  }
  static std::vector<std::string> numbered(const std::string& prefix, int count) {
    std::vector<std::string> out;
    for (int i = 1; i <= count; ++i)
      out.push_back(prefix + std::to_string(i));
    return out;
  }

  // After a kill: more messages both ways, then each log must hold exactly what the other
  // side sent, once and in order, every outgoing one accepted and delivered.
  void talk_on_and_check(int alice_sent, int bob_sent) {
    say(alice_, bob_id_, "a", alice_sent + 1, 2);
    (void)bob_.poll_texts();
    say(bob_, alice_id_, "b", bob_sent + 1, 2);
    (void)alice_.poll_texts();
    say(alice_, bob_id_, "a", alice_sent + 3);
    (void)bob_.poll_texts();
    // The last receipts.
    (void)alice_.poll_texts();
    check_log(alice_, "a", alice_sent + 3, "b", bob_sent + 2);
    check_log(bob_, "b", bob_sent + 2, "a", alice_sent + 3);
  }

  static void check_log(Account& account, const std::string& own, int own_count,
                        const std::string& other, int other_count) {
    std::vector<std::string> outgoing, incoming;
    for (const Value& m : account.log()) {
      if (m["direction"] == "outgoing") {
        outgoing.push_back(m["text"]);
        EXPECT_EQ(m["pending"], false) << m.dump();
        EXPECT_EQ(m["delivered"], true) << m.dump();
      } else {
        incoming.push_back(m["text"]);
      }
    }
    EXPECT_EQ(outgoing, numbered(own, own_count));
    EXPECT_EQ(incoming, numbered(other, other_count));
  }

  RelayProcess relay_;
  Account alice_{relay_, "alice"};
  Account bob_{relay_, "bob"};
  std::string alice_id_;
  std::string bob_id_;
};

TEST_F(KillTable, SenderKilledAfterTheRelayAcceptedBeforeItsSave) {
  alice_.start("submit:1");
  EXPECT_FALSE(alice_.try_ask(send(bob_id_, "a2")).has_value());
  EXPECT_EQ(alice_.finish(), kFaultExit);
  alice_.start();
  // The restarted sender shows the message as not yet accepted, then offers it again; the
  // relay keeps one copy.
  const Value before = alice_.log();
  ASSERT_EQ(before.size(), 3u) << before.dump();
  EXPECT_EQ(before[2]["text"], "a2");
  EXPECT_EQ(before[2]["pending"], true);
  (void)alice_.poll_texts();
  EXPECT_EQ(bob_.poll_texts(), std::vector<std::string>{"a2"});
  talk_on_and_check(2, 1);
}

TEST_F(KillTable, ReceiverKilledMidPollWithSeveralQueued) {
  say(alice_, bob_id_, "a", 2, 5);
  // The third fetch let the relay drop the second envelope; the process ends right there.
  bob_.start("poll:3");
  EXPECT_FALSE(bob_.try_ask(cmd("poll")).has_value());
  EXPECT_EQ(bob_.finish(), kFaultExit);
  bob_.start();
  // What the journal kept and what the relay still had, each once, in order.
  EXPECT_EQ(bob_.poll_texts(), (std::vector<std::string>{"a2", "a3", "a4", "a5", "a6"}));
  EXPECT_EQ(bob_.poll_texts(), std::vector<std::string>{});
  talk_on_and_check(6, 1);
}

// A backlog of 100 texts, and the receiver killed right after a given fetch of each of
// eight polls in a row (the backlog outlasts them): whatever the fetch, every text arrives
// once and in order, and the sender sees every one delivered.
class BacklogKill : public KillTable, public ::testing::WithParamInterface<int> {};

TEST_P(BacklogKill, EveryTextIsShownDelivered) {
  constexpr int kBacklog = 100;
  say(alice_, bob_id_, "a", 2, kBacklog);
  const std::string fault = "poll:" + std::to_string(GetParam());
  for (int i = 0; i < 8; ++i) {
    bob_.start(fault);
    EXPECT_FALSE(bob_.try_ask(cmd("poll")).has_value());
    EXPECT_EQ(bob_.finish(), kFaultExit);
  }
  bob_.start();
  (void)bob_.poll_texts();
  talk_on_and_check(kBacklog + 1, 1);
}

INSTANTIATE_TEST_SUITE_P(EndingAfterFetch, BacklogKill, ::testing::Values(1, 10, 12));

// A file in four chunks reaches the relay in two parts: the sender ends after its second
// chunk was taken. The receiver files those, stops, and is killed between the third and
// the fourth later on. The file still arrives whole and once, and is shown delivered.
TEST_F(KillTable, ReceiverRestartedAndKilledBetweenTwoChunksOfAFile) {
  const std::string b64 = photo_b64();
  alice_.start("submit:2");
  EXPECT_FALSE(alice_.try_ask(send_photo(bob_id_, b64)).has_value());
  EXPECT_EQ(alice_.finish(), kFaultExit);
  EXPECT_EQ(bob_.poll_texts(), std::vector<std::string>{});
  bob_.start();
  alice_.start();
  (void)alice_.poll_texts();
  bob_.start("poll:1");
  EXPECT_FALSE(bob_.try_ask(cmd("poll")).has_value());
  EXPECT_EQ(bob_.finish(), kFaultExit);
  bob_.start();
  const Value polled = bob_.ask(cmd("poll"));
  ASSERT_EQ(polled["result"]["messages"].size(), 1u) << polled.dump().substr(0, 400);
  EXPECT_EQ(polled["result"]["messages"][0]["att"]["data_b64"], b64);
  EXPECT_EQ(bob_.poll_texts(), std::vector<std::string>{});
  expect_photo_delivered_once(alice_, bob_);
}

// The sender ends right after the photo's file was written, before the snapshot that would
// have named it: the send was never answered, nothing left, and the file is swept at the
// next start. Sent again, it arrives once.
TEST_F(KillTable, SenderKilledBetweenAFileAndTheSnapshotThatNamesIt) {
  const std::string b64 = photo_b64();
  alice_.start("file:1");
  EXPECT_FALSE(alice_.try_ask(send_photo(bob_id_, b64)).has_value());
  EXPECT_EQ(alice_.finish(), kFaultExit);
  EXPECT_EQ(alice_.files(), 1u);
  alice_.start();
  EXPECT_EQ(alice_.log().size(), 2u);
  EXPECT_EQ(alice_.files(), 0u);
  EXPECT_EQ(bob_.poll_texts(), std::vector<std::string>{});
  EXPECT_EQ(alice_.ask(send_photo(bob_id_, b64))["ok"], true);
  const Value polled = bob_.ask(cmd("poll"));
  ASSERT_EQ(polled["result"]["messages"].size(), 1u) << polled.dump().substr(0, 400);
  EXPECT_EQ(polled["result"]["messages"][0]["att"]["data_b64"], b64);
  expect_photo_delivered_once(alice_, bob_);
  EXPECT_EQ(alice_.files(), 1u);
  EXPECT_EQ(bob_.files(), 1u);
}

// The receiver ends right after writing a chunk's file (the second of four) or the whole
// file joined from them (the fifth file), each before the snapshot that names it: the
// journal files the envelopes again, the photo arrives whole and once, and what the kill
// left unnamed is swept.
class FileKill : public KillTable, public ::testing::WithParamInterface<int> {};

TEST_P(FileKill, ReceiverKilledBetweenAFileAndTheSnapshotThatNamesIt) {
  const std::string b64 = photo_b64();
  ASSERT_EQ(alice_.ask(send_photo(bob_id_, b64))["ok"], true);
  bob_.start("file:" + std::to_string(GetParam()));
  EXPECT_FALSE(bob_.try_ask(cmd("poll")).has_value());
  EXPECT_EQ(bob_.finish(), kFaultExit);
  bob_.start();
  std::vector<Value> files;
  for (int i = 0; i < 2; ++i) {
    const Value polled = bob_.ask(cmd("poll"));
    for (const Value& m : polled["result"]["messages"])
      if (!m["att"].is_null()) files.push_back(m);
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["att"]["data_b64"], b64);
  expect_photo_delivered_once(alice_, bob_);
  EXPECT_EQ(bob_.files(), 1u);
}

INSTANTIATE_TEST_SUITE_P(AtFile, FileKill, ::testing::Values(2, 5),
                         [](const auto& info) { return "file" + std::to_string(info.param); });

// Messages written straight into the stopped account's snapshot, saved without a room,
// inline as every earlier version kept everything.
void add_messages(const Account& account, const std::function<void(app::AppController&)>& add) {
  auto key = tools::read_root_key(account.state());
  auto snapshot = tools::read_snapshot(account.state());
  ASSERT_TRUE(key && *key && snapshot && *snapshot);
  auto c = app::AppController::from_encrypted_snapshot(nullptr, **snapshot, (**key).span());
  ASSERT_TRUE(c);
  c->set_content_store(app::folder_content_store(account.state() / tools::kContentFolder));
  add(*c);
  // As a folder of an earlier build holds it: everything in the snapshot.
  auto sealed = c->to_encrypted_snapshot((**key).span(), app::AppController::Content::Inline);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(tools::write_file_atomically(account.state() / tools::kSnapshotFile, *sealed));
}

// A long history to someone who never answers: the next save moves its older part into a
// segment file.
void add_history(const Account& account, std::size_t lines) {
  add_messages(account, [&](app::AppController& c) {
    app::Id elsewhere{};
    elsewhere.fill(9);
    for (std::size_t i = 0; i < lines; ++i)
      (void)c.push_message(app::Direction::Outgoing, elsewhere, "line " + std::to_string(i),
                           std::nullopt, std::nullopt);
  });
}

// An old folder: a photo from bob held inline in alice's snapshot. Opened without a save,
// it writes nothing. Its first save writes the photo's file before the snapshot that names
// it; killed between the two, the photo is still there (inline) and the file is swept at
// the next start; saved again, the photo reads back from its file.
TEST_F(KillTable, OldFolderWritesItsFilesWithTheSaveThatNamesThem) {
  const std::string b64 = photo_b64();
  alice_.stop();
  add_messages(alice_, [&](app::AppController& c) {
    auto bob = app::parse_id(bob_id_);
    ASSERT_TRUE(bob);
    (void)c.push_message(app::Direction::Incoming, *bob, "\U0001F4CE photo.jpg",
                         app::Attachment{"photo.jpg", "image/jpeg", b64}, std::nullopt);
  });
  // Whether alice's log shows the photo, its third message.
  const auto photo = [&] {
    const Value log = alice_.log();
    return log.size() >= 3 && log[2]["att"].is_object() && log[2]["att"]["data_b64"] == b64;
  };
  for (int i = 0; i < 2; ++i) {
    alice_.start();
    EXPECT_TRUE(photo());
    alice_.stop();
    EXPECT_EQ(alice_.files(), 0u) << "written by a start without a save";
  }
  alice_.start("file:1");
  EXPECT_FALSE(alice_.try_ask(send(bob_id_, "a2")).has_value());
  EXPECT_EQ(alice_.finish(), kFaultExit);
  EXPECT_EQ(alice_.files(), 1u);
  alice_.start();
  EXPECT_TRUE(photo());
  EXPECT_EQ(alice_.files(), 0u);
  EXPECT_EQ(bob_.poll_texts(), std::vector<std::string>{});
  ASSERT_EQ(alice_.ask(send(bob_id_, "a2")), parsed(kUnit));
  EXPECT_EQ(bob_.poll_texts(), std::vector<std::string>{"a2"});
  EXPECT_EQ(alice_.files(), 1u);
  alice_.start();
  EXPECT_TRUE(photo());
  EXPECT_EQ(alice_.files(), 1u);
}

// A kill point's case name: in the middle of a file's write, or right after it.
std::string during_or_after(const ::testing::TestParamInfo<const char*>& info) {
  return std::string_view(info.param).ends_with("torn") ? "during" : "after";
}

// The sender ends in the middle of writing the first segment of its history, or right
// after, before the snapshot that would name it: the send was never answered, the history
// is whole, and what the kill left is swept at the next start. Sent again, the text
// arrives once, and the history reads back from its segment after a restart.
class SegmentKill : public KillTable, public ::testing::WithParamInterface<const char*> {};

TEST_P(SegmentKill, SenderKilledAroundASegmentsWrite) {
  constexpr std::size_t kLines = 1100;
  alice_.stop();
  add_history(alice_, kLines);
  alice_.start(GetParam());
  EXPECT_FALSE(alice_.try_ask(send(bob_id_, "a2")).has_value());
  EXPECT_EQ(alice_.finish(), kFaultExit);
  EXPECT_EQ(alice_.files(), 1u);
  alice_.start();
  EXPECT_EQ(alice_.log().size(), kLines + 2);
  EXPECT_EQ(alice_.files(), 0u);
  EXPECT_EQ(bob_.poll_texts(), std::vector<std::string>{});
  ASSERT_EQ(alice_.ask(send(bob_id_, "a2")), parsed(kUnit));
  EXPECT_EQ(bob_.poll_texts(), std::vector<std::string>{"a2"});
  (void)alice_.poll_texts();
  EXPECT_EQ(alice_.files(), 1u);
  alice_.start();
  const Value log = alice_.log();
  ASSERT_EQ(log.size(), kLines + 3);
  EXPECT_EQ(log[0]["text"], "a1");
  EXPECT_EQ(log[2]["text"], "line 0");
  EXPECT_EQ(log[kLines + 2]["text"], "a2");
  EXPECT_EQ(log[kLines + 2]["delivered"], true);
}

INSTANTIATE_TEST_SUITE_P(AtSegment, SegmentKill, ::testing::Values("file:1:torn", "file:1"),
                         during_or_after);

// The receipt for a text that lies in a segment not read at start reads it on demand, and
// the save writes it again: the account ends in the middle of writing the new segment, or
// right after, before the snapshot that would name it. The restart reads the segment the
// snapshot names, the journal files the receipt again, and every text is there once and
// delivered, across another restart too.
class OnDemandKill : public KillTable, public ::testing::WithParamInterface<const char*> {};

TEST_P(OnDemandKill, KilledWritingAgainASegmentAReceiptRead) {
  constexpr std::size_t kLines = 1100;
  // a2 and the history before it go into the oldest segment; a3 stays inline, so the start
  // has no need of that segment.
  say(alice_, bob_id_, "a", 2);
  alice_.stop();
  add_history(alice_, kLines);
  alice_.start();
  say(alice_, bob_id_, "a", 3);
  ASSERT_EQ(alice_.files(), 1u);
  EXPECT_EQ(bob_.poll_texts(), (std::vector<std::string>{"a2", "a3"}));

  alice_.start(GetParam());
  EXPECT_FALSE(alice_.try_ask(cmd("poll")).has_value());
  EXPECT_EQ(alice_.finish(), kFaultExit);
  const auto check = [&] {
    const Value log = alice_.log();
    ASSERT_EQ(log.size(), kLines + 4);
    std::vector<std::string> texts;
    for (const Value& m : log) {
      const std::string text = m["text"];
      if (text.starts_with("line ")) continue;
      texts.push_back(text);
      if (m["direction"] == "outgoing") {
        EXPECT_EQ(m["delivered"], true) << m.dump();
      }
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"a1", "b1", "a2", "a3"}));
  };
  alice_.start();
  check();
  EXPECT_EQ(alice_.files(), 1u);
  alice_.start();
  check();
  EXPECT_EQ(bob_.poll_texts(), std::vector<std::string>{});
  EXPECT_EQ(alice_.files(), 1u);
}

INSTANTIATE_TEST_SUITE_P(AtSegment, OnDemandKill, ::testing::Values("file:1:torn", "file:1"),
                         during_or_after);

// Each side ends in the middle of writing the shelf its session is on, or right after,
// before the snapshot that would name it. The sender's text was never answered and never
// left; the receiver's journal files the envelope again. Either restarts on the session
// of the shelf its snapshot names, sweeps what the kill left, and the talk goes on with
// every message once.
class ShelfKill : public KillTable, public ::testing::WithParamInterface<const char*> {};

TEST_P(ShelfKill, SenderKilledAroundItsShelfsWrite) {
  alice_.start(GetParam());
  EXPECT_FALSE(alice_.try_ask(send(bob_id_, "a2")).has_value());
  EXPECT_EQ(alice_.finish(), kFaultExit);
  EXPECT_EQ(alice_.files(), 1u);
  alice_.start();
  EXPECT_EQ(alice_.log().size(), 2u);
  EXPECT_EQ(alice_.files(), 0u);
  EXPECT_EQ(bob_.poll_texts(), std::vector<std::string>{});
  ASSERT_EQ(alice_.ask(send(bob_id_, "a2")), parsed(kUnit));
  EXPECT_EQ(bob_.poll_texts(), std::vector<std::string>{"a2"});
  talk_on_and_check(2, 1);
}

TEST_P(ShelfKill, ReceiverKilledAroundItsShelfsWrite) {
  say(alice_, bob_id_, "a", 2);
  bob_.start(GetParam());
  EXPECT_FALSE(bob_.try_ask(cmd("poll")).has_value());
  EXPECT_EQ(bob_.finish(), kFaultExit);
  EXPECT_EQ(bob_.files(), 1u);
  bob_.start();
  EXPECT_EQ(bob_.id(), bob_id_);
  EXPECT_EQ(bob_.files(), 0u);
  EXPECT_EQ(bob_.poll_texts(), std::vector<std::string>{"a2"});
  talk_on_and_check(2, 1);
}

INSTANTIATE_TEST_SUITE_P(AtShelf, ShelfKill, ::testing::Values("file:1:torn", "file:1"),
                         during_or_after);

TEST_F(KillTable, RelayKilledMidPoll) {
  say(alice_, bob_id_, "a", 2, 5);
  bob_.start("poll:3:kill=" + std::to_string(relay_.pid()));
  const Value failed = bob_.ask(cmd("poll"));
  EXPECT_EQ(failed["ok"], false) << failed.dump();
  relay_.stop();
  ASSERT_TRUE(relay_.restart()) << relay_.failure();
  // The poll that failed filed three; the next one reports them with the rest.
  EXPECT_EQ(bob_.poll_texts(), (std::vector<std::string>{"a2", "a3", "a4", "a5", "a6"}));
  talk_on_and_check(6, 1);
}

// A group of the creator and two of its contacts who are not each other's: the first
// group message from one reaches the other as a first message whose sender's card must
// be fetched to check it. The directory is out of reach right then, once in the poll
// that fetched it and once when a restart files it again from the journal; it is filed
// when the directory answers again, once, with what came after it.
struct NonContactKill {
  const char* name;
  bool from_journal;  // the receiver ended after filing it; restarted with the relay down
};
void PrintTo(const NonContactKill& kill, std::ostream* out) {
  *out << kill.name;
}

class GroupOfNonContacts : public ::testing::TestWithParam<NonContactKill> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.ok()) << relay_.failure();
    for (Account* a : {&alice_, &bob_, &carol_}) {
      a->start();
      ASSERT_EQ(a->ask(cmd("publish_self")), parsed(kUnit));
    }
    const std::string alice_id = alice_.id();
    bob_id_ = bob_.id();
    carol_id_ = carol_.id();
    for (Account* a : {&bob_, &carol_}) {
      ASSERT_EQ(alice_.ask(add_contact(a->id())), parsed(kUnit));
      ASSERT_EQ(a->ask(add_contact(alice_id)), parsed(kUnit));
    }
    const Value made = alice_.ask(request(
        Value{{"cmd", "create_group"}, {"name", "Crew"}, {"members", {bob_id_, carol_id_}}}));
    ASSERT_EQ(made["ok"], true) << made.dump();
    group_ = made["result"]["group"];
    // Key package, Welcome, commits: polled until every queue is empty.
    for (int round = 0, quiet = 0; quiet < 3; ++round) {
      ASSERT_LT(round, 12) << "the group never settled";
      bool any = false;
      for (Account* a : {&alice_, &bob_, &carol_}) {
        const Value result = a->ask(cmd("poll"))["result"];
        any = any || !result["messages"].empty() || !result["updated"].empty();
      }
      quiet = any ? 0 : quiet + 1;
    }
    for (Account* a : {&bob_, &carol_})
      ASSERT_TRUE(a->ask(cmd("conversation_flags"))["result"]["groups"].contains(group_));
  }

  std::string group_send(const std::string& text) {
    return request(Value{{"cmd", "group_send"}, {"group", group_}, {"text", text}});
  }

  RelayProcess relay_;
  Account alice_{relay_, "alice"};
  Account bob_{relay_, "bob"};
  Account carol_{relay_, "carol"};
  std::string bob_id_;
  std::string carol_id_;
  std::string group_;
};

TEST_P(GroupOfNonContacts, FirstMessageFiledOnceTheDirectoryAnswers) {
  ASSERT_EQ(carol_.ask(group_send("c1")), parsed(kUnit));
  ASSERT_EQ(carol_.ask(group_send("c2")), parsed(kUnit));
  if (GetParam().from_journal) {
    // Ends right after the second fetch: "c1" is filed and journaled, and the relay has
    // dropped it.
    bob_.start("poll:2");
    EXPECT_FALSE(bob_.try_ask(cmd("poll")).has_value());
    EXPECT_EQ(bob_.finish(), kFaultExit);
    relay_.stop();
    bob_.start();
    EXPECT_EQ(bob_.log().size(), 1u) << "only the join notice";
  } else {
    bob_.start("poll:1:kill=" + std::to_string(relay_.pid()));
    EXPECT_EQ(bob_.ask(cmd("poll"))["ok"], false);
    relay_.stop();
  }
  ASSERT_TRUE(relay_.restart()) << relay_.failure();
  EXPECT_EQ(bob_.poll_texts(), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(bob_.poll_texts(), std::vector<std::string>{});
  std::vector<std::string> incoming;
  for (const Value& m : bob_.log())
    if (m["from"] == carol_id_) incoming.push_back(m["text"]);
  EXPECT_EQ(incoming, (std::vector<std::string>{"c1", "c2"}));
  // The session it started carries the answer back.
  ASSERT_EQ(bob_.ask(group_send("b1")), parsed(kUnit));
  EXPECT_EQ(carol_.poll_texts(), std::vector<std::string>{"b1"});
}

INSTANTIATE_TEST_SUITE_P(DirectoryOutOfReach, GroupOfNonContacts,
                         ::testing::Values(NonContactKill{"InThePoll", false},
                                           NonContactKill{"InTheJournal", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The receiver's proof time a good way ahead of the clock, as restarts quicker than the
// clock leave it (each one that may have fetched proves a second past the last): written
// into the stopped receiver's journal, so the lead does not depend on this machine's speed.
void lead_the_clock(const fs::path& journal, std::int64_t time, bool ended) {
  using Record = app::AppController::JournalRecord;
  auto opened = app::EnvelopeJournal::open(journal);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->append({Record::PollStart, time, {}}));
  if (ended) {
    ASSERT_TRUE(opened->append({Record::PollEnd, time, {}}));
  }
}

constexpr std::int64_t kLeadS = 60;

// A burst of quick restarts of the receiver, each killed right after its first fetch, then
// a kill that leaves the journal as a kill in the middle of writing it could: the next
// process must still get everything with its first poll, not once the clock catches up.
struct JournalDamage {
  const char* name;
  void (*apply)(const fs::path& journal);
};

class JournalKilledMidWrite : public KillTable,
                              public ::testing::WithParamInterface<JournalDamage> {};

TEST_P(JournalKilledMidWrite, AfterQuickRestartsTheNextPollGetsEverythingAtOnce) {
  EXPECT_EQ(bob_.finish(), 0);
  lead_the_clock(bob_.journal(), app::now_unix_s() + kLeadS, false);
  for (int i = 0; i < 5; ++i) {
    bob_.start("poll:1");
    EXPECT_FALSE(bob_.try_ask(cmd("poll")).has_value());
    EXPECT_EQ(bob_.finish(), kFaultExit);
  }
  say(alice_, bob_id_, "a", 2, 5);
  // Served a2 under the newest time and died before journaling it.
  bob_.start("poll:1");
  EXPECT_FALSE(bob_.try_ask(cmd("poll")).has_value());
  EXPECT_EQ(bob_.finish(), kFaultExit);
  GetParam().apply(bob_.journal());
  bob_.start();
  EXPECT_EQ(bob_.poll_texts(), (std::vector<std::string>{"a2", "a3", "a4", "a5", "a6"}));
  talk_on_and_check(6, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, JournalKilledMidWrite,
    ::testing::Values(
        // The next process died while appending its proof time: part of the record.
        JournalDamage{"ProofTimeCutShort",
                      [](const fs::path& journal) {
                        std::ofstream(journal, std::ios::binary | std::ios::app)
                            .write("\0\0\0\x09\x01\x7f", 6);
                      }},
        // What a writer that truncates before it writes leaves: no time at all. The relay
        // names the newer time it took, and the client proves past it.
        JournalDamage{"EmptiedBeforeItsRewrite",
                      [](const fs::path& journal) { fs::resize_file(journal, 0); }}),
    [](const ::testing::TestParamInfo<JournalDamage>& info) { return info.param.name; });

// The relay serves the receiver the photo's second chunk, committing that the first one
// arrived, and dies before its answer comes back. The poll fails without a word from the
// relay, and the next one, under a new proof, gets that chunk served again: the photo
// arrives whole and once. The receiver's proof time runs ahead of the clock, so its next
// poll would be within the same second however long the restart takes.
TEST_F(KillTable, RelayKilledBetweenServingAChunkAndItsAnswer) {
  const std::string b64 = photo_b64();
  ASSERT_EQ(alice_.ask(send_photo(bob_id_, b64))["ok"], true);
  EXPECT_EQ(bob_.finish(), 0);
  lead_the_clock(bob_.journal(), app::now_unix_s() + kLeadS, true);
  const int relay_port = std::stoi(relay_.base_url().substr(relay_.base_url().rfind(':') + 1));
  // Far less than one chunk, far more than the requests before the first chunk's answer.
  constexpr std::size_t kAfterFirstChunk = 256 * 1024;
  auto link = std::make_unique<LossyLink>(relay_.pid(), relay_port, kAfterFirstChunk);
  const int port = link->port();
  bob_.start({}, link->url());
  EXPECT_EQ(bob_.ask(cmd("poll"))["ok"], false);
  link.reset();
  relay_.stop();
  ASSERT_TRUE(relay_.restart()) << relay_.failure();
  link = std::make_unique<LossyLink>(relay_.pid(), relay_port, SIZE_MAX, port);
  const Value polled = bob_.ask(cmd("poll"));
  ASSERT_EQ(polled["result"]["messages"].size(), 1u) << polled.dump().substr(0, 400);
  EXPECT_EQ(polled["result"]["messages"][0]["att"]["data_b64"], b64);
  expect_photo_delivered_once(alice_, bob_);
}

// Quick restarts after polls that ended: each may prove with the last time again, so a
// lead over the clock does not grow by a second per restart.
TEST_F(KillTable, QuickRestartsAfterPollsThatEndedKeepTheProofTime) {
  EXPECT_EQ(bob_.finish(), 0);
  const std::int64_t ahead = app::now_unix_s() + kLeadS;
  lead_the_clock(bob_.journal(), ahead, true);
  for (int i = 0; i < 5; ++i) {
    bob_.start();
    EXPECT_EQ(bob_.poll_texts(), std::vector<std::string>{});
    EXPECT_EQ(bob_.finish(), 0);
  }
  {
    auto journal = app::EnvelopeJournal::open(bob_.journal());
    ASSERT_TRUE(journal) << journal.error();
    EXPECT_EQ(journal->proof_time(), ahead);
    EXPECT_TRUE(journal->poll_ended());
  }
  bob_.start();
  say(alice_, bob_id_, "a", 2);
  EXPECT_EQ(bob_.poll_texts(), std::vector<std::string>{"a2"});
  talk_on_and_check(2, 1);
}

// The account behind orvalin-app-server, asked as its own page asks: POST /command with
// the server's own Host and Origin, one connection per command.
class AppServerAccount : public Peer {
 public:
  AppServerAccount(const RelayProcess& relay, std::string name)
      : Peer(std::move(name)), relay_(relay) {
    fs::create_directories(dir_.path() / "dist");
    std::ofstream(dir_.path() / "dist" / "index.html") << "<!doctype html>";
  }

  void start() {
    server_.reset();
    port_ = 0;
    test_support::ChildOptions options;
    options.pipe_stdout = true;
    options.stderr_file = dir_.path() / (name_ + ".stderr");
    server_ = std::make_unique<test_support::ChildProcess>(
        std::vector<std::string>{ORVALIN_APP_SERVER_BIN, "--relay", relay_.base_url(), "--state",
                                 dir_.file("state"), "--dist", dir_.file("dist"), "--ca-file",
                                 relay_.ca_file()},
        options);
    constexpr std::string_view kListening = "listening on http://127.0.0.1:";
    const auto line = server_->read_line(std::chrono::seconds(30));
    ASSERT_TRUE(line && line->starts_with(kListening)) << line.value_or("(no line)");
    port_ = static_cast<std::uint16_t>(std::stoul(line->substr(kListening.size())));
  }
  // kill -9; its exit status.
  int kill() { return server_->stop(SIGKILL); }

  std::optional<Value> try_ask(const std::string& request) override {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    const timeval patience{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string self = "127.0.0.1:" + std::to_string(port_);
    const std::string sent =
        "POST /command HTTP/1.1\r\nHost: " + self + "\r\nOrigin: http://" + self +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(request.size()) +
        "\r\nConnection: close\r\n\r\n" + request;
    std::string heard;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(sent.size())) {
      char buf[65536];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        heard.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto body = heard.find("\r\n\r\n");
    if (!heard.starts_with("HTTP/1.1 200") || body == std::string::npos) return std::nullopt;
    return parsed(heard.substr(body + 4));
  }

 private:
  const RelayProcess& relay_;
  TempDir dir_;
  std::unique_ptr<test_support::ChildProcess> server_;
  std::uint16_t port_ = 0;
};

// The receiver is the app server, which saves after commands by its own rule and starts
// up its own way. The photo reaches the relay in three parts (the sender ends after its
// second chunk, then after its third); the app server is killed after each part it
// polled, between two chunks, and still gets the file whole and once, chunks offered
// twice included.
TEST(AppServerKillTable, KilledBetweenChunksOfAFileAndRestartedOnItsState) {
  RelayProcess relay;
  ASSERT_TRUE(relay.ok()) << relay.failure();
  Account alice(relay, "alice");
  AppServerAccount bob(relay, "bob");
  alice.start();
  bob.start();
  std::string alice_id, bob_id;
  meet(alice, bob, alice_id, bob_id);
  // Polls repeat what they reported until the page reads the conversation.
  (void)bob.log();

  const std::string b64 = photo_b64();
  alice.start("submit:2");
  EXPECT_FALSE(alice.try_ask(send_photo(bob_id, b64)).has_value());
  EXPECT_EQ(alice.finish(), kFaultExit);
  EXPECT_EQ(bob.poll_texts(), std::vector<std::string>{});
  EXPECT_EQ(bob.kill(), 128 + SIGKILL);
  // The restarted sender offers the file again from its first chunk (the relay saw it
  // take none) and ends once the third was taken.
  alice.start("submit:3");
  EXPECT_FALSE(alice.try_ask(cmd("poll")).has_value());
  EXPECT_EQ(alice.finish(), kFaultExit);
  bob.start();
  EXPECT_EQ(bob.poll_texts(), std::vector<std::string>{});
  EXPECT_EQ(bob.kill(), 128 + SIGKILL);

  alice.start();
  (void)alice.poll_texts();
  bob.start();
  const Value polled = bob.ask(cmd("poll"));
  ASSERT_EQ(polled["result"]["messages"].size(), 1u) << polled.dump().substr(0, 400);
  EXPECT_EQ(polled["result"]["messages"][0]["att"]["data_b64"], b64);
  expect_photo_delivered_once(alice, bob);
  EXPECT_EQ(bob.poll_texts(), std::vector<std::string>{});
}

// A backup restored on one side: its ratchets are behind the peer's. Each side's first
// message may be lost; after that both ways work again.
class BackupRestored : public RelayE2e {};

TEST_F(BackupRestored, BothSidesTalkAgainAfterOneMessageEachWay) {
  Party alice = party(), bob = party();
  introduce(alice, bob);
  const std::string alice_id = alice.id(), bob_id = bob.id();
  ASSERT_EQ(alice.ask(send(bob_id, "hello")), kUnit);
  ASSERT_EQ(bob.poll_texts(), std::vector<std::string>{"hello"});
  ASSERT_EQ(bob.ask(send(alice_id, "hi")), kUnit);
  ASSERT_EQ(alice.poll_texts(), std::vector<std::string>{"hi"});

  const Value exported =
      bob.ask_value(request(Value{{"cmd", "backup_export"}, {"passphrase", "correct horse"}}));
  ASSERT_EQ(exported["ok"], true) << exported.dump();
  const auto file =
      platform::crypto::from_base64(exported["result"]["data_b64"].get<std::string>());
  ASSERT_TRUE(file.has_value());
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(alice.ask(send(bob_id, "x" + std::to_string(i))), kUnit);
    ASSERT_EQ(bob.poll_texts().size(), 1u);
    ASSERT_EQ(bob.ask(send(alice_id, "y" + std::to_string(i))), kUnit);
    ASSERT_EQ(alice.poll_texts().size(), 1u);
  }
  auto imported =
      app::AppController::import_backup(relay_transport(*relay_), *file, "correct horse");
  ASSERT_TRUE(imported.ok());
  Party restored{std::move(*imported)};
  (void)restored.poll_texts();

  std::vector<std::string> to_bob, to_alice;
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(alice.ask(send(bob_id, "A" + std::to_string(round))), kUnit);
    for (const auto& t : restored.poll_texts())
      to_bob.push_back(t);
    ASSERT_EQ(restored.ask(send(alice_id, "B" + std::to_string(round))), kUnit);
    for (const auto& t : alice.poll_texts())
      to_alice.push_back(t);
  }
  // At most the first of each side is lost.
  EXPECT_GE(to_bob.size(), 2u);
  EXPECT_GE(to_alice.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(to_bob.end() - 2, to_bob.end()),
            (std::vector<std::string>{"A1", "A2"}));
  EXPECT_EQ(std::vector<std::string>(to_alice.end() - 2, to_alice.end()),
            (std::vector<std::string>{"B1", "B2"}));
}

}  // namespace
}  // namespace orvalin::e2e
