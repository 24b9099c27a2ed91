#include "orvalin/platform/json/reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>

#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/json/json.hpp"
#include "orvalin/platform/json/write.hpp"

namespace orvalin::platform::json {
namespace {

bool reader_accepts(std::string_view text) {
  Reader r(text);
  return r.skip() && r.finish();
}

// The reader takes exactly the texts parse() takes: the refusals of parse()'s own tests,
// and forms that differ by one character from accepted ones.
TEST(JsonReader, AcceptsWhatParseAccepts) {
  const std::string rows[] = {
      "",
      " \t\r\n{\"b\":[1,-2,3.5,\"x\",null,true],\"a\":{}}\n",
      "{\"a\":1,\"a\":2}",
      "{\"a\":1,\"\\u0061\":2}",
      "[{\"k\":{\"x\":1,\"y\":2,\"x\":3}}]",
      "\xEF\xBB\xBF{}",
      "{} {}",
      "{}x",
      "\"\xC3\"",
      "\"\xED\xA0\x80\"",
      "\"\xC3\xA9\xF0\x9F\x98\x80\"",
      "\"\xC0\xAF\"",
      "\"\\ud83d\\ude00\"",
      "\"\\ud83d\"",
      "\"\\ude00\"",
      "\"\\u00e9\\n\\/\\b\"",
      "\"\\x\"",
      "\"tab\there\"",
      "[1,]",
      "[,1]",
      "{'a':1}",
      "{\"a\" 1}",
      "// c\n{}",
      "01",
      "-0",
      "-",
      "1.",
      ".5",
      "1e",
      "1E+2",
      "-12.5e-3",
      "18446744073709551616",
      // A float that overflows a double is refused by parse(); one that underflows is not.
      "3555E555555555277779131",
      "[-1e400]",
      "1e-400",
      "99999999999999999999999",
      "[tru]",
      "[true,false,null]",
      "nul",
      std::string("{}\0x", 4),
      std::string("[\"a\0\"]", 6),
      std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'),
      std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'),
  };
  for (const auto& text : rows) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_EQ(reader_accepts(text), parse(text).ok());
  }
}

TEST(JsonReader, ReadsByteArraysAsToBytesDoes) {
  const std::string rows[] = {"[0,255,7]", "[]",     "[256]",  "[-1]",  "[-0]",  "[1.0]",
                              "[\"1\"]",   "{}",     "[null]", "[1e1]", "[007]", "[ 1 , 2 ]",
                              "[1000]",    "[2555]", "[12",    "[1 2]"};
  for (const auto& text : rows) {
    SCOPED_TRACE(text);
    Reader r(text);
    crypto::SecretBytes got;
    const bool ok = r.bytes(got) && r.finish();
    auto parsed = parse(text);
    const auto expected = parsed ? to_bytes(*parsed) : std::nullopt;
    ASSERT_EQ(ok, expected.has_value());
    if (ok) {
      EXPECT_TRUE(std::equal(got.begin(), got.end(), expected->begin(), expected->end()));
    }
  }
  std::array<std::uint8_t, 2> two{};
  Reader exact("[1,2]");
  EXPECT_TRUE(exact.bytes(std::span(two)) && two == (std::array<std::uint8_t, 2>{1, 2}));
  Reader longer("[1,2,3]");
  EXPECT_FALSE(longer.bytes(std::span(two)));
}

// Byte strings as records write them: base64, read by the pull reader and from a parsed
// value alike, and the same text as the base64 of the encoding helpers.
TEST(JsonReader, ReadsBase64ByteStringsAsWritten) {
  for (const std::size_t size : {0, 1, 2, 3, 4, 5, 6, 3000}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    crypto::SecretBytes text;
    append_byte_string(text, bytes);
    const std::string written(text.begin(), text.end());
    EXPECT_EQ(written, "\"" + crypto::to_base64(bytes) + "\"");
    EXPECT_EQ(written.size(), byte_string_length(size));
    crypto::SecretBytes secret;
    std::vector<std::uint8_t> plain;
    std::vector<std::uint8_t> exact(size);
    Reader a(written), b(written), c(written);
    EXPECT_TRUE(a.bytes(secret) && a.finish());
    EXPECT_TRUE(b.bytes(plain) && b.finish());
    EXPECT_TRUE(c.bytes(std::span(exact)) && c.finish());
    EXPECT_TRUE(std::equal(secret.begin(), secret.end(), bytes.begin(), bytes.end()));
    EXPECT_EQ(plain, bytes);
    EXPECT_EQ(exact, bytes);
    EXPECT_EQ(to_stored_bytes(*parse(written)), bytes);
  }
  // Each text has one reading: no stray bits under the padding, padding only at the end,
  // nothing outside the alphabet.
  const std::string refused[] = {"\"A\"",        "\"AA=\"",  "\"A===\"", "\"AB==\"", "\"AAB=\"",
                                 "\"AA==AAAA\"", "\"AAA*\"", "\"AAAA",   "\"AAA-\"", "\"AAA \""};
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    std::vector<std::uint8_t> out;
    Reader r(text);
    EXPECT_FALSE(r.bytes(out) && r.finish());
    auto parsed = parse(text);
    EXPECT_FALSE(parsed && to_stored_bytes(*parsed));
  }
  // An escape spells the character it stands for, which a parsed value cannot tell from the
  // plain one: both readers take the same strings, into each kind of buffer.
  const struct {
    std::string text;
    std::optional<std::vector<std::uint8_t>> bytes;
  } escaped[] = {
      {"\"\\/w==\"", std::vector<std::uint8_t>{0xff}},
      {"\"AA\\u003d=\"", std::vector<std::uint8_t>{0}},
      {"\"\\u0041QI=\"", std::vector<std::uint8_t>{1, 2}},
      {"\"A\\\"==\"", std::nullopt},
      {"\"AQ\\n=\"", std::nullopt},
      {"\"\\/w=\"", std::nullopt},
      {"\"\\u00\"", std::nullopt},
  };
  for (const auto& row : escaped) {
    SCOPED_TRACE(row.text);
    auto parsed = parse(row.text);
    EXPECT_EQ(parsed ? to_stored_bytes(*parsed) : std::nullopt, row.bytes);
    std::vector<std::uint8_t> plain;
    crypto::SecretBytes secret;
    std::vector<std::uint8_t> exact(row.bytes ? row.bytes->size() : 1);
    Reader a(row.text), b(row.text), c(row.text);
    EXPECT_EQ(a.bytes(plain) && a.finish(), row.bytes.has_value());
    EXPECT_EQ(b.bytes(secret) && b.finish(), row.bytes.has_value());
    EXPECT_EQ(c.bytes(std::span(exact)) && c.finish(), row.bytes.has_value());
    if (row.bytes) {
      EXPECT_EQ(plain, *row.bytes);
      EXPECT_TRUE(std::equal(secret.begin(), secret.end(), row.bytes->begin(), row.bytes->end()));
      EXPECT_EQ(exact, *row.bytes);
    }
  }
  std::array<std::uint8_t, 2> two{};
  Reader shorter("\"AQ==\"");
  EXPECT_FALSE(shorter.bytes(std::span(two)));
  Reader exact("\"AQI=\"");
  EXPECT_TRUE(exact.bytes(std::span(two)) && two == (std::array<std::uint8_t, 2>{1, 2}));
  EXPECT_EQ(to_stored_bytes(*parse("[1,2]")), (std::vector<std::uint8_t>{1, 2}));
}

