/*
 * Checks small helpers against fixed expected values: hex coding, id parsing, labels, digests,
 * message expiry and repair of broken UTF-8. The tests share no state and can run in any order;
 * what they have in common is one fixed id, whose distinct bytes expose a swapped or dropped
 * position. Where inputs form a table, a loop runs the rows under a trace, so a failure shows the
 * input that caused it.
 */
#include "orvalin/app/helpers.hpp"

#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "utf8.hpp"

namespace orvalin::app {
namespace {

using namespace testing;

Id counting_id() {
  Id id{};
  for (std::size_t i = 0; i < id.size(); ++i)
    id[i] = static_cast<std::uint8_t>(i);
  return id;
}

TEST(Hex, EncodesLowerCaseHighNibbleFirst) {
  // 0x0f and 0xa0 mirror each other, so swapped nibbles would show, and 0x00 and 0x0f show that
  // leading zeros are kept.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000fa0ff");
  EXPECT_EQ(hex_encode_vec(bytes), "000fa0ff");
  EXPECT_EQ(hex_encode({}), "");
  EXPECT_EQ(hex_encode_vec({}), "");
}

TEST(ParseId, AcceptsExactly64HexDigitsInEitherCase) {
  const std::string lower = hex_encode(counting_id());
  const std::string upper_case = upper(lower);
  std::string mixed = lower;
  // This turns the first byte from 00 into 0A, so the text no longer spells counting_id and only
  // its acceptance is checked below.
  mixed[1] = 'A';
  mixed[63] = 'F';
  for (const std::string& text : {lower, upper_case}) {
    auto id = parse_id(text);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, counting_id());
  }
  ASSERT_TRUE(parse_id(mixed));

  // Several entries are still 64 characters long, such as a space plus 63 digits, so a length
  // check alone would not refuse them.
  const std::string refused[] = {
      lower.substr(1),
      lower + "0",
      " " + lower.substr(1),
      lower.substr(1) + " ",
      "0x" + lower.substr(2),
      lower.substr(1) + "g",
      "",
      std::string(64, 'g'),
      lower.substr(0, 63) + '\0',
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    auto id = parse_id(text);
    ASSERT_FALSE(id);
    EXPECT_EQ(display_text(id.error()), "account id must be 32-byte lowercase hex");
  }
}

TEST(ShortLabel, SixDigitsEllipsisFourDigits) {
  EXPECT_EQ(short_label(counting_id()), "000102\u20261e1f");
}

TEST(BodyDigest, IsSha256Hex) {
  EXPECT_EQ(body_digest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  EXPECT_EQ(body_digest({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(NowUnixS, IsAfterTheEpoch) {
  EXPECT_GT(now_unix_s(), 1'600'000'000);
}

TEST(MsgExpired, TimerRule) {
  const Id conv = counting_id();
  const std::string hex = hex_encode(conv);
  std::map<Id, std::uint64_t> timers{{conv, 60}};
  std::map<Id, std::uint64_t> zero{{conv, 0}};
  // Larger than any signed 64-bit value: converted to signed it would become -1 and expire
  // everything at once.
  std::map<Id, std::uint64_t> huge{{conv, std::numeric_limits<std::uint64_t>::max()}};
  const std::map<Id, std::uint64_t> none;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const std::map<Id, std::uint64_t>* timers;
    std::string peer;
    std::int64_t ts;
    std::int64_t now;
    bool expired;
  };
  // A message expires once its age reaches the timer: with ts 1000 and 60 seconds, 1059 is too
  // early and 1060 is due. A zero or absent timer, a ts of zero or below, or a peer that is no id
  // means it stays. In the kMax/kMin row, a plain now - ts would overflow.
  const Case cases[] = {
      {&timers, hex, 1000, 1059, false},
      {&timers, hex, 1000, 1060, true},
      {&timers, hex, 1000, 5000, true},
      {&timers, hex, 1000, 10, false},
      {&none, hex, 1000, 5000, false},
      {&zero, hex, 1000, 5000, false},
      {&timers, hex, 0, 5000, false},
      {&timers, hex, -5, 5000, false},
      {&timers, "not an id", 1000, 5000, false},
      {&timers, hex.substr(1), 1000, 5000, false},
      // Upper case still names the conversation.
      {&timers, std::string(64, 'F'), 1000, 5000, false},
      {&timers, hex, 1, kMax, true},
      {&timers, hex, kMax, kMin, false},
      {&huge, hex, 1, kMax, false},
  };
  // Every timer of the table covers messages from seq 5 on.
  const std::map<Id, std::uint64_t> from{{conv, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer + " ts=" + std::to_string(c.ts) + " now=" + std::to_string(c.now));
    ChatMessage m;
    m.peer = c.peer;
    m.ts = c.ts;
    // Equal to the bound in from, so the rows that expire also prove the bound inclusive.
    m.seq = 5;
    EXPECT_EQ(msg_expired(*c.timers, from, m, c.now), c.expired);
  }
  // The same conversation written in upper case is found.
  ChatMessage m;
  m.peer = upper(hex);
  m.ts = 1000;
  m.seq = 9;
  EXPECT_TRUE(msg_expired(timers, from, m, 1060));
  // A message logged before the timer was switched on stays, as does every message of a
  // timer that does not say what it covers.
  m.seq = 4;
  // At 5000 the 60 seconds are long over, so only the seq below 5 keeps this message.
  EXPECT_FALSE(msg_expired(timers, from, m, 5000));
  m.seq = 9;
  EXPECT_FALSE(msg_expired(timers, {}, m, 5000));
}

// A cut-off but well-begun sequence such as E2 82 becomes one replacement character. ED cannot be
// followed by A0, so in ED A0 80 each byte is replaced separately, giving three.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"h\xC3\xA9", "h\xC3\xA9"},
      {"\xFF", r},
      {"a\xC3", "a" + r},
      {"\xE2\x82", r},
      {"\xE2\x82x", r + "x"},
      {"\xED\xA0\x80", r + r + r},  // a surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"\xC0\xAF", r + r},                  // overlong
      {std::string("\0", 1), std::string("\0", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.in.data());
    // The explicit size carries the NUL row through as one byte instead of ending at it.
    EXPECT_EQ(detail::utf8_lossy({p, c.in.size()}), c.out);
    // Valid text comes back unchanged and every invalid row changes, so comparing the two columns
    // gives the expected validity; a new row must keep that true.
    EXPECT_EQ(detail::is_valid_utf8(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace orvalin::app
