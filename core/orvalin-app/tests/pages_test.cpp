// What a window reads: a conversation by pages (each message once and in order, across
// arrivals and a restart), the conversation list, and attachments by references that only
// this controller answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_test_support.hpp"
#include "orvalin/app/content_store.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/json/json.hpp"

namespace orvalin::app {
namespace {

using namespace testing;
using platform::json::Value;

std::string page_request(const std::string& peer, std::optional<std::uint64_t> before,
                         std::optional<std::uint64_t> limit,
                         std::optional<std::uint64_t> from = std::nullopt) {
  Value request{{"cmd", "history_page"}, {"peer", peer}};
  if (before) request["before"] = *before;
  if (limit) request["limit"] = *limit;
  if (from) request["from"] = *from;
  return platform::json::dump(request);
}

std::vector<std::uint64_t> seqs_of(const Value& messages) {
  std::vector<std::uint64_t> out;
  for (const Value& m : messages)
    out.push_back(m["seq"].get<std::uint64_t>());
  return out;
}

// One account holding two conversations whose messages interleave, with a room in memory.
class Pages : public ::testing::Test {
 protected:
  void SetUp() override { c.set_content_store(room); }

  // `n` messages, every third in the other conversation, every fifth with a picture.
  void fill(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const Id& to = i % 3 == 2 ? other : peer;
      std::optional<Attachment> att;
      if (i % 5 == 0)
        att = Attachment{"p" + std::to_string(i) + ".png",
                         "image/png",
                         platform::crypto::to_base64(std::vector<std::uint8_t>(64, i & 0xff)),
                         {}};
      c.push_message(i % 2 ? Direction::Incoming : Direction::Outgoing, to, "m" + std::to_string(i),
                     std::move(att), std::nullopt);
    }
  }
  std::vector<std::uint64_t> logged(const std::string& of) const {
    std::vector<std::uint64_t> out;
    for (const ChatMessage& m : c.log)
      if (m.peer == of) out.push_back(m.seq);
    return out;
  }
  Value page(AppController& at, std::optional<std::uint64_t> before,
             std::optional<std::uint64_t> limit, std::optional<std::uint64_t> from = std::nullopt) {
    const Value v = answer(at, page_request(peer_hex, before, limit, from));
    EXPECT_EQ(v["ok"], true) << v.dump();
    return v["result"];
  }
  // Every page back from the newest; the seqs oldest first.
  std::vector<std::uint64_t> scroll_back(AppController& at, std::uint64_t limit) {
    std::vector<std::uint64_t> out;
    std::optional<std::uint64_t> before;
    for (;;) {
      const Value p = page(at, before, limit);
      auto got = seqs_of(p["messages"]);
      EXPECT_LE(got.size(), limit);
      out.insert(out.begin(), got.begin(), got.end());
      if (p["more"] != true) break;
      EXPECT_FALSE(got.empty());
      if (got.empty()) break;
      before = got.front();
    }
    return out;
  }

