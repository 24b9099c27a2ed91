/*
 * Pins the JSON text that chat messages, group metadata, outbox entries and content references are
 * stored as, and checks which texts the readers take back. Expected texts are spelled out
 * literally, so a change in member order, escaping or defaults fails here. Most reading goes
 * through read_record, which runs the tree codec and the pull codec on the same text and demands
 * the same outcome from both. Writer tests compare JsonWriter output with hand-written text, with
 * its general key path, or with the dump of the result tree.
 */
#include "orvalin/app/records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "json_writer.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/json/json.hpp"
#include "orvalin/platform/json/reader.hpp"
#include "record_io.hpp"

namespace orvalin::app {
namespace {

using platform::json::Duplicates;

// Duplicates::Mark lets a parsed tree still tell the codec that a name came twice, which the
// refusals of a second seq or name depend on. Text that doesn't parse fails the test but yields a
// default Value, so the caller carries on instead of dereferencing nothing.
platform::json::Value parse_marked(const std::string& text) {
  auto v = platform::json::parse(text, Duplicates::Mark);
  EXPECT_TRUE(v) << text;
  return v ? *v : platform::json::Value();
}

// A record read both ways, from its parsed tree and straight from the text as the snapshot
// reads it: both take and refuse the same texts and read the same values.
template <class T>
std::optional<T> read_record(const std::string& text) {
  T from_tree{};
  const bool tree = detail::Codec<T>::read(parse_marked(text), from_tree);
  T pulled{};
  // The pull side counts as a success only if finish() agrees after the codec has read its value,
  // to match the tree side, which has parsed the whole text.
  platform::json::Reader r(text);
  const bool pull = detail::Codec<T>::read(r, pulled) && r.finish();
  EXPECT_EQ(pull, tree) << text;
  // A disagreement has already been reported above, so either refusal gives nullopt; a value is
  // handed back only when both readers succeeded, and a record half filled by a failed read never
  // reaches the caller.
  if (!tree || !pull) return std::nullopt;
  EXPECT_EQ(pulled, from_tree) << text;
  return from_tree;
}

// An id as earlier versions wrote it: an array of numbers, which is still read.
std::string ids_json(std::uint8_t fill, std::size_t n = 32) {
  std::string out = "[";
  // No comma goes before the first number: ids_json(3, 2) gives [3,3]. The size can be set so that
  // tests can build ids that are one byte short or long.
  for (std::size_t i = 0; i < n; ++i)
    out += (i ? "," : "") + std::to_string(fill);
  return out + "]";
}
// An id as it is written: a base64 string.
std::string id_text(std::uint8_t fill) {
  return "\"" + platform::crypto::to_base64(std::vector<std::uint8_t>(32, fill)) + "\"";
}

// The defaults already exercise an escaped quote, a negative time and a 64-character peer, while
// att and from stay unset. Several tests search for "seq":7 right after the text, so that value
// must stay in step with them.
ChatMessage sample_message() {
  ChatMessage m;
  m.direction = Direction::Outgoing;
  m.peer = std::string(64, 'a');
  m.text = "hi \"there\"";
  m.seq = 7;
  m.ts = -3;
  m.pending = true;
  m.digest = "d";
  return m;
}

// Whole-string equality also shows what is left out: unset att and from appear as null, but an
// unset timer or notice has no member at all.
TEST(ChatMessageJson, StoredFormListsEveryFieldInDeclarationOrder) {
  EXPECT_EQ(to_json(sample_message()),
            R"({"direction":"outgoing","peer":")" + std::string(64, 'a') +
                R"(","text":"hi \"there\"","seq":7,"ts":-3,"delivered":false,"pending":true,)"
                R"("att":null,"digest":"d","from":null,"read":false})");
  ChatMessage m = sample_message();
  m.direction = Direction::Incoming;
  m.att = Attachment{"a.txt", "text/plain", "aGk="};
  m.from = "f";
  m.digest.clear();
  const std::string text = to_json(m);
  // The closing brace right after data_b64 is part of the pattern, so an attachment without a file
  // reference must not gain a further member.
  EXPECT_NE(text.find(R"("att":{"name":"a.txt","mime":"text/plain","data_b64":"aGk="})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("digest":"","from":"f")"), std::string::npos);
}

