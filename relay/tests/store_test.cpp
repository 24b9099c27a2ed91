#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/relay/sqlite_store.hpp"
#include "orvalin/test_support/files.hpp"

namespace orvalin::relay {
namespace {

using test_support::TempDir;

AccountId account(std::uint8_t fill) {
  AccountId id;
  id.fill(fill);
  return id;
}

Blob bytes(std::string_view text) {
  return Blob(text.begin(), text.end());
}

constexpr std::int64_t kNow = 1'700'000'000;

int user_version(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  int out = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    out = sqlite3_column_int(stmt, 0);
  sqlite3_finalize(stmt);
  return out;
}

// Every file of the folder by name, with a hash of its bytes; not SQLite's shared-memory
// index, which any reader of a journal marks and which holds nothing of the content.
std::map<std::string, std::size_t> folder_contents(const std::filesystem::path& folder) {
  std::map<std::string, std::size_t> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".db-shm") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out[entry.path().filename().string()] = std::hash<std::string>{}(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  return out;
}
constexpr std::int64_t kKeep = 30 * 24 * 3600;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() {
    store_.reset();
    auto opened = open_sqlite_store(dir_.file("relay.db"));
    ASSERT_TRUE(opened.ok()) << opened.error();
    store_ = std::move(opened).value();
  }
  EnqueueOutcome enqueue(const AccountId& route, std::string_view text, std::int64_t now = kNow,
                         std::size_t max_queue = 100) {
    auto r = store_->enqueue(route, bytes(text), now, now + kKeep, max_queue);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : EnqueueOutcome::QueueFull;
  }
  // The served text, or "" when the queue is empty.
  std::string poll(const AccountId& route, std::int64_t ts, std::int64_t now = kNow) {
    auto r = store_->poll(route, ts, now);
    EXPECT_TRUE(r.ok());
    if (!r.ok() || !r->has_value()) return "";
    return std::string((*r)->begin(), (*r)->end());
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, QueueIsFifoAndAcknowledgedOnlyByTheSamePollLoop) {
  const AccountId route = account(1);
  for (const char* m : {"a", "b", "c"})
    ASSERT_EQ(enqueue(route, m), EnqueueOutcome::Stored);
  enqueue(account(2), "other route");

  EXPECT_EQ(poll(route, 10), "a");
  // A new loop (another proof timestamp) did not see the answer arrive: serve it again.
  EXPECT_EQ(poll(route, 11), "a");
  EXPECT_EQ(poll(route, 11), "b");  // the loop asked again, so "a" was received
  EXPECT_EQ(poll(route, 11), "c");
  EXPECT_TRUE(*store_->has_pending(route, kNow));
  EXPECT_EQ(poll(route, 11), "");
  EXPECT_FALSE(*store_->has_pending(route, kNow));
  EXPECT_EQ(poll(account(2), 11), "other route");
}

TEST_F(StoreTest, ServedStateAndQueueSurviveReopening) {
  const AccountId route = account(1);
  enqueue(route, "a");
  enqueue(route, "b");
  EXPECT_EQ(poll(route, -1), "a");
  reopen();
  EXPECT_EQ(poll(route, -1), "b");
  reopen();
  EXPECT_EQ(poll(route, 7), "b");
  EXPECT_EQ(poll(route, 7), "");
}

TEST_F(StoreTest, DuplicatesAreStoredOnceForTheRetentionTime) {
  const AccountId route = account(1);
  EXPECT_EQ(enqueue(route, "m"), EnqueueOutcome::Stored);
  EXPECT_EQ(enqueue(route, "m"), EnqueueOutcome::Duplicate);
  EXPECT_EQ(enqueue(account(2), "m"), EnqueueOutcome::Stored);
  EXPECT_EQ(poll(route, 1), "m");
  EXPECT_EQ(poll(route, 1), "");
  // A late retry of a delivered message is not delivered twice.
  EXPECT_EQ(enqueue(route, "m", kNow + 100), EnqueueOutcome::Delivered);
  EXPECT_EQ(poll(route, 2), "");

  const std::int64_t later = kNow + kKeep + 1;
  ASSERT_TRUE(store_->purge(later).ok());
  EXPECT_EQ(enqueue(route, "m", later), EnqueueOutcome::Stored);
}

TEST_F(StoreTest, MessagesExpireAfterRetentionAndQueuesAreBounded) {
  const AccountId route = account(1);
  enqueue(route, "old");
  enqueue(route, "new", kNow + 10);
  const std::int64_t later = kNow + kKeep;
  EXPECT_EQ(poll(route, 1, later), "new");

  EXPECT_EQ(enqueue(account(3), "1", kNow, 2), EnqueueOutcome::Stored);
  EXPECT_EQ(enqueue(account(3), "2", kNow, 2), EnqueueOutcome::Stored);
  EXPECT_EQ(enqueue(account(3), "3", kNow, 2), EnqueueOutcome::QueueFull);
  EXPECT_EQ(poll(account(3), 5), "1");
  EXPECT_EQ(poll(account(3), 5), "2");
  EXPECT_EQ(enqueue(account(3), "3", kNow, 2), EnqueueOutcome::Stored);
}

// A route holds at most so many messages and so many bytes, counted the same after a
// reopen, freed by what its owner takes and by what expires.
TEST_F(StoreTest, RouteQueuesAreBoundedInMessagesAndBytes) {
  const QueueLimits limits{.max_queue = 4, .max_queue_bytes = 10};
  const AccountId by_bytes = account(1);
  const AccountId by_count = account(2);
  struct Step {
    const AccountId& route;
    const char* text;
    EnqueueOutcome outcome;
  };
  auto run = [&](std::initializer_list<Step> steps, std::int64_t now = kNow) {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.text);
      auto r = store_->enqueue(step.route, bytes(step.text), now, now + kKeep, limits);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, step.outcome);
    }
  };
  using enum EnqueueOutcome;
  run({{by_bytes, "aaaa", Stored},
       {by_bytes, "bbbb", Stored},
       {by_bytes, "ccc", QueueFull},
       {by_bytes, "cc", Stored},
       {by_bytes, "d", QueueFull},
       {by_count, "1", Stored},
       {by_count, "2", Stored},
       {by_count, "3", Stored},
       {by_count, "4", Stored},
       {by_count, "5", QueueFull}});
  reopen();
  run({{by_bytes, "d", QueueFull}, {by_count, "5", QueueFull}});
  EXPECT_EQ(poll(by_bytes, 3), "aaaa");
  EXPECT_EQ(poll(by_bytes, 3), "bbbb");
  run({{by_bytes, "eeeee", QueueFull}, {by_bytes, "eeee", Stored}});
  ASSERT_TRUE(store_->purge(kNow + kKeep).ok());
  run({{by_bytes, "0123456789", Stored}, {by_count, "5", Stored}}, kNow + kKeep);

  // Submits that share one write count each other's bytes.
  const AccountId shared = account(3);
  std::vector<std::thread> senders;
  std::atomic<int> stored{0};
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&, i] {
      auto r =
          store_->enqueue(shared, bytes("msg" + std::to_string(i)), kNow, kNow + kKeep, limits);
      if (r.ok() && *r == EnqueueOutcome::Stored) ++stored;
    });
  }
  for (auto& t : senders)
    t.join();
  EXPECT_EQ(stored.load(), 2) << "two messages of four bytes fit in ten";
}