TEST(JsonReader, ReadsRecordsAndStaysFailed) {
  Reader r(R"({"n":-5,"s":"a\"b","skip":{"deep":[1,{"x":null}]},"raw": [2, {"y":"z"}] ,"b":true})");
  std::int64_t n = 0;
  std::string s;
  std::string_view raw;
  bool b = false;
  ASSERT_TRUE(r.object([&](std::string_view key) {
    if (key == "n") return r.i64(n);
    if (key == "s") return r.string(s);
    if (key == "b") return r.boolean(b);
    if (key == "raw") return r.next_is_array() && !r.next_is_object() && r.raw(raw);
    return r.skip();
  }));
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(n, -5);
  EXPECT_EQ(s, "a\"b");
  EXPECT_EQ(raw, R"([2, {"y":"z"}])");
  EXPECT_TRUE(b);
  // A value that is not well-formed gives no text.
  Reader unclosed(R"([1,{"a":})");
  EXPECT_FALSE(unclosed.raw(raw));

  Reader bad(R"({"n":1.5})");
  EXPECT_FALSE(bad.object([&](std::string_view) { return bad.i64(n); }));
  EXPECT_TRUE(bad.failed());
  EXPECT_FALSE(bad.finish());
}

TEST(JsonReader, ExactIntegersFitTheirTypeAsWritten) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
      // i64() reads these two as get<std::int64_t>() would, wrapped.
      {"9223372036854775808", false, 0},
      {"18446744073709551615", false, 0},
      {"-9223372036854775809", false, 0},
      {"1.0", false, 0},
      {"1e0", false, 0},
      {"null", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::int64_t out = 7;
    Reader r(c.text);
    EXPECT_EQ(r.exact_i64(out) && r.finish(), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.value);
    }
  }
}

}  // namespace
}  // namespace orvalin::platform::json