// The text forms the stored records have always had: only quote, backslash and controls
// escaped (\n, \r and \t short, the rest as \u00XX), everything else as it is, U+2028 too,
// and invalid UTF-8 as U+FFFD, one for each maximal bad part. Short and long runs, so that
// every edge of the writer's block scan is crossed.
TEST(ChatMessageJson, TextIsEscapedAsItAlwaysWas) {
  // Here written includes the surrounding quotes. text is a std::string because it may hold zero
  // bytes; the control case passes its length of 32, since a plain literal would end at the first
  // zero.
  struct Case {
    const char* name;
    std::string text;
    std::string written;
  };
  // How many U+FFFD come out depends on where a sequence goes wrong. E2 80 is a valid start that
  // was cut, so it becomes one. C0 can start nothing, and ED A0 and F4 90 fail at their second
  // byte, so there each byte counts alone: two for C0 AF, three for ED A0 80, four for F4 90 80
  // 80. The split literals keep \xff from swallowing the hex digits c and d.
  const Case cases[] = {
      {"empty", "", "\"\""},
      {"plain, longer than a block", "A message of ordinary length, about as long as a chat line.",
       "\"A message of ordinary length, about as long as a chat line.\""},
      {"every control",
       std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
                   "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f",
                   32),
       "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\u0008\\t\\n\\u000b\\u000c\\r\\u"
       "000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u"
       "001b\\u001c\\u001d\\u001e\\u001f\""},
      {"quotes and backslashes at block edges", "abcdefg\"hijklmn\\opqrstu\"\\",
       "\"abcdefg\\\"hijklmn\\\\opqrstu\\\"\\\\\""},
      {"an escape after a whole block", "abcdefgh\n", "\"abcdefgh\\n\""},
      {"delete, space and tilde", "\x7f \x20~", "\"\x7f  ~\""},
      {"two bytes", "caf\xc3\xa9 \xc3\xbc", "\"caf\xc3\xa9 \xc3\xbc\""},
      {"three bytes and the line separators",
       "\xe6\x97\xa5\xe6\x9c\xac \xe2\x80\xa8\xe2\x80\xa9 end",
       "\"\xe6\x97\xa5\xe6\x9c\xac \xe2\x80\xa8\xe2\x80\xa9 end\""},
      {"four bytes", "\xf0\x9f\x98\x80 x", "\"\xf0\x9f\x98\x80 x\""},
      {"escapes among non-ASCII", "\xc3\xa9\t\"\xe2\x80\xa8\\",
       "\"\xc3\xa9\\t\\\"\xe2\x80\xa8\\\\\""},
      {"a lone high byte",
       "ab\xff"
       "cd",
       "\"ab\xef\xbf\xbd"
       "cd\""},
      {"a cut sequence at the end", "abc\xe2\x80", "\"abc\xef\xbf\xbd\""},
      {"an overlong slash", "\xc0\xaf/", "\"\xef\xbf\xbd\xef\xbf\xbd/\""},
      {"a surrogate", "x\xed\xa0\x80y", "\"x\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdy\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80",
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"a continuation byte alone, then a quote", "\x80\"\n", "\"\xef\xbf\xbd\\\"\\n\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatMessage m = sample_message();
    m.text = c.text;
    const std::string json = to_json(m);
    // Including the seq member that follows proves that the string ends where expected, not merely
    // that it begins well.
    EXPECT_NE(json.find("\"text\":" + c.written + ",\"seq\":7,"), std::string::npos) << json;
    // The same text at every offset from the start of a block.
    for (std::size_t pad = 1; pad < 9; ++pad) {
      m.text = std::string(pad, 'p') + c.text + std::string(9 - pad, 'q');
      const std::string padded = "\"" + std::string(pad, 'p') +
                                 c.written.substr(1, c.written.size() - 2) +
                                 std::string(9 - pad, 'q') + "\"";
      EXPECT_NE(to_json(m).find("\"text\":" + padded + ","), std::string::npos) << pad;
    }
  }
}