TEST_F(StoreTest, PairingCodesAreSingleUseAndExpire) {
  const AccountId owner = account(9);
  ASSERT_TRUE(*store_->put_pairing("ABCD2345", owner, bytes("card"), kNow, kNow + 600));
  // A live code is never handed out twice.
  EXPECT_FALSE(*store_->put_pairing("ABCD2345", owner, bytes("other"), kNow, kNow + 600));

  auto first = store_->take_pairing("ABCD2345", kNow + 599);
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ(**first, bytes("card"));
  EXPECT_FALSE(store_->take_pairing("ABCD2345", kNow + 599)->has_value());

  ASSERT_TRUE(*store_->put_pairing("EXPIRES2", owner, bytes("card"), kNow, kNow + 600));
  EXPECT_FALSE(store_->take_pairing("EXPIRES2", kNow + 600)->has_value());
  // An expired code may be drawn again.
  ASSERT_TRUE(*store_->put_pairing("STALE234", owner, bytes("a"), kNow, kNow + 600));
  EXPECT_TRUE(*store_->put_pairing("STALE234", owner, bytes("b"), kNow + 600, kNow + 1200));
  EXPECT_EQ(**store_->take_pairing("STALE234", kNow + 601), bytes("b"));
}

TEST_F(StoreTest, UsernamesAreFirstComeOnePerAccountAndKeptInOrder) {
  const AccountId alice = account(1);
  const AccountId bob = account(2);
  EXPECT_EQ(*store_->claim_username("alice", alice, kNow), ClaimOutcome::Created);
  EXPECT_EQ(*store_->claim_username("alice", alice, kNow), ClaimOutcome::AlreadyOwned);
  EXPECT_EQ(*store_->claim_username("alice", bob, kNow), ClaimOutcome::Taken);
  EXPECT_EQ(*store_->claim_username("alice_2", alice, kNow), ClaimOutcome::AccountHasOther);
  EXPECT_EQ(*store_->claim_username("bob", bob, kNow), ClaimOutcome::Created);
  reopen();
  auto all = store_->usernames();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].name, "alice");
  EXPECT_EQ((*all)[0].account, alice);
  EXPECT_EQ((*all)[1].name, "bob");
  EXPECT_EQ((*store_->find_username("bob"))->account, bob);
  EXPECT_FALSE(store_->find_username("carol")->has_value());
}

