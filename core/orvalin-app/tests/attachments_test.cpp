#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app_test_support.hpp"
#include "control.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/json/json.hpp"
#include "strangers.hpp"

namespace orvalin::app {
namespace {

using namespace testing;
using platform::crypto::to_base64;
using platform::json::Value;
namespace tp = client::transport;

constexpr const char* kPaperclip = "\U0001F4CE ";
const std::string kSizeError =
    R"({"ok":false,"error":"attachment is empty or larger than the 4 MiB limit"})";
const std::string kBase64Error = R"({"ok":false,"error":"attachment data is not valid base64"})";

std::vector<std::uint8_t> file_of(std::size_t size, std::uint8_t seed = 7) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return out;
}

std::string attachment_request(const std::string& peer, const std::string& name,
                               const std::string& mime, const std::string& data_b64) {
  return platform::json::dump(Value{{"cmd", "send_attachment"},
                                    {"peer", peer},
                                    {"name", name},
                                    {"mime", mime},
                                    {"data_b64", data_b64}});
}

// One chunk as the sender writes it; tests bend single fields afterwards.
ResultValue chunk(const std::string& id, int idx, int total, std::size_t size,
                  std::uint8_t seed = 1) {
  ResultValue c = ResultValue::object();
  c["data"] = to_base64(file_of(size, seed));
  c["id"] = id;
  c["idx"] = idx;
  c["mime"] = "text/plain";
  c["name"] = id + ".txt";
  c["op"] = "attc";
  c["total"] = total;
  return c;
}
ResultValue with(ResultValue object, const std::string& key, ResultValue value) {
  if (value.is_null())
    object.erase(key);
  else
    object[key] = std::move(value);
  return object;
}

// Alice and Bob with a session open both ways and empty logs and queues.
class Attachments : public TwoAccounts {
 protected:
  void SetUp() override {
    introduce();
    ASSERT_EQ(alice.handle_command(R"({"cmd":"send","peer":")" + bob_hex + R"(","text":"hi"})"),
              kUnit);
    ASSERT_EQ(poll(bob).size(), 1u);
    (void)poll(alice);
    alice.log.clear();
    bob.log.clear();
  }

  static Value poll(AppController& c) {
    auto answer = platform::json::parse(c.handle_command(R"({"cmd":"poll"})"));
    EXPECT_TRUE(answer && (*answer)["ok"] == true);
    return answer ? (*answer)["result"]["messages"] : Value();
  }

  // Alice's sealing of a control object, as her own controller would send it.
  std::vector<std::uint8_t> seal(const ResultValue& object) {
    const std::string body = detail::control_plaintext(object);
    auto sealed = alice.client.send(bob_id, detail::as_bytes(body));
    EXPECT_TRUE(sealed);
    return sealed ? *sealed : std::vector<std::uint8_t>();
  }
  void deliver(const ResultValue& object) { relay->queues[bob_id].push_back(seal(object)); }