// One byte or sequence of each kind that the writer treats apart, alone among letters at
// every place of every length up to past two blocks, and each pair of them, so that every
// edge of the writer's checks (short halves, whole blocks, the overlapping last block) meets
// each of them.
TEST(ChatMessageJson, EveryKindOfByteIsWrittenTheSameAtEveryPlace) {
  // Unlike Case above, written has no surrounding quotes here, because it is placed between
  // letters or next to another kind.
  struct Kind {
    const char* name;
    std::string text;
    std::string written;
  };
  // None of these begins with a UTF-8 continuation byte. That keeps the expected text a plain
  // concatenation: even with no gap, the cut E2 80 can't be completed by what follows. A kind
  // starting with such a byte would break the pair loop's expectation.
  const Kind kinds[] = {
      {"quote", "\"", "\\\""},
      {"backslash", "\\", "\\\\"},
      {"line feed", "\n", "\\n"},
      {"tab", "\t", "\\t"},
      {"zero", std::string(1, '\0'), "\\u0000"},
      {"last control", "\x1f", "\\u001f"},
      {"space", " ", " "},
      {"delete", "\x7f", "\x7f"},
      {"two bytes", "\xc3\xa9", "\xc3\xa9"},
      {"four bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"a lone high byte", "\xff", "\xef\xbf\xbd"},
      {"a cut sequence", "\xe2\x80", "\xef\xbf\xbd"},
  };
  ChatMessage m = sample_message();
  // Returns the text member as written, quotes included. The 7 skips the characters of "text":
  // itself, and the end is found by the seq member, so m.seq must remain 7. Quotes inside the text
  // are escaped, so the text can't imitate that end marker.
  const auto written_as = [&](const std::string& text) {
    m.text = text;
    const std::string json = to_json(m);
    const std::size_t from = json.find("\"text\":") + 7;
    return json.substr(from, json.find(",\"seq\":7,") - from);
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    // size counts the letters around the kind and at says how many come before it. Size 0 is the
    // kind alone; at 0 and at size put it first and last. That makes 861 placements for each kind.
    for (std::size_t size = 0; size <= 40; ++size) {
      for (std::size_t at = 0; at <= size; ++at) {
        const std::string before(at, 'a'), after(size - at, 'b');
        // ASSERT ends the test at the first mismatch; with thousands of placements, EXPECT could
        // bury the first useful report under repeats.
        ASSERT_EQ(written_as(before + k.text + after), '"' + before + k.written + after + '"')
            << size << " " << at;
      }
    }
    for (const Kind& second : kinds) {
      SCOPED_TRACE(second.name);
      // The first offset moves the pair across block edges and the gap sets the distance between
      // its two halves, 0 meaning adjacent. Three trailing letters keep the second kind off the
      // very end, which the loop above already covers.
      for (std::size_t first_at = 0; first_at < 20; ++first_at) {
        for (std::size_t gap = 0; gap < 20; ++gap) {
          const std::string a(first_at, 'a'), b(gap, 'b'), c(3, 'c');
          ASSERT_EQ(written_as(a + k.text + b + second.text + c),
                    '"' + a + k.written + b + second.written + c + '"')
              << first_at << " " << gap;
        }
      }
    }
  }
  // Plain text of every size, and one that is more than one piece of the writer's buffer.
  for (std::size_t size = 0; size <= 70; ++size) {
    static constexpr std::string_view kPlain = "abcdefghijklmnopqrstuvwxyz 0123456789~{}/'";
    std::string text;
    for (std::size_t i = 0; i < size; ++i)
      text += kPlain[i % kPlain.size()];
    ASSERT_EQ(written_as(text), '"' + text + '"') << size;
  }
  // 196608 characters. The comparison sits inside EXPECT_TRUE so that a failure doesn't print both
  // strings.
  const std::string long_text(3 << 16, 'x');
  EXPECT_TRUE(written_as(long_text) == '"' + long_text + '"');
}

// A member name made once for its table is written as the general way writes it, the first
// member of an object without a comma; names that need escapes or do not fit keep the
// general way.
TEST(JsonWriterKeys, MadeNamesWriteAsTheGeneralWay) {
  // The last name carries an explicit length so that its zero byte is part of it, and the
  // string_view passed to the general path keeps that length.
  const std::string names[] = {"",
                               "a",
                               "send_read_receipts",
                               std::string(28, 'n'),
                               std::string(29, 'n'),
                               "with \"quote\"",
                               "back\\slash",
                               "caf\xc3\xa9",
                               std::string("nul\0", 4)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto text = [](detail::JsonWriter& w) {
      const auto& b = w.buffer();
      return std::string(b.begin(), b.end());
    };
    // One Key is used twice below, first as the opening member and then after another, so the
    // comma can't be baked into it but has to depend on the writer's state.
    const detail::JsonWriter::Key made(name);
    detail::JsonWriter general, fast;
    for (detail::JsonWriter* w : {&general, &fast}) {
      w->begin_array();
      w->begin_object();
    }
    general.key(std::string_view(name));
    fast.key(made);
    for (detail::JsonWriter* w : {&general, &fast})
      w->u64(1);
    general.key(std::string_view(name));
    fast.key(made);
    for (detail::JsonWriter* w : {&general, &fast}) {
      w->null();
      w->end_object();
      w->end_array();
    }
    EXPECT_EQ(text(fast), text(general));
  }
  // The loop above only compares two paths with each other and would miss an error common to both;
  // this fixes the actual text, including a comma after a nested value's key and inside the array.
  detail::JsonWriter w;
  w.begin_object();
  w.key(detail::JsonWriter::Key("first"));
  w.boolean(true);
  w.key(detail::JsonWriter::Key("then"));
  w.begin_array();
  w.boolean(false);
  w.string("s");
  w.end_array();
  w.end_object();
  const auto& b = w.buffer();
  EXPECT_EQ(std::string(b.begin(), b.end()), R"({"first":true,"then":[false,"s"]})");
}

// Result order differs from stored order: data_b64 comes before mime and name, and direction comes
// fourth instead of first. The tree's text goes through the platform parser and dump before it is
// compared.
TEST(ChatMessageJson, ResultFormListsKeysInByteOrder) {
  ChatMessage m = sample_message();
  m.att = Attachment{"n", "m", "d"};
  EXPECT_EQ(platform::json::dump(platform::json::Value::parse(to_result_value(m).dump())),
            R"({"att":{"data_b64":"d","mime":"m","name":"n"},"delivered":false,"digest":"d",)"
            R"("direction":"outgoing","from":null,"peer":")" +
                std::string(64, 'a') +
                R"(","pending":true,"read":false,"seq":7,"text":"hi \"there\"","ts":-3})");
}