// A file written before delivered messages became bare markers and serve times were kept.
// Polls that find nothing write nothing, however many new proofs they bring, beyond a mark
// about once a minute of proof time that a store which did not close takes as its floor:
// their proofs are taken in memory at once, refuse older ones at once, and reach the file
// with the next commit or checkpoint, or when the store closes.
TEST_F(StoreTest, PollsThatFindNothingWriteNothingAndTheirProofsAreKept) {
  const AccountId route = account(3);
  const AccountId other = account(4);
  ASSERT_EQ(enqueue(other, "x"), EnqueueOutcome::Stored);
  const auto journal_size = [&] { return std::filesystem::file_size(dir_.file("relay.db-wal")); };
  EXPECT_EQ(poll(route, kNow - 100), "");
  const auto before = journal_size();
  for (std::int64_t ts = kNow - 99; ts < kNow - 40; ++ts)
    EXPECT_EQ(poll(route, ts), "");
  EXPECT_EQ(journal_size(), before);
  EXPECT_EQ(*store_->newest_proof(route), std::optional<std::int64_t>(kNow - 41));

  // An older proof finds nothing, even once a message waits.
  ASSERT_EQ(enqueue(route, "m"), EnqueueOutcome::Stored);
  EXPECT_EQ(poll(route, kNow - 42), "");
  EXPECT_EQ(poll(route, kNow), "m");
  EXPECT_EQ(poll(route, kNow), "") << "acknowledged";

  // Kept with the other writes, by a checkpoint, and when the store closes.
  for (const bool checkpoint : {true, false}) {
    SCOPED_TRACE(checkpoint ? "checkpoint" : "close");
    const std::int64_t ts = kNow + (checkpoint ? 10 : 20);
    EXPECT_EQ(poll(other, ts), checkpoint ? "x" : "y");
    EXPECT_EQ(poll(other, ts), "");
    EXPECT_EQ(poll(route, ts), "");
    if (checkpoint) {
      ASSERT_TRUE(store_->checkpoint().ok());
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(dir_.file("relay.db").c_str(), &db), SQLITE_OK);
      sqlite3_stmt* newest = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM route_proof_keys WHERE newest = ?1",
                                   -1, &newest, nullptr),
                SQLITE_OK);
      sqlite3_bind_int64(newest, 1, ts);
      ASSERT_EQ(sqlite3_step(newest), SQLITE_ROW);
      EXPECT_EQ(sqlite3_column_int64(newest, 0), 2) << "in the file before the store closes";
      sqlite3_finalize(newest);
      sqlite3_close(db);
    }
    reopen();
    EXPECT_EQ(*store_->newest_proof(route), std::optional<std::int64_t>(ts));
    EXPECT_EQ(*store_->newest_proof(other), std::optional<std::int64_t>(ts));
    if (checkpoint) {
      ASSERT_EQ(enqueue(other, "y"), EnqueueOutcome::Stored);
    }
  }

  // A proof far ahead of the clock is written at once, and the mark stays by the clock, so
  // no one proving ahead raises the floor a crash would leave past what clients may prove.
  EXPECT_EQ(poll(route, kNow + 30), "");
  EXPECT_EQ(poll(route, kNow + 250), "");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.file("relay.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* rows = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT hex(route_key), newest FROM route_proof_keys", -1, &rows,
                               nullptr),
            SQLITE_OK);
  bool written = false;
  bool marked = false;
  while (sqlite3_step(rows) == SQLITE_ROW) {
    const std::string key = reinterpret_cast<const char*>(sqlite3_column_text(rows, 0));
    const std::int64_t newest = sqlite3_column_int64(rows, 1);
    if (key == std::string(64, 'F')) {
      marked = true;
      EXPECT_LE(newest, kNow + 60) << "the mark";
    }
    written = written || newest == kNow + 250;
  }
  EXPECT_TRUE(written);
  EXPECT_TRUE(marked);
  sqlite3_finalize(rows);
  sqlite3_close(db);
}