  // Opens everything queued for `to` with its client, bypassing its controller.
  static std::vector<std::string> open_queue(AppController& to, testing::FakeRelay& relay) {
    std::vector<std::string> out;
    auto& queue = relay.queues[to.client.account_id()];
    for (const auto& blob : queue) {
      auto received = to.client.receive(*to.transport, blob);
      EXPECT_TRUE(received);
      if (received) out.emplace_back(received->plaintext.begin(), received->plaintext.end());
    }
    queue.clear();
    return out;
  }
  static Value control_of(const std::string& plaintext) {
    EXPECT_EQ(plaintext.substr(0, 14), detail::kControlPrefix);
    auto v = platform::json::parse(std::string_view(plaintext).substr(14));
    EXPECT_TRUE(v);
    return v ? *v : Value();
  }
};

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

TEST(SanitizeFilename, CleansNamesFromOutside) {
  struct Case {
    std::string name;
    std::string cleaned;
  };
  const Case cases[] = {
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\a\\report.pdf", "report.pdf"},
      {"...", "attachment.bin"},
      {" .hidden", "hidden"},
      {"a<b>c?.txt", "abc.txt"},
      {"", "attachment.bin"},
      // 120 characters, not bytes.
      {repeat("\u00e9", 200), repeat("\u00e9", 120)},
      {"dir/", "attachment.bin"},
      {"a/..", "attachment.bin"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"na\"me|:*.txt", "name.txt"},
      {"tab\tin\x7f\u0085side\x1f", "tabinside"},
      {"\u00a0report .pdf\u3000", "report .pdf"},
      // A dot or a blank that only shows once a dropped character is gone is stripped too.
      {"\x01.bashrc", "bashrc"},
      {"*.hidden", "hidden"},
      {". .profile", "profile"},
      {"x *", "x"},
      {"\xff.a", "\ufffd.a"},
      // Bidi controls would make the name read in another order than it is saved.
      {"photo\u202egpj.exe", "photogpj.exe"},
      {"\u2067x\u2069\u200e\u200f\u061c\u202a\u202b\u202c\u202d\u2066\u2068.txt", "x.txt"},
      {"\u202e.bashrc", "bashrc"},
      // A long name is cut before its extension; an extension that leaves no room for the
      // stem is cut through.
      {repeat("a", 200) + ".pdf", repeat("a", 116) + ".pdf"},
      {repeat("\u00e9", 130) + ".tar.gz", repeat("\u00e9", 117) + ".gz"},
      {"a." + repeat("b", 150), "a." + repeat("b", 118)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_filename(c.name), c.cleaned);
  }
}

TEST_F(Attachments, SizeDecidesWholeOrChunked) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;  // empty: one "att"
  };
  const Case cases[] = {
      {1, {}},
      {524288, {}},
      {524289, {393216, 131073}},
      {4194304,
       {393216, 393216, 393216, 393216, 393216, 393216, 393216, 393216, 393216, 393216, 262144}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::vector<std::uint8_t> file = file_of(c.size);
    const std::string b64 = to_base64(file);
    const std::string answer =
        alice.handle_command(attachment_request(bob_hex, "f.bin", "application/x-f", b64));
    const std::uint64_t seq = alice.seq - 1;
    EXPECT_EQ(answer,
              R"({"ok":true,"result":{"pending":false,"seq":)" + std::to_string(seq) + "}}");

    const std::vector<std::string> sent = open_queue(bob, *relay);
    ASSERT_EQ(sent.size(), c.chunks.empty() ? 1u : c.chunks.size());
    if (c.chunks.empty()) {
      const Value control = control_of(sent[0]);
      EXPECT_EQ(
          control,
          (Value{{"data", b64}, {"mime", "application/x-f"}, {"name", "f.bin"}, {"op", "att"}}));
    } else {
      std::vector<std::uint8_t> joined;
      const std::string id = control_of(sent[0])["id"];
      EXPECT_EQ(id.size(), 16u);
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
      for (std::size_t i = 0; i < sent.size(); ++i) {
        const Value control = control_of(sent[i]);
        const auto data = platform::crypto::from_base64(control["data"].get<std::string>());
        ASSERT_TRUE(data);
        EXPECT_EQ(data->size(), c.chunks[i]);
        joined.insert(joined.end(), data->begin(), data->end());
        EXPECT_EQ(control, (Value{{"data", control["data"]},
                                  {"id", id},
                                  {"idx", i},
                                  {"mime", "application/x-f"},
                                  {"name", "f.bin"},
                                  {"op", "attc"},
                                  {"total", c.chunks.size()}}));
      }
      EXPECT_EQ(joined, file);
    }

    ASSERT_FALSE(alice.log.empty());
    const ChatMessage& logged = alice.log.back();
    EXPECT_EQ(logged.seq, seq);
    EXPECT_EQ(logged.direction, Direction::Outgoing);
    EXPECT_EQ(logged.text, std::string(kPaperclip) + "f.bin");
    EXPECT_EQ(logged.att, (Attachment{"f.bin", "application/x-f", b64}));
    // The receiver acknowledges the last message it needed; for chunks the sender keeps
    // the last chunk's digest.
    EXPECT_EQ(logged.digest, body_digest(detail::as_bytes(sent.back())));
    EXPECT_FALSE(logged.pending);
  }
}