// What a history answer writes for a message is byte for byte what its result tree dumps
// to, whatever its strings hold: every control byte, quote, backslash, text that is not
// ASCII, bytes that are not UTF-8, and numbers at their ends.
TEST(ChatMessageJson, TheAnswerTextIsWhatTheResultTreeDumpsTo) {
  std::vector<std::string> texts = {"",
                                    "plain",
                                    "\"",
                                    "\\",
                                    "/",
                                    "\x7f",
                                    "\xc3\xa9",
                                    "\xe2\x80\xa8",
                                    "\xf0\x9f\x98\x80",
                                    "\xff",
                                    "\xe2\x80",
                                    "\xe0\x80\x80",
                                    "\xed\xa0\x80",
                                    "\xf4\x90\x80\x80",
                                    "\x80\x80",
                                    "a\xc3",
                                    "\xf0\x9f\x98"};
  // Each control is built with a count of 1, so zero becomes a real byte of the string rather than
  // its end.
  for (int c = 0; c < 0x20; ++c)
    texts.push_back("x" + std::string(1, static_cast<char>(c)) + "y");
  // Compact output with non-ASCII left as it is. The replace handler matters for inputs such as
  // \xff: the library's default handler throws on invalid UTF-8.
  const auto dumped = [](const ChatMessage& m) {
    return to_result_value(m).dump(-1, ' ', false, ResultValue::error_handler_t::replace);
  };
  const auto written = [](const ChatMessage& m) {
    detail::JsonWriter w;
    w.use_answer_escapes();
    detail::Codec<ChatMessage>::write_result(w, m);
    const auto& buffer = w.buffer();
    return std::string(buffer.begin(), buffer.end());
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(::testing::PrintToString(t));
    ChatMessage m = sample_message();
    m.text = "before " + t + " after";
    EXPECT_EQ(written(m), dumped(m));
    // The first comparison had t inside other text and null optionals. Now t stands bare in the
    // other string members, so it meets both ends of a string, the empty one included, and att and
    // from are filled.
    m.direction = Direction::Incoming;
    m.peer = t;
    m.digest = t;
    m.from = t;
    m.att = Attachment{t, t + "/x", t};
    m.delivered = m.read = true;
    EXPECT_EQ(written(m), dumped(m));
  }
  ChatMessage m = sample_message();
  m.seq = std::numeric_limits<std::uint64_t>::max();
  m.ts = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(written(m), dumped(m));
  m.ts = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(written(m), dumped(m));
  for (const Notice kind : {Notice::Account, Notice::Invitation}) {
    m.notice = kind;
    EXPECT_EQ(written(m), dumped(m));
  }
}