TEST(StoreUpgrade, EarlierFilesKeepTheirQueueAndDuplicateMarkers) {
  TempDir dir;
  const std::string path = dir.file("relay.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const char* old_schema = R"sql(
    PRAGMA journal_mode=WAL;
    CREATE TABLE messages(id INTEGER PRIMARY KEY AUTOINCREMENT, route BLOB NOT NULL,
      digest BLOB NOT NULL, ciphertext BLOB, served_ts INTEGER, created_at INTEGER NOT NULL,
      expires_at INTEGER NOT NULL, UNIQUE(route, digest));
  )sql";
  ASSERT_EQ(sqlite3_exec(db, old_schema, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO messages(route, digest, ciphertext, served_ts, "
                               "created_at, expires_at) VALUES(?1, ?2, ?3, NULL, ?4, ?5)",
                               -1, &insert, nullptr),
            SQLITE_OK);
  const AccountId route = account(1);
  for (const char* text : {"delivered", "queued"}) {
    const auto digest = platform::crypto::sha256(bytes(text));
    sqlite3_reset(insert);
    sqlite3_bind_blob(insert, 1, route.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, digest.data(), 32, SQLITE_TRANSIENT);
    if (std::string_view(text) == "queued")
      sqlite3_bind_blob(insert, 3, text, 6, SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(insert, 3);
    sqlite3_bind_int64(insert, 4, kNow);
    sqlite3_bind_int64(insert, 5, kNow + kKeep);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);

  auto opened = open_sqlite_store(path);
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto& store = **opened;
  EXPECT_EQ(*store.enqueue(route, bytes("delivered"), kNow + 10, kNow + kKeep, 100),
            EnqueueOutcome::Delivered);
  auto served = store.poll(route, 1, kNow + 10);
  ASSERT_TRUE(served.ok() && served->has_value());
  EXPECT_EQ(std::string((*served)->begin(), (*served)->end()), "queued");
  EXPECT_FALSE(store.poll(route, 1, kNow + 10)->has_value());
}

// Submitters and poll loops on many threads share commits; the process is killed with
// SIGKILL among them. Every submit that was answered Stored is, on reopening, still queued
// or was handed to a poll before: a kill may repeat a delivery, never lose one. And the
// newest proof time a poll was answered for is still the route's newest, so a replay of an
// older one gets nothing.
TEST(StoreKill, NothingAnsweredIsLostWhenKilledAmongBatchedCommits) {
  TempDir dir;
  const std::string path = dir.file("relay.db");
  constexpr int kSubmitters = 8;
  constexpr int kRoutes = 4;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto opened = open_sqlite_store(path);
    if (!opened.ok()) ::_exit(3);
    Store& store = **opened;
    // One record per line: "Q name" once a submit is answered Stored, "S name" once a poll
    // handed it over, "P route time" once a poll under that proof time was answered. Short
    // writes to a pipe are atomic.
    auto record = [&](char what, const Blob& name) {
      std::string line(1, what);
      line += ' ';
      line.append(name.begin(), name.end());
      line += '\n';
      if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        ::_exit(4);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kSubmitters; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0;; ++n) {
          const Blob text = bytes("m" + std::to_string(t) + "-" + std::to_string(n));
          auto r = store.enqueue(account(static_cast<std::uint8_t>(n % kRoutes)), text, kNow,
                                 kNow + kKeep, 100000);
          if (r.ok() && *r == EnqueueOutcome::Stored) record('Q', text);
        }
      });
    }
    for (int route = 0; route < kRoutes; ++route) {
      threads.emplace_back([&, route] {
        for (std::int64_t ts = 1;; ++ts) {
          // A loop ends when its queue is empty or after a few messages, as a client that
          // starts again would, so new proof times keep coming.
          for (int polls = 0; polls < 8; ++polls) {
            auto r = store.poll(account(static_cast<std::uint8_t>(route)), ts, kNow);
            if (!r.ok()) break;
            record('P', bytes(std::to_string(route) + " " + std::to_string(ts)));
            if (!r->has_value()) break;
            record('S', **r);
          }
        }
      });
    }
    for (auto& th : threads)
      th.join();
    ::_exit(0);
  }
  ::close(fds[1]);
  std::set<std::string> answered;
  std::set<std::string> handed;
  std::int64_t proved[kRoutes] = {};
  enum class Line { Other, Message, NewProof };
  auto take = [&](const std::string& line) {
    if (line.size() < 3 || line.back() != '\n') return Line::Other;
    const std::string rest = line.substr(2, line.size() - 3);
    if (line[0] == 'P') {
      const int route = std::stoi(rest);
      const std::int64_t ts = std::stoll(rest.substr(rest.find(' ') + 1));
      if (ts <= proved[route]) return Line::Other;
      proved[route] = ts;
      return Line::NewProof;
    }
    (line[0] == 'Q' ? answered : handed).insert(rest);
    return Line::Message;
  };
  std::size_t lines = 0;
  FILE* in = ::fdopen(fds[0], "r");
  ASSERT_NE(in, nullptr);
  char buf[128];
  // Killed just after a poll under a new proof time was answered, while the commits
  // around it are still being made.
  while (std::fgets(buf, sizeof(buf), in) != nullptr) {
    const Line line = take(buf);
    lines += line == Line::Message;
    if (lines >= 3000 && line == Line::NewProof) break;
  }
  ASSERT_GE(lines, 3000u) << "the writer died on its own";
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer died on its own: " << status;
  // What was in the pipe when it died counts too.
  while (std::fgets(buf, sizeof(buf), in) != nullptr)
    take(buf);
  std::fclose(in);
  ASSERT_GT(answered.size(), 100u);

  auto opened = open_sqlite_store(path);
  ASSERT_TRUE(opened.ok()) << opened.error();
  for (int route = 0; route < kRoutes; ++route) {
    ASSERT_GT(proved[route], 0);
    const auto newest = (*opened)->newest_proof(account(static_cast<std::uint8_t>(route)));
    ASSERT_TRUE(newest.ok() && newest->has_value());
    EXPECT_GE(**newest, proved[route]) << "route " << route;
  }
  std::set<std::string> queued;
  for (int route = 0; route < kRoutes; ++route) {
    // A poll loop newer than any before the kill.
    for (;;) {
      auto r = (*opened)->poll(account(static_cast<std::uint8_t>(route)), kNow + 1000, kNow);
      ASSERT_TRUE(r.ok());
      if (!r->has_value()) break;
      ASSERT_TRUE(queued.insert(std::string((*r)->begin(), (*r)->end())).second)
          << "one loop serves each message once";
    }
  }
  std::size_t lost = 0;
  for (const std::string& name : answered)
    lost += queued.count(name) == 0 && handed.count(name) == 0;
  EXPECT_EQ(lost, 0u) << "of " << answered.size() << " answered Stored";
  EXPECT_GT(handed.size(), 0u);
}