TEST_F(Attachments, RefusedBeforeAnythingIsSent) {
  struct Case {
    std::string peer;
    std::string data_b64;
    std::string answer;
  };
  const Case cases[] = {
      {bob_hex, "", kSizeError},
      {bob_hex, to_base64(file_of(4194305)), kSizeError},
      {bob_hex, "AQ==\n", kBase64Error},
      {bob_hex, "AQ==\r\nAQ==", kBase64Error},
      {bob_hex, " AQ==", kBase64Error},
      {bob_hex, "AQ", kBase64Error},
      {bob_hex, "AQ=", kBase64Error},
      {bob_hex, "AR==", kBase64Error},
      {bob_hex, "AAB=", kBase64Error},
      {bob_hex, "AQ==AQ==", kBase64Error},
      {bob_hex, "A-_=", kBase64Error},
      {"12", "", R"({"ok":false,"error":"account id must be 32-byte lowercase hex"})"},
  };
  const int calls = relay->submit_calls;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_b64.substr(0, 16));
    EXPECT_EQ(alice.handle_command(attachment_request(c.peer, "x", "", c.data_b64)), c.answer);
  }
  EXPECT_EQ(relay->submit_calls, calls);
  EXPECT_TRUE(alice.log.empty());
}

TEST_F(Attachments, MimeIsTrimmedOnSendAndKeptOnReceive) {
  ASSERT_NE(alice.handle_command(attachment_request(bob_hex, "dir/a.txt", " text/plain\t", "AQ==")),
            kSizeError);
  ASSERT_NE(alice.handle_command(attachment_request(bob_hex, "b", "   ", "AQ==")), kSizeError);
  const std::vector<std::string> sent = open_queue(bob, *relay);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0],
            "\x1bORVALIN-CTRL\x1b"
            R"({"data":"AQ==","mime":"text/plain","name":"a.txt","op":"att"})");
  EXPECT_EQ(control_of(sent[1])["mime"], "application/octet-stream");

  struct Case {
    ResultValue mime;  // null: missing
    std::string kept;
  };
  const Case cases[] = {
      {"", ""},
      {" text/plain ", " text/plain "},
      {nullptr, "application/octet-stream"},
      {5, "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mime.dump());
    deliver(with({{"data", "AQ=="}, {"mime", ""}, {"name", "n"}, {"op", "att"}}, "mime", c.mime));
    const Value messages = poll(bob);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["att"]["mime"], c.kept);
  }
}