// The account's notices carry their kind in every form; other messages are written as
// before, so earlier readers and answers see no change.
TEST(ChatMessageJson, NoticeKindIsWrittenOnlyOnNotices) {
  // An ordinary message has no notice member, not even a null one, in the stored text and in the
  // result tree alike.
  ChatMessage m = sample_message();
  m.direction = Direction::Incoming;
  EXPECT_EQ(to_json(m).find("notice"), std::string::npos);
  EXPECT_FALSE(to_result_value(m).contains("notice"));
  m.notice = Notice::Invitation;
  // The closing brace in the pattern fixes notice as the last member of the stored form.
  EXPECT_NE(to_json(m).find(R"(,"notice":"invitation"})"), std::string::npos);
  EXPECT_EQ(to_result_value(m)["notice"], "invitation");
  m.notice = Notice::Account;
  EXPECT_EQ(to_result_value(m)["notice"], "account");
  const auto back = read_record<ChatMessage>(to_json(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->notice, Notice::Account);
}

TEST(ChatMessageJson, ReadsBackWhatItWrites) {
  ChatMessage m = sample_message();
  m.att = Attachment{"n", "m", "d"};
  m.from = "x";
  m.delivered = m.read = true;
  auto back = read_chat_message(parse_marked(to_json(m)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  m.att->data_b64.clear();
  // The second round swaps inline data for a file reference. Key and digest get different fills so
  // that mixing them up would show.
  m.att->file = ContentRef{"f", {}, 9, {}};
  m.att->file.key.fill(1);
  m.att->file.digest.fill(2);
  m.timer = 60;
  m.notice = Notice::Invitation;
  m.text = "\u00e9 caf\u00e9 \n";
  back = read_record<ChatMessage>(to_json(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(ChatMessageJson, ReaderDefaultsAndRefusals) {
  // Holds the four required members without braces, so that a case can append one more; appending
  // seq again makes a repeated known name.
  const std::string base = R"("direction":"incoming","peer":"p","text":"t","seq":1)";
  {
    auto m = read_chat_message(parse_marked("{" + base + "}"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ts, 0);
    EXPECT_FALSE(m->delivered || m->pending || m->read);
    EXPECT_FALSE(m->att || m->from);
    EXPECT_EQ(m->digest, "");
  }
  struct Case {
    std::string json;
    bool ok;
  };
  // Read from a tree, a repeated unknown member is skipped; the text reader refuses every
  // repeated name.
  const std::string repeated = "{" + base + R"(,"extra":[1,{"a":2}],"extra":3})";
  EXPECT_TRUE(read_chat_message(parse_marked(repeated)));
  // Called directly because read_record expects both readers to agree, and on this text they
  // differ.
  platform::json::Reader r(repeated);
  ChatMessage ignored;
  EXPECT_FALSE(detail::Codec<ChatMessage>::read(r, ignored));
  // The array form is positional, in declaration order: four entries are enough, the thirteenth is
  // notice, and a number there is refused. Integers must be written without fraction or exponent,
  // so 1.0 and 1e0 fail. ts is taken up to 9223372036854775807 and seq up to 18446744073709551615;
  // one more is refused, not wrapped.
  const Case cases[] = {
      {R"({"seq":1,"text":"t","peer":"p","direction":{"incoming":null}})", true},
      {R"(["incoming","p","t",1])", true},
      {R"(["outgoing","p","t",1,5,true,false,null,"d",null,true])", true},
      {R"(["outgoing","p","t",1,5,true,false,null,"d",null,true,60])", true},
      {R"(["outgoing","p","t",1,5,true,false,null,"d",null,true,60,0])", false},
      {"{" + base + R"(,"timer":-1})", false},
      {R"(["outgoing","p","t",1,5,true,false,null,"d",null,true,60,"account"])", true},
      {"{" + base + R"(,"notice":"account"})", true},
      // A kind from a later build is still a notice.
      {"{" + base + R"(,"notice":"later"})", true},
      {"{" + base + R"(,"notice":""})", false},
      {"{" + base + R"(,"notice":1})", false},
      {R"(["outgoing","p","t"])", false},
      {"{" + base + R"(,"att":null,"from":null})", true},
      {"{" + base + R"(,"ts":9223372036854775807})", true},
      {"{" + base + R"(,"ts":9223372036854775808})", false},
      {"{" + base + R"(,"ts":-9223372036854775808})", true},
      {"{" + base + R"(,"ts":null})", false},
      {"{" + base + R"(,"ts":1.0})", false},
      {"{" + base + R"(,"digest":null})", false},
      {"{" + base + R"(,"read":1})", false},
      {"{" + base + R"(,"from":5})", false},
      {"{" + base + R"(,"att":{"name":"n","mime":"m"}})", false},
      {"{" + base + R"(,"att":["n","m","d"]})", true},
      {"{" + base + R"(,"att":["n","m","",["f",)" + id_text(1) + "," + "9," + id_text(2) + "]]}",
       true},
      {"{" + base + R"(,"att":["n","m","",["",)" + id_text(1) + "," + "9," + id_text(2) + "]]}",
       false},
      {"{" + base + R"(,"att":["n","m","",["f",)" + id_text(1) + "," + "9]]}", false},
      {"{" + base + R"(,"seq":2})", false},
      {R"({"direction":"Outgoing","peer":"p","text":"t","seq":1})", false},
      {R"({"direction":{"incoming":1},"peer":"p","text":"t","seq":1})", false},
      {R"({"direction":{"incoming":null,"outgoing":null},"peer":"p","text":"t","seq":1})", false},
      {R"({"direction":"incoming","text":"t","seq":1})", false},
      {R"({"direction":"incoming","peer":"p","text":"t"})", false},
      {R"({"direction":"incoming","peer":"p","text":"t","seq":-1})", false},
      {R"({"direction":"incoming","peer":"p","text":"t","seq":1.5})", false},
      {R"({"direction":"incoming","peer":"p","text":"t","seq":1e0})", false},
      {R"({"direction":"incoming","peer":"p","text":"t","seq":18446744073709551615})", true},
      {R"({"direction":"incoming","peer":"p","text":"t","seq":18446744073709551616})", false},
      {R"({"direction":"incoming","peer":7,"text":"t","seq":1})", false},
      {R"("incoming")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_record<ChatMessage>(c.json).has_value(), c.ok);
  }
}

TEST(GroupMetaJson, StoredFormAndReader) {
  GroupMeta g;
  g.name = "team";
  g.creator.fill(1);
  // The creator is copied into the list, so it must be filled before this line.
  g.members = {g.creator, Id{}};
  g.members[1].fill(2);
  g.pending = {Id{}};
  EXPECT_EQ(to_json(g), R"({"name":"team","creator":)" + id_text(1) + R"(,"members":[)" +
                            id_text(1) + "," + id_text(2) + R"(],"pending":[)" + id_text(0) +
                            R"(],"ended":false})");
  // The base64 form and the number-array form must read to the same group.
  for (const std::string& text :
       {to_json(g), R"({"name":"team","creator":)" + ids_json(1) + R"(,"members":[)" + ids_json(1) +
                        "," + ids_json(2) + R"(],"pending":[)" + ids_json(0) +
                        R"(],"ended":false})"}) {
    auto back = read_record<GroupMeta>(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, g);
  }

  // pending and ended may be missing and then read as empty and false; name, creator and members
  // are given.
  auto minimal = read_group_meta(
      parse_marked(R"({"name":"n","creator":)" + ids_json(3) + R"(,"members":[]})"));
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->pending.empty());
  EXPECT_FALSE(minimal->ended);

  // An id must be exactly 32 bytes, so 31 and 33 numbers fail, as does "AwMD", which decodes to
  // three. The replace call turns the first 255 into 256, which no byte holds. A null ended is
  // refused even though a missing one is fine.
  const std::string refused[] = {
      R"({"name":"n","creator":)" + ids_json(3, 31) + R"(,"members":[]})",
      R"({"name":"n","creator":)" + ids_json(3, 33) + R"(,"members":[]})",
      R"({"name":"n","creator":)" + ids_json(255).replace(1, 3, "256") + R"(,"members":[]})",
      R"({"name":"n","creator":)" + ids_json(3) + R"(})",
      R"({"name":"n","creator":"AwMD","members":[]})",
      R"({"name":"n","creator":)" + ids_json(3) + R"(,"members":[[1]]})",
      R"({"name":"n","creator":)" + ids_json(3) + R"(,"members":[],"ended":null})",
      R"({"name":"n","name":"m","creator":)" + ids_json(3) + R"(,"members":[]})",
  };
  for (const std::string& json : refused) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(read_record<GroupMeta>(json));
  }
}

TEST(OutboxEntryJson, IsATriple) {
  OutboxEntry e;
  e.peer.fill(9);
  e.seq = 4;
  EXPECT_EQ(to_json(e), "[" + id_text(9) + ",\"\",4]");
  // Bytes 00 FF 07 split into the 6-bit values 0, 15, 60 and 7, which base64 writes as A, P, 8 and
  // H.
  e.ciphertext = {0, 255, 7};
  EXPECT_EQ(to_json(e), "[" + id_text(9) + ",\"AP8H\",4]");
  for (const std::string& text : {to_json(e), "[" + ids_json(9) + ",[0,255,7],4]"}) {
    auto back = read_record<OutboxEntry>(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, e);
  }
  // Three characters without padding are refused. The lines after it try a number above 255, a
  // missing seq and a fourth entry.
  EXPECT_FALSE(read_record<OutboxEntry>("[" + id_text(9) + ",\"AP8\",4]"));
  EXPECT_FALSE(read_record<OutboxEntry>("[" + ids_json(9) + ",[256],4]"));
  EXPECT_FALSE(read_record<OutboxEntry>("[" + ids_json(9) + ",[1]]"));
  EXPECT_FALSE(read_record<OutboxEntry>("[" + ids_json(9) + ",[1],4,5]"));
}

// A file of the content room is named by [name, key, size, digest], exactly; both readers
// take and refuse the same texts, an escaped byte string among them.
TEST(ContentRefJson, IsAQuadruple) {
  ContentRef f{"ab12", {}, 9, {}};
  f.key.fill(9);
  f.digest.fill(255);
  const std::string written = detail::to_text(f);
  EXPECT_EQ(written, "[\"ab12\"," + id_text(9) + ",9," + id_text(255) + "]");
  auto back = read_record<ContentRef>(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);
  // The digest's first character escaped reads as the same byte string.
  std::string escaped = written;
  // rfind locates the digest's opening, as it is the last string in the array. 32 bytes of 255
  // encode to text starting with a slash, so putting \/ in its place changes the JSON spelling but
  // not the value.
  escaped.replace(escaped.rfind(",\"") + 2, 1, "\\/");
  back = read_record<ContentRef>(escaped);
  ASSERT_TRUE(back) << escaped;
  EXPECT_EQ(*back, f);
  // Unlike a chat message, a reference has no object form. An empty or numeric name, a wrong entry
  // count and a key that decodes to two bytes are refused as well.
  for (const std::string& text : {
           "[\"ab12\"," + id_text(9) + ",9]",
           "[\"ab12\"," + id_text(9) + ",9," + id_text(255) + ",1]",
           "[\"\"," + id_text(9) + ",9," + id_text(255) + "]",
           "[7," + id_text(9) + ",9," + id_text(255) + "]",
           "{\"name\":\"ab12\",\"key\":" + id_text(9) + ",\"size\":9,\"digest\":" + id_text(255) +
               "}",
           "[\"ab12\",\"AP8=\",9," + id_text(255) + "]",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_record<ContentRef>(text));
  }
}

}  // namespace
}  // namespace orvalin::app