// A file from before proof rows were keyed under the relay's secret: it opens with its
// queue, the old rows are dropped with their newest time kept as the floor (so the proof they
// held, or an older one, is not taken again while it is within its window), the secret is
// made beside it, readable by the relay alone, and the file says its format.
TEST(StoreUpgrade, FilesWithUnkeyedProofRowsOpenWithTheirQueue) {
  TempDir dir;
  const std::string path = dir.file("relay.db");
  std::filesystem::copy_file(ORVALIN_RELAY_UNKEYED_FIXTURE, path);
  auto opened = open_sqlite_store(path);
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto& store = **opened;
  const AccountId route = account(1);
  EXPECT_EQ(*store.newest_proof(route), std::optional<std::int64_t>(kNow - 10));
  EXPECT_EQ(*store.newest_proof(account(9)), std::optional<std::int64_t>(kNow - 10));
  auto served = store.poll(route, kNow - 20, kNow);
  ASSERT_TRUE(served.ok());
  EXPECT_FALSE(served->has_value()) << "an older proof than the dropped rows held";
  served = store.poll(route, kNow - 5, kNow);
  ASSERT_TRUE(served.ok() && served->has_value());
  EXPECT_EQ(std::string((*served)->begin(), (*served)->end()), "first");
  served = store.poll(route, kNow - 5, kNow);
  ASSERT_TRUE(served.ok() && served->has_value());
  EXPECT_EQ(std::string((*served)->begin(), (*served)->end()), "second");
  EXPECT_EQ(*store.newest_proof(route), std::optional<std::int64_t>(kNow - 5));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file(kRouteProofKeyFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_NE(sqlite3_exec(db, "SELECT 1 FROM route_proofs", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(user_version(db), 1);
  // The row names neither the route nor a hash of it anyone could compute without the secret.
  sqlite3_stmt* rows = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT route_key FROM route_proof_keys", -1, &rows, nullptr),
            SQLITE_OK);
  int count = 0;
  while (sqlite3_step(rows) == SQLITE_ROW) {
    ++count;
    const auto* key = static_cast<const std::uint8_t*>(sqlite3_column_blob(rows, 0));
    EXPECT_NE(std::memcmp(key, route.data(), route.size()), 0);
  }
  EXPECT_EQ(count, 2) << "the route's row and the floor";
  sqlite3_finalize(rows);
  sqlite3_close(db);
}

// A file that a newer build wrote, with its format in the header or still in the journal
// only: refused in words, and nothing in the folder changes.
TEST(StoreFormat, ANewerFileIsRefusedAndLeftAsItWas) {
  for (const bool in_journal : {false, true}) {
    SCOPED_TRACE(in_journal ? "in the journal" : "in the header");
    TempDir dir;
    const std::string path = dir.file("relay.db");
    {
      auto opened = open_sqlite_store(path);
      ASSERT_TRUE(opened.ok()) << opened.error();
      ASSERT_TRUE((*opened)->put_card(account(1), bytes("card"), kNow).ok());
    }
    sqlite3* newer = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &newer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(newer, "PRAGMA wal_autocheckpoint=0; PRAGMA user_version=2", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    // Closed, it copies its journal into the header; held open, the journal keeps it.
    if (!in_journal) {
      ASSERT_EQ(sqlite3_close(newer), SQLITE_OK);
    }
    const auto before = folder_contents(dir.path());
    auto opened = open_sqlite_store(path);
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().find("made by a newer version of Orvalin"), std::string::npos)
        << opened.error();
    EXPECT_EQ(folder_contents(dir.path()), before);
    if (in_journal) sqlite3_close(newer);
  }
}

// Past the cap the oldest routes give way, and their time becomes a floor that every route
// not kept must prove past: the table stays bounded and no replay gets through.
TEST(StoreProofs, TheTableIsBoundedAndAFloorRefusesReplaysOfRoutesThatGaveWay) {
  TempDir dir;
  const std::string path = dir.file("relay.db");
  auto open = [&] {
    auto opened = open_sqlite_store(path, {.max_route_proofs = 3});
    EXPECT_TRUE(opened.ok()) << opened.error();
    return std::move(opened).value();
  };
  auto store = open();
  for (std::uint8_t r = 1; r <= 5; ++r)
    EXPECT_TRUE(store->poll(account(r), kNow + r, kNow).ok());
  // Routes 1 and 2 gave way; the floor is route 2's time.
  EXPECT_EQ(*store->newest_proof(account(1)), std::optional<std::int64_t>(kNow + 2));
  EXPECT_EQ(*store->newest_proof(account(4)), std::optional<std::int64_t>(kNow + 4));
  EXPECT_EQ(*store->newest_proof(account(9)), std::optional<std::int64_t>(kNow + 2));
  ASSERT_EQ(*store->enqueue(account(1), bytes("m"), kNow, kNow + kKeep, 10),
            EnqueueOutcome::Stored);
  EXPECT_FALSE(store->poll(account(1), kNow + 1, kNow)->has_value()) << "a replay below the floor";
  store.reset();
  store = open();
  EXPECT_FALSE(store->poll(account(1), kNow + 1, kNow)->has_value()) << "and after a restart";
  auto served = store->poll(account(1), kNow + 2, kNow);
  ASSERT_TRUE(served.ok() && served->has_value());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM route_proof_keys", -1, &count, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_LE(sqlite3_column_int(count, 0), 4) << "three routes and the floor";
  sqlite3_finalize(count);
  sqlite3_close(db);
}

// Writers that never pause: the journal is copied into the database beside them and starts
// afresh, so it stays near the size that sets a copy off instead of growing with all that
// was written. A reader polls and reads beside them, as the relay's do.
TEST(StoreJournal, StaysBoundedWhileWritesNeverPause) {
  TempDir dir;
  const std::string path = dir.file("relay.db");
  auto opened = open_sqlite_store(path);
  ASSERT_TRUE(opened.ok()) << opened.error();
  Store& store = **opened;
  constexpr int kWriters = 8;
  constexpr int kEach = 1000;
  const Blob text(4096, 'x');
  std::atomic<int> writing{kWriters};
  std::atomic<std::uintmax_t> largest{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n) {
        Blob unique = text;
        std::memcpy(unique.data(), &n, sizeof n);
        unique[sizeof n] = static_cast<std::uint8_t>(t);
        auto r = store.enqueue(account(static_cast<std::uint8_t>(n % 64)), unique, kNow,
                               kNow + kKeep, 100000);
        EXPECT_TRUE(r.ok() && *r == EnqueueOutcome::Stored);
      }
      --writing;
    });
  }
  threads.emplace_back([&] {
    for (std::int64_t ts = 1; writing.load() > 0; ++ts) {
      EXPECT_TRUE(store.poll(account(static_cast<std::uint8_t>(ts % 64)), ts, kNow).ok());
      EXPECT_TRUE(store.get_card(account(1)).ok());
      std::error_code ec;
      const auto size = std::filesystem::file_size(path + "-wal", ec);
      if (!ec) largest = std::max<std::uintmax_t>(largest.load(), size);
    }
  });
  for (auto& th : threads)
    th.join();
  // 32 MiB of messages, each written to the journal several times over with its indexes;
  // the copy starts at 16 MiB.
  EXPECT_LT(largest.load(), 32u << 20) << "the journal grew with everything written";
  EXPECT_GT(std::filesystem::file_size(path), 16u << 20) << "copied into the database";
}