TEST_F(Attachments, ReceivedWholeFileChecks) {
  const std::string max = to_base64(file_of(524288));
  struct Case {
    const char* what;
    ResultValue object;
    bool accepted;
    std::string name;
  };
  const ResultValue base = {{"data", "AQID"}, {"mime", "m"}, {"name", "../x.txt"}, {"op", "att"}};
  const Case cases[] = {
      {"cleaned name", base, true, "x.txt"},
      {"no name", with(base, "name", nullptr), true, "attachment.bin"},
      {"name not a string", with(base, "name", 7), true, "attachment.bin"},
      {"largest whole file", with(base, "data", max), true, "x.txt"},
      {"one byte more", with(base, "data", to_base64(file_of(524289))), false, ""},
      {"empty", with(base, "data", ""), false, ""},
      {"no data", with(base, "data", nullptr), false, ""},
      {"data not a string", with(base, "data", 5), false, ""},
      {"missing padding", with(base, "data", "AQ"), false, ""},
      {"stray bits", with(base, "data", "AR=="), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    deliver(c.object);
    const Value messages = poll(bob);
    ASSERT_EQ(messages.size(), c.accepted ? 1u : 0u);
    if (!c.accepted) continue;
    EXPECT_EQ(messages[0]["text"], std::string(kPaperclip) + c.name);
    EXPECT_EQ(messages[0]["att"]["name"], c.name);
    EXPECT_EQ(messages[0]["att"]["data_b64"], c.object["data"]);
    EXPECT_EQ(messages[0]["direction"], "incoming");
    EXPECT_EQ(messages[0]["peer"], alice_hex);
  }
}

// A whole file that arrives after the writer's timer changed on this side keeps the timer it
// was written under; one that names none, or none that counts, gets the writer's timer as
// this side knows it.
TEST_F(Attachments, AWholeFileKeepsTheTimerItWasWrittenUnder) {
  bob.disappearing_peer[alice_id] = 3600;
  alice.disappearing[bob_id] = 60;
  ASSERT_EQ(
      alice.handle_command(attachment_request(bob_hex, "f.bin", "m", "AQID")).find("\"ok\":true"),
      1u);
  ASSERT_EQ(poll(bob).size(), 1u);
  EXPECT_EQ(bob.log.back().timer, 60u);
  struct Case {
    const char* what;
    ResultValue timer;
    std::uint64_t logged;
  };
  const ResultValue base = {{"data", "AQID"}, {"mime", "m"}, {"name", "x"}, {"op", "att"}};
  const Case cases[] = {
      {"none", nullptr, 3600}, {"zero", 0, 3600},        {"negative", -5, 3600},
      {"text", "60", 3600},    {"fraction", 60.5, 3600}, {"given", 60, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    deliver(with(base, "timer", c.timer));
    ASSERT_EQ(poll(bob).size(), 1u);
    EXPECT_EQ(bob.log.back().timer, c.logged);
  }
}

// A file in chunks keeps the timer it was written under as a whole file does: the chunk that
// completes it says it, and one from a build that writes none leaves the writer's timer as
// this side knows it.
TEST_F(Attachments, AChunkedFileKeepsTheTimerItWasWrittenUnder) {
  bob.disappearing_peer[alice_id] = 3600;
  alice.disappearing[bob_id] = 60;
  const Value sent =
      answer(alice, attachment_request(bob_hex, "f.bin", "m", to_base64(file_of(600000))));
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  ASSERT_EQ(poll(bob).size(), 1u);
  EXPECT_EQ(bob.log.back().timer, 60u);
  struct Case {
    const char* id;
    ResultValue first, last;
    std::uint64_t logged;
  };
  const Case cases[] = {
      {"none", nullptr, nullptr, 3600},
      {"on-the-last-to-come", nullptr, 60, 60},
      {"on-every-chunk", 60, 60, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    deliver(with(chunk(c.id, 0, 2, 4), "timer", c.first));
    deliver(with(chunk(c.id, 1, 2, 4), "timer", c.last));
    ASSERT_EQ(poll(bob).size(), 1u);
    EXPECT_EQ(bob.log.back().timer, c.logged);
  }
}

TEST_F(Attachments, ChunksOutOfOrderCompleteOnTheLastMissingOne) {
  ResultValue chunks[] = {chunk("f", 0, 3, 5, 1), chunk("f", 1, 3, 6, 2), chunk("f", 2, 3, 7, 3)};
  // The first to arrive names the file.
  chunks[2]["name"] = "first.txt";
  chunks[2]["mime"] = "";
  std::vector<std::uint8_t> sealed[3];
  for (int i = 0; i < 3; ++i)
    sealed[i] = seal(chunks[i]);
  for (int i : {2, 0, 1})
    relay->queues[bob_id].push_back(sealed[i]);

  const Value messages = poll(bob);
  ASSERT_EQ(messages.size(), 1u);
  std::vector<std::uint8_t> whole = file_of(5, 1);
  for (auto part : {file_of(6, 2), file_of(7, 3)})
    whole.insert(whole.end(), part.begin(), part.end());
  EXPECT_EQ(messages[0]["att"],
            (Value{{"data_b64", to_base64(whole)}, {"mime", ""}, {"name", "first.txt"}}));
  EXPECT_EQ(messages[0]["text"], std::string(kPaperclip) + "first.txt");
  EXPECT_TRUE(bob.partial_attachments.empty());

  // The receipt names chunk 1, the one that completed the file, not the sender's last.
  const std::vector<std::string> receipts = open_queue(alice, *relay);
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(control_of(receipts[0]),
            (Value{{"digest", body_digest(detail::as_bytes(detail::control_plaintext(chunks[1])))},
                   {"op", "rcpt"}}));
}

// What Bob's poll filed, as "file <name>" for files and the text for everything else.
std::vector<std::string> filed(const Value& messages) {
  std::vector<std::string> out;
  for (const Value& m : messages)
    out.push_back(m["att"].is_null() ? m["text"].get<std::string>()
                                     : "file " + m["att"]["name"].get<std::string>());
  return out;
}
std::string incomplete(const std::string& name) {
  return std::string(kPaperclip) + name + " could not be received completely";
}
std::size_t live_partials(const AppController& c) {
  return static_cast<std::size_t>(std::count_if(c.partial_attachments.begin(),
                                                c.partial_attachments.end(),
                                                [](const auto& e) { return !e.second.given_up; }));
}

TEST_F(Attachments, ReassemblyRules) {
  const std::string id32(32, 'i');
  struct Case {
    const char* what;
    std::vector<ResultValue> chunks;
    std::vector<std::string> filed;
    std::size_t partials;
  };
  const Case cases[] = {
      {"in order", {chunk("a", 0, 2, 4), chunk("a", 1, 2, 4)}, {"file a.txt"}, 0},
      {"a total of one", {chunk("a", 0, 1, 4)}, {"file a.txt"}, 0},
      {"ids up to 32 bytes, the empty one too",
       {chunk(id32, 0, 1, 4), chunk("", 0, 1, 4)},
       {"file " + id32 + ".txt", "file txt"},
       0},
      {"an index twice is taken once",
       {chunk("a", 0, 2, 4), chunk("a", 0, 2, 4), chunk("a", 1, 2, 4)},
       {"file a.txt"},
       0},
      {"totals disagree", {chunk("a", 0, 3, 4), chunk("a", 1, 2, 4)}, {incomplete("a.txt")}, 0},
      {"bad base64",
       {chunk("a", 0, 2, 4), with(chunk("a", 1, 2, 4), "data", "AQ")},
       {incomplete("a.txt")},
       0},
      {"an empty chunk", {chunk("a", 0, 2, 4), chunk("a", 1, 2, 0)}, {incomplete("a.txt")}, 0},
      {"an oversized chunk",
       {chunk("a", 0, 2, 4), chunk("a", 1, 2, 393217)},
       {incomplete("a.txt")},
       0},
      {"the rest of a file given up is dropped unsaid",
       {chunk("a", 0, 3, 4), chunk("a", 1, 3, 0), chunk("a", 2, 3, 4), chunk("a", 0, 3, 4)},
       {incomplete("a.txt")},
       0},
      {"malformed fields are ignored and leave the file",
       {chunk("a", 0, 2, 4), with(chunk("a", 1, 2, 4), "data", 5),
        with(chunk("a", 1, 2, 4), "data", nullptr), chunk("a", 2, 2, 4), chunk("a", 0, 0, 4),
        chunk("a", 11, 12, 4), chunk("a", -1, 2, 4), with(chunk("a", 1, 2, 4), "idx", 1.0),
        with(chunk("a", 1, 2, 4), "total", "2"), with(chunk("a", 1, 2, 4), "idx", nullptr),
        with(chunk("a", 1, 2, 4), "id", std::string(33, 'a')), with(chunk("a", 1, 2, 4), "id", 1),
        chunk("a", 1, 2, 4)},
       {"file a.txt"},
       0},
      {"a third file of one sender at once is said",
       {chunk("a", 0, 2, 4), chunk("b", 0, 2, 4), chunk("c", 0, 1, 4), chunk("a", 1, 2, 4)},
       {incomplete("c.txt"), "file a.txt"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bob.partial_attachments.clear();
    for (const ResultValue& object : c.chunks)
      deliver(object);
    EXPECT_EQ(filed(poll(bob)), c.filed);
    EXPECT_EQ(live_partials(bob), c.partials);
  }
}

// Files being reassembled take room by what has arrived of them: 64 MiB in all, of which
// those Bob neither added nor wrote to (a stranger, a member of a group he is in) hold at
// most 16 MiB together.
TEST_F(Attachments, PartialFilesAreBoundedByTheRoomTheyTake) {
  const std::int64_t now = now_unix_s();
  const auto hold = [&](const Id& from, const std::string& id, std::uint64_t arrived) {
    PartialAttachment p;
    p.name = id + ".txt";
    p.total = 11;
    p.started = p.latest = now;
    p.chunks[0] = to_base64(file_of(1));
    p.received = arrived;
    bob.partial_attachments[{from, id}] = p;
  };
  const auto write_to = [&](const Id& peer) {
    bob.push_message(Direction::Outgoing, peer, "hello", std::nullopt, std::nullopt);
  };
  constexpr std::uint64_t kMiB = 1 << 20;
  // Two strangers' four files begun, one chunk each: what they hold is what came, so a
  // third stranger's file still begins.
  for (std::uint8_t s = 0x41; s <= 0x42; ++s)
    for (const char* id : {"x", "y"})
      hold(id_of(s), id, 393216);
  ASSERT_TRUE(detail::is_stranger(bob, alice_id));
  deliver(chunk("welcome", 0, 11, 4));
  EXPECT_TRUE(filed(poll(bob)).empty());
  EXPECT_EQ(live_partials(bob), 5u);

  // Sixteen files from people Bob wrote to hold all but 3 bytes of the 64 MiB: one more
  // chunk of 4 bytes does not fit, neither as a file's first nor a later one.
  bob.partial_attachments.clear();
  write_to(alice_id);
  for (std::uint8_t s = 1; s <= 8; ++s) {
    write_to(id_of(s));
    hold(id_of(s), "x", 4 * kMiB);
    hold(id_of(s), "y", s < 8 ? 4 * kMiB : 4 * kMiB - 7);
  }
  hold(alice_id, "later", 4);
  deliver(chunk("fits", 0, 1, 3));
  deliver(chunk("big", 0, 11, 4));
  deliver(chunk("later", 1, 11, 4));
  EXPECT_EQ(filed(poll(bob)), (std::vector<std::string>{"file fits.txt", incomplete("big.txt"),
                                                        incomplete("later.txt")}));
  EXPECT_EQ(live_partials(bob), 16u);

  // Strangers hold at most 16 MiB of it, so they never crowd out the others; a member of
  // a group Bob is in counts with them until Bob writes to them.
  const Id group = id_of(0xee);
  const struct {
    const char* name;
    std::function<void()> relate;
    bool fits;
  } rows[] = {
      {"a stranger", [] {}, false},
      {"a fellow group member",
       [&] {
         bob.groups[group] = GroupMeta{"g", bob_id, {bob_id, alice_id}, {}, false};
       },
       false},
      {"a peer Bob wrote to", [&] { write_to(alice_id); }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bob.partial_attachments.clear();
    bob.written_to.clear();
    bob.groups.clear();
    for (std::uint8_t s = 0x41; s <= 0x44; ++s)
      hold(id_of(s), "x", s < 0x44 ? 4 * kMiB : 4 * kMiB - 3);
    row.relate();
    deliver(chunk("crowding", 0, 11, 4));
    EXPECT_EQ(filed(poll(bob)),
              row.fits ? std::vector<std::string>{} : std::vector{incomplete("crowding.txt")});
    EXPECT_EQ(live_partials(bob), row.fits ? 5u : 4u);
  }
  bob.written_to.clear();

  // The limit counts the bytes that arrived: 4 MiB in all completes, one byte more is
  // given up and said.
  for (const std::size_t last : {4u, 5u}) {
    SCOPED_TRACE(last);
    bob.partial_attachments.clear();
    PartialAttachment p;
    p.name = "big.txt";
    p.total = 11;
    p.started = p.latest = now;
    for (std::uint32_t i = 0; i < 10; ++i)
      p.chunks[i] = to_base64(file_of(1));
    p.received = 4194300;
    bob.partial_attachments[{alice_id, "big"}] = p;
    deliver(chunk("big", 10, 11, last));
    EXPECT_EQ(filed(poll(bob)),
              std::vector<std::string>{last == 4 ? "file big.txt" : incomplete("big.txt")});
    EXPECT_EQ(live_partials(bob), 0u);
  }
}

// A file lives as long as the relay keeps the chunks still missing: one begun an hour ago
// completes; one whose chunks stopped coming 30 days ago is given up and said, once. A
// stranger's file that has not moved for a day gives its room back, unless what it lacked
// was waiting at the relay.
TEST_F(Attachments, PartialFilesLastAsLongAsTheRelayKeepsTheirChunks) {
  const std::int64_t now = now_unix_s();
  const auto hold = [&](const std::string& id, std::int64_t latest) {
    PartialAttachment p;
    p.name = id + ".txt";
    p.mime = "text/plain";
    p.total = 2;
    p.started = p.latest = latest;
    p.chunks[0] = to_base64(file_of(4, 1));
    p.received = 4;
    bob.partial_attachments[{alice_id, id}] = p;
  };
  bob.push_message(Direction::Outgoing, alice_id, "hello", std::nullopt, std::nullopt);
  hold("hour", now - 3600);
  hold("month", now - 30 * 24 * 3600);
  deliver(chunk("hour", 1, 2, 4));
  const Value messages = poll(bob);
  EXPECT_EQ(filed(messages), (std::vector<std::string>{incomplete("month.txt"), "file hour.txt"}));
  std::vector<std::uint8_t> whole = file_of(4, 1);
  const auto second = file_of(4, 1);
  whole.insert(whole.end(), second.begin(), second.end());
  EXPECT_EQ(messages[1]["att"]["data_b64"], to_base64(whole));
  EXPECT_EQ(messages[0]["peer"], alice_hex);
  EXPECT_TRUE(bob.partial_attachments.empty());
  EXPECT_TRUE(filed(poll(bob)).empty());

  const struct {
    const char* name;
    bool written_to;
    std::int64_t age;
    bool given_up;
  } rows[] = {
      {"a stranger's, stalled for two hours", false, 2 * 3600, false},
      {"a stranger's, stalled for a day", false, 25 * 3600, true},
      {"from a peer Bob wrote to, stalled for a day", true, 25 * 3600, false},
      {"from a peer Bob wrote to, stalled for 29 days", true, 29 * 24 * 3600, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bob.partial_attachments.clear();
    bob.written_to.clear();
    if (row.written_to) bob.written_to[alice_id] = 1;
    hold("stalled", now - row.age);
    hold("waiting", now - row.age);
    deliver(chunk("waiting", 1, 2, 4));
    const auto got = filed(poll(bob));
    // What the poll gave up is reported first.
    EXPECT_EQ(got, row.given_up
                       ? (std::vector<std::string>{incomplete("stalled.txt"), "file waiting.txt"})
                       : std::vector<std::string>{"file waiting.txt"});
    EXPECT_EQ(live_partials(bob), row.given_up ? 0u : 1u);
  }
  // A stranger's file given up still drops its late chunks unsaid, days later.
  bob.partial_attachments.clear();
  bob.written_to.clear();
  hold("stalled", now - 25 * 3600);
  EXPECT_EQ(filed(poll(bob)), std::vector<std::string>{incomplete("stalled.txt")});
  PartialAttachment& mark = bob.partial_attachments[{alice_id, "stalled"}];
  ASSERT_TRUE(mark.given_up);
  mark.latest = now - 2 * 24 * 3600;
  deliver(chunk("stalled", 1, 2, 4));
  EXPECT_TRUE(filed(poll(bob)).empty());
  EXPECT_EQ(live_partials(bob), 0u);
}

// Bob's process ends between two chunks: the chunks he filed come back with his snapshot,
// and the file completes once.
TEST_F(Attachments, AFileCompletesAcrossARestartBetweenChunks) {
  const std::string b64 = to_base64(file_of(1'500'000));
  ASSERT_EQ(answer(alice, attachment_request(bob_hex, "photo.jpg", "image/jpeg", b64))["ok"], true);
  auto& queue = relay->queues[bob_id];
  ASSERT_EQ(queue.size(), 4u);
  const std::deque<testing::Blob> later(queue.begin() + 2, queue.end());
  queue.erase(queue.begin() + 2, queue.end());
  EXPECT_TRUE(poll(bob).empty());
  ASSERT_EQ(live_partials(bob), 1u);

  const std::array<std::uint8_t, 32> key{9};
  auto sealed = bob.to_encrypted_snapshot(key);
  ASSERT_TRUE(sealed);
  auto restored = AppController::from_encrypted_snapshot(fake_transport(relay), *sealed, key);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->partial_attachments, bob.partial_attachments);
  queue.insert(queue.end(), later.begin(), later.end());
  const Value messages = poll(*restored);
  ASSERT_EQ(filed(messages), std::vector<std::string>{"file photo.jpg"});
  EXPECT_EQ(messages[0]["att"]["data_b64"], b64);
  EXPECT_TRUE(restored->partial_attachments.empty());
}

// Ten contacts each send a 2 MiB photo at the same moment: every one arrives whole.
TEST_F(Attachments, TenFilesAtOnceAllArrive) {
  std::vector<AppController> senders;
  for (int i = 0; i < 10; ++i) {
    senders.push_back(AppController::create(fake_transport(relay)));
    AppController& s = senders.back();
    ASSERT_EQ(s.handle_command(cmd("publish_self")), kUnit);
    ASSERT_EQ(s.handle_command(cmd("add_contact", arg("account_id", bob_hex))), kUnit);
    ASSERT_EQ(bob.handle_command(
                  cmd("add_contact", arg("account_id", hex_encode(s.client.account_id())))),
              kUnit);
    // A session first: Bob's card is replaced after each first message it took.
    ASSERT_EQ(s.handle_command(send_request(bob_id, "hi")), kUnit);
    ASSERT_EQ(poll(bob).size(), 1u);
  }
  std::vector<std::string> sent;
  for (int i = 0; i < 10; ++i)
    sent.push_back(to_base64(file_of(2 << 20, static_cast<std::uint8_t>(i))));
  // Their chunks interleave in Bob's queue, as when they all press send at once.
  std::vector<std::deque<testing::Blob>> queued(10);
  auto& queue = relay->queues[bob_id];
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(answer(senders[i], attachment_request(bob_hex, "p" + std::to_string(i) + ".jpg",
                                                    "image/jpeg", sent[i]))["ok"],
              true);
    queued[i].swap(queue);
  }
  for (bool more = true; more;) {
    more = false;
    for (auto& q : queued) {
      if (q.empty()) continue;
      queue.push_back(q.front());
      q.pop_front();
      more = true;
    }
  }
  const Value messages = poll(bob);
  ASSERT_EQ(messages.size(), 10u);
  for (const Value& m : messages) {
    const std::string name = m["att"]["name"];
    EXPECT_EQ(m["att"]["data_b64"], sent[std::stoi(name.substr(1))]) << name;
  }
}

TEST_F(Attachments, QueuedChunksKeepTheMessagePendingUntilAllAreSent) {
  const std::string b64 = to_base64(file_of(524289));
  const std::string request = attachment_request(bob_hex, "big.bin", "", b64);
  int submits = 0;
  std::optional<tp::TransportError> fail_from;  // fail every submit from the second on
  relay->submit_hook = [&](const Id&, const testing::Blob&) -> std::optional<tp::TransportError> {
    if (fail_from && ++submits >= 2) return fail_from;
    return std::nullopt;
  };

  // The second chunk is refused outright: an error, nothing logged, the first stays sent.
  fail_from = tp::TransportError::rejected("nope");
  EXPECT_EQ(alice.handle_command(request),
            R"({"ok":false,"error":"transport failed: relay rejected the request: nope"})");
  EXPECT_TRUE(alice.log.empty());
  EXPECT_TRUE(alice.outbox.empty());
  EXPECT_EQ(relay->queues[bob_id].size(), 1u);
  relay->queues[bob_id].clear();
  bob.partial_attachments.clear();

  // The second chunk waits in the outbox under the one message's seq.
  submits = 0;
  fail_from = tp::TransportError::network("down");
  const std::uint64_t seq = alice.seq;
  EXPECT_EQ(alice.handle_command(request),
            R"({"ok":true,"result":{"pending":true,"seq":)" + std::to_string(seq) + "}}");
  ASSERT_EQ(alice.outbox.size(), 1u);
  EXPECT_EQ(alice.outbox[0].seq, seq);
  ASSERT_EQ(alice.log.size(), 1u);
  EXPECT_TRUE(alice.log[0].pending);
  fail_from.reset();
  (void)poll(alice);
  EXPECT_FALSE(alice.log[0].pending);
  ASSERT_EQ(poll(bob).size(), 1u);
  EXPECT_EQ(bob.log.back().att->data_b64, b64);

  // Both chunks queued; a flush that sends only the first leaves the message pending.
  relay->submit_hook = [](const Id&, const testing::Blob&) {
    return std::optional(tp::TransportError::network("down"));
  };
  EXPECT_NE(alice.handle_command(request).find(R"("pending":true)"), std::string::npos);
  ASSERT_EQ(alice.outbox.size(), 2u);
  EXPECT_EQ(alice.outbox[0].seq, alice.log.back().seq);
  EXPECT_EQ(alice.outbox[1].seq, alice.log.back().seq);
  submits = 0;
  fail_from = tp::TransportError::network("down");
  relay->submit_hook = [&](const Id&, const testing::Blob&) -> std::optional<tp::TransportError> {
    if (++submits >= 2) return fail_from;
    return std::nullopt;
  };
  (void)poll(alice);
  EXPECT_EQ(alice.outbox.size(), 1u);
  EXPECT_TRUE(alice.log.back().pending);
  relay->submit_hook = nullptr;
  (void)poll(alice);
  EXPECT_TRUE(alice.outbox.empty());
  EXPECT_FALSE(alice.log.back().pending);
  ASSERT_EQ(poll(bob).size(), 1u);
  EXPECT_EQ(bob.log.back().att->data_b64, b64);
}

}  // namespace
}  // namespace orvalin::app