  std::shared_ptr<MemoryContentStore> room = std::make_shared<MemoryContentStore>();
  std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
  AppController c = AppController::create(fake_transport(relay));
  const Id peer = id_of(0x11);
  const Id other = id_of(0x22);
  const std::string peer_hex = hex_encode(peer);
};

TEST_F(Pages, ScrollingBackShowsEveryMessageOnceAndInOrder) {
  fill(1300);
  for (const std::uint64_t limit : {1u, 2u, 7u, 50u, 500u}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(scroll_back(c, limit), logged(peer_hex));
  }
  // A page is never larger than the most one holds, and an empty conversation has none.
  EXPECT_EQ(page(c, std::nullopt, 100000)["messages"].size(), 500u);
  const Value none = answer(c, page_request(hex_encode(id_of(0x33)), std::nullopt, 10));
  EXPECT_EQ(none["result"], Value::parse(R"({"messages":[],"more":false})"));
}

// Messages arriving between pages, and a restart between them, neither repeat nor skip one.
TEST_F(Pages, PagesStayContinuousAcrossArrivalsAndARestart) {
  fill(1200);
  const Value newest = page(c, std::nullopt, 40);
  std::vector<std::uint64_t> shown = seqs_of(newest["messages"]);
  fill(30);
  // What the window shows, read again from its first seq: the arrivals follow it.
  const auto window = seqs_of(page(c, std::nullopt, std::nullopt, shown.front())["messages"]);
  ASSERT_GE(window.size(), shown.size());
  EXPECT_TRUE(std::equal(shown.begin(), shown.end(), window.begin()));
  shown = window;

  const std::array<std::uint8_t, 32> key{9};
  c.sweep_content();
  auto sealed = c.to_encrypted_snapshot(key);
  ASSERT_TRUE(sealed);
  auto back = AppController::from_encrypted_snapshot(fake_transport(relay), *sealed, key);
  ASSERT_TRUE(back);
  back->set_content_store(room);
  // Read again from its first seq, the window still has older messages, though they lie in
  // segments the restart did not read.
  ASSERT_FALSE(back->content_room().segments().empty());
  EXPECT_FALSE(back->content_room().segments().front().loaded);
  EXPECT_EQ(page(*back, std::nullopt, std::nullopt, shown.front())["more"], true);
  std::optional<std::uint64_t> before = shown.front();
  for (;;) {
    const Value p = page(*back, before, 64);
    const auto got = seqs_of(p["messages"]);
    shown.insert(shown.begin(), got.begin(), got.end());
    if (p["more"] != true) break;
    before = got.front();
  }
  EXPECT_EQ(shown, logged(peer_hex));
}

// A segment that cannot be read: scrolling back passes over it, and from the page that
// reaches it on every page says where the conversation may have messages that cannot be read
// now; a conversation the segment holds nothing of is told nothing. Once the file is back,
// the window read again shows its messages and says nothing more.
TEST_F(Pages, APageSaysWhereMessagesCannotBeReadNow) {
  fill(2600);
  const Id third = id_of(0x33);
  c.push_message(Direction::Incoming, third, "elsewhere", std::nullopt, std::nullopt);
  const std::array<std::uint8_t, 32> key{9};
  auto sealed = c.to_encrypted_snapshot(key);
  ASSERT_TRUE(sealed);
  ASSERT_GE(c.content_room().segments().size(), 3u);
  const LogSegment lost = c.content_room().segments()[1];
  auto& bytes = room->files.at(lost.file.name);
  const auto kept = bytes;
  bytes[bytes.size() / 2] ^= 1;
  auto back = AppController::from_encrypted_snapshot(fake_transport(relay), *sealed, key);
  ASSERT_TRUE(back);
  back->set_content_store(room);

  EXPECT_FALSE(page(*back, std::nullopt, 50).contains("unreadable"));
  const Value hole = Value::parse(R"([{"first":)" + std::to_string(lost.first) + R"(,"last":)" +
                                  std::to_string(lost.last) + "}]");
  std::vector<std::uint64_t> shown;
  std::optional<std::uint64_t> before;
  for (;;) {
    const Value p = page(*back, before, 200);
    const auto got = seqs_of(p["messages"]);
    shown.insert(shown.begin(), got.begin(), got.end());
    if (!got.empty() && got.front() < lost.first) {
      EXPECT_EQ(p["unreadable"], hole);
    }
    if (p["more"] != true) break;
    before = got.front();
  }
  std::vector<std::uint64_t> readable;
  for (const std::uint64_t seq : logged(peer_hex))
    if (seq < lost.first || seq > lost.last) readable.push_back(seq);
  EXPECT_EQ(shown, readable);
  const Value elsewhere = answer(*back, page_request(hex_encode(third), std::nullopt, 50));
  EXPECT_FALSE(elsewhere["result"].contains("unreadable"));

  bytes = kept;
  const Value again = page(*back, std::nullopt, std::nullopt, shown.front());
  EXPECT_EQ(seqs_of(again["messages"]), logged(peer_hex));
  EXPECT_FALSE(again.contains("unreadable"));
}

// A page names its pictures by reference and carries none of their bytes; the reference
// answers the file while the message is kept and the file reads back as written.
TEST_F(Pages, AttachmentsAreAnsweredByReferenceOnly) {
  fill(12);
  const Value messages = page(c, std::nullopt, 50)["messages"];
  std::vector<std::pair<std::string, std::string>> refs;  // ref, name
  for (const Value& m : messages) {
    if (m["att"].is_null()) continue;
    EXPECT_EQ(m["att"]["data_b64"], "");
    refs.emplace_back(m["att"]["ref"], m["att"]["name"]);
  }
  ASSERT_EQ(refs.size(), 2u);  // m0, m10: m5 is in the other conversation
  // The same reference each time, so the page may keep what it fetched.
  EXPECT_EQ(page(c, std::nullopt, 50)["messages"][0]["att"]["ref"], refs[0].first);
  const std::string file_cmd = cmd("file", arg("ref", refs[0].first));
  const Value file = answer(c, file_cmd);
  ASSERT_EQ(file["ok"], true);
  EXPECT_EQ(file["result"]["name"], refs[0].second);
  EXPECT_EQ(file["result"]["mime"], "image/png");
  EXPECT_EQ(file["result"]["data_b64"],
            platform::crypto::to_base64(std::vector<std::uint8_t>(64, 0)));

  const std::string no_such = R"({"ok":false,"error":"no such file in this account"})";
  const std::string unavailable = R"({"ok":false,"error":"file unavailable"})";
  // Another account's reference, a made-up one, and one of a restarted host.
  AppController stranger = AppController::create(fake_transport(relay));
  stranger.set_content_store(room);
  EXPECT_EQ(stranger.handle_command(file_cmd), no_such);
  for (const std::string& made_up : {std::string(32, '0'), std::string(""), std::string("../x")})
    EXPECT_EQ(c.handle_command(cmd("file", arg("ref", made_up))), no_such) << made_up;

  // A damaged file is unavailable, and answers again once it is back.
  const ChatMessage& first = *c.log.find_seq(0);
  ASSERT_FALSE(first.att->file.empty());
  auto& bytes = room->files.at(first.att->file.name);
  const auto kept = bytes;
  bytes[bytes.size() / 2] ^= 1;
  EXPECT_EQ(c.handle_command(file_cmd), unavailable);
  room->files.erase(first.att->file.name);
  EXPECT_EQ(c.handle_command(file_cmd), unavailable);
  room->files.emplace(first.att->file.name, kept);
  EXPECT_EQ(answer(c, file_cmd)["ok"], true);

  // A message gone takes its reference with it.
  ASSERT_EQ(c.handle_command(cmd("clear_history", arg("peer", peer_hex))), kUnit);
  EXPECT_EQ(c.handle_command(file_cmd), no_such);
  EXPECT_EQ(c.handle_command(cmd("file", arg("ref", refs[1].first))), no_such);
}

TEST_F(Pages, ConversationListHoldsNewestMessageAndUnreadAboveTheMark) {
  fill(11);  // peer: 0 1 3 4 6 7 9 10; other: 2 5 8
  const std::string other_hex = hex_encode(other);
  const std::string request = R"({"cmd":"conversations","seen":{")" + peer_hex + R"(":4}})";
  const Value list = answer(c, request)["result"]["conversations"];
  ASSERT_EQ(list.size(), 2u);
  // Oldest activity first: the other conversation's last message (8) is older than 10.
  EXPECT_EQ(list[0]["peer"], other_hex);
  EXPECT_EQ(list[0]["first"], 2);
  EXPECT_EQ(list[0]["last"]["seq"], 8);
  EXPECT_EQ(list[0]["unread"], 1);  // 5; no mark: everything incoming
  EXPECT_EQ(list[1]["peer"], peer_hex);
  EXPECT_EQ(list[1]["first"], 0);
  EXPECT_EQ(list[1]["last"]["seq"], 10);
  EXPECT_EQ(list[1]["last"]["att"]["data_b64"], "");  // 10 carries a picture, by reference
  EXPECT_FALSE(list[1]["last"]["att"]["ref"].get<std::string>().empty());
  EXPECT_EQ(list[1]["unread"], 2);  // 7, 9
}

TEST_F(Pages, MalformedArgumentsAreRefused) {
  const std::string malformed = R"({"ok":false,"error":"malformed or unknown command"})";
  for (const std::string request : {
           R"({"cmd":"history_page"})",
           R"({"cmd":"history_page","peer":"p","before":"1"})",
           R"({"cmd":"history_page","peer":"p","limit":-1})",
           R"({"cmd":"history_page","peer":"p","from":1.5})",
           R"({"cmd":"history_page","peer":"p","limit":1,"limit":2})",
           R"({"cmd":"file"})",
           R"({"cmd":"file","ref":7})",
           R"({"cmd":"conversations","seen":[]})",
           R"({"cmd":"conversations","seen":{"p":"1"}})",
           R"({"cmd":"conversations","seen":{"p":-1}})",
           R"({"cmd":"conversations","seen":{"p":1,"p":2}})",
       })
    EXPECT_EQ(c.handle_command(request), malformed) << request;
  EXPECT_EQ(c.handle_command(R"({"cmd":"history_page","peer":"p","before":null})"),
            R"({"ok":true,"result":{"messages":[],"more":false}})");
  EXPECT_EQ(c.handle_command(R"({"cmd":"conversations"})"),
            R"({"ok":true,"result":{"conversations":[]}})");
}

// A poll asked for references reports a picture that arrived without its bytes, and the
// reference answers them; a poll as the command client sends it still carries the bytes.
class PollRefs : public TwoAccounts {
 protected:
  void SetUp() override {
    alice.set_content_store(std::make_shared<MemoryContentStore>());
    bob.set_content_store(std::make_shared<MemoryContentStore>());
    introduce();
    ASSERT_EQ(alice.handle_command(send_request(bob_id, "hi")), kUnit);
    (void)bob.handle_command(cmd("poll"));
    (void)alice.handle_command(cmd("poll"));
  }
  void send_picture(const std::string& b64) {
    const Value request{{"cmd", "send_attachment"},
                        {"peer", bob_hex},
                        {"name", "a.png"},
                        {"mime", "image/png"},
                        {"data_b64", b64}};
    ASSERT_EQ(answer(alice, platform::json::dump(request))["ok"], true);
  }
};

TEST_F(PollRefs, ArrivalsCarryReferencesWhenAsked) {
  const std::string b64 = platform::crypto::to_base64(std::vector<std::uint8_t>(5000, 7));
  send_picture(b64);
  const Value by_ref = answer(bob, R"({"cmd":"poll","refs":true})")["result"]["messages"];
  ASSERT_EQ(by_ref.size(), 1u);
  EXPECT_EQ(by_ref[0]["att"]["data_b64"], "");
  const Value file = answer(bob, cmd("file", arg("ref", by_ref[0]["att"]["ref"])));
  EXPECT_EQ(file["result"]["data_b64"], b64);

  send_picture(b64);
  const Value whole = answer(bob, cmd("poll"))["result"]["messages"];
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0]["att"]["data_b64"], b64);
  EXPECT_FALSE(whole[0]["att"].contains("ref"));
}

}  // namespace
}  // namespace orvalin::app