TEST_F(StoreTest, CardsAreReplacedPerAccount) {
  EXPECT_FALSE(store_->get_card(account(1))->has_value());
  ASSERT_TRUE(store_->put_card(account(1), bytes("v1"), kNow).ok());
  ASSERT_TRUE(store_->put_card(account(1), bytes(""), kNow).ok());
  auto card = store_->get_card(account(1));
  ASSERT_TRUE(card.ok() && card->has_value());
  EXPECT_TRUE((*card)->empty());
  EXPECT_FALSE(store_->get_card(account(2))->has_value());
}

// Syncs the test holds: once armed, the next sync waits to be let go and then fails, while
// every other one succeeds at once, as a sync beside a failing one may on Linux, which tells
// a writeback error to one sync of the file only.
class HeldSyncEnv final : public StorageEnv {
 public:
  int sync_data(int fd) override {
    std::unique_lock lock(mu_);
    fds_.push_back(fd);
    ++entered_;
    cv_.notify_all();
    if (!armed_) return 0;
    armed_ = false;
    cv_.wait(lock, [&] { return let_go_; });
    return EIO;
  }
  void arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  void let_go() {
    std::lock_guard lock(mu_);
    let_go_ = true;
    cv_.notify_all();
  }
  // Waits until `n` syncs have begun since the store opened.
  bool wait_entered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  std::vector<int> fds() {
    std::lock_guard lock(mu_);
    return fds_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  std::vector<int> fds_;
  bool armed_ = false;
  bool let_go_ = false;
};

// A writer whose sync ran beside the failing one, for a later commit, is not answered as
// stored (a commit is read back only after every frame before it), the two syncs use
// descriptors of their own (so each hears of a page lost meanwhile), the failure is said
// once in words, and from then on nothing is answered, reads included, until the relay
// restarts.
TEST(StoreSync, NothingAFailedSyncMayHaveCoveredIsAnsweredAsStored) {
  TempDir dir;
  auto env = std::make_shared<HeldSyncEnv>();
  std::mutex told_mu;
  std::vector<std::string> told;
  auto opened = open_sqlite_store(dir.file("relay.db"),
                                  {.env = env, .on_storage_failure = [&](const std::string& what) {
                                     std::lock_guard lock(told_mu);
                                     told.push_back(what);
                                   }});
  ASSERT_TRUE(opened.ok()) << opened.error();
  Store& store = **opened;
  const AccountId route = account(1);
  ASSERT_TRUE(store.put_card(account(2), bytes("card"), kNow).ok());

  testing::internal::CaptureStderr();
  env->arm();
  const int before = env->entered();
  Result<EnqueueOutcome, StoreError> first = Err{StoreError::Unavailable};
  Result<EnqueueOutcome, StoreError> beside = Err{StoreError::Unavailable};
  std::thread a([&] { first = store.enqueue(route, bytes("a"), kNow, kNow + kKeep, 100); });
  ASSERT_TRUE(env->wait_entered(before + 1));
  // Its commit comes after the held sync began, so it syncs on its own, and succeeds.
  std::thread b([&] { beside = store.enqueue(route, bytes("b"), kNow, kNow + kKeep, 100); });
  ASSERT_TRUE(env->wait_entered(before + 2));
  env->let_go();
  a.join();
  b.join();
  EXPECT_FALSE(first.ok());
  EXPECT_FALSE(beside.ok()) << "answered stored beside a failed sync";
  const auto fds = env->fds();
  ASSERT_GE(fds.size(), static_cast<std::size_t>(before + 2));
  EXPECT_NE(fds[before], fds[before + 1]);

  EXPECT_FALSE(store.enqueue(route, bytes("c"), kNow, kNow + kKeep, 100).ok());
  EXPECT_FALSE(store.poll(route, kNow, kNow).ok());
  EXPECT_FALSE(store.get_card(account(2)).ok());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("storage error: fsync of the journal failed: Input/output error"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("not an error"), std::string::npos) << log;
  std::lock_guard lock(told_mu);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "fsync of the journal failed: Input/output error");
}

}  // namespace
}  // namespace orvalin::relay
