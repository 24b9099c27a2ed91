/*
 * Pins the text protocol between a caller and AppController: which JSON requests become a command,
 * and the exact bytes of answers and error texts. Requests go through parse_command, which gives
 * either nothing or a Command whose variant alternative carries the typed arguments. Refused
 * requests are also sent through handle_command against a fake relay, to show that they change no
 * state and cause no traffic. The position of a name in kCommandNames must match its variant
 * index, and the row of an error its code, so reordering one side alone fails here.
 */
#include "orvalin/app/command.hpp"

#include <string>

#include <gtest/gtest.h>

#include "fake_relay.hpp"
#include "orvalin/app/controller.hpp"

namespace orvalin::app {
namespace {

// Sixty-four hex digits, the length of a 32-byte id, so that the peer is not the reason a request
// below is refused.
const std::string kPeer(64, 'a');
const std::string kMalformed = R"({"ok":false,"error":"malformed or unknown command"})";

// Splices the quoted peer id between two JSON fragments. The default ending closes the object, so
// the first send request below that uses it is complete JSON and lacks only its text.
std::string with_peer(const std::string& before, const std::string& after = "}") {
  return before + "\"" + kPeer + "\"" + after;
}

// The relay is declared before the controller because members are initialised in that order and
// the controller is built from it. The fixture keeps its own shared pointer so that a test can
// read the call counters afterwards.
class CommandReader : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeRelay> relay = std::make_shared<testing::FakeRelay>();
  AppController controller = AppController::create(testing::fake_transport(relay));
};

TEST_F(CommandReader, RefusedRequestsAnswerTheMalformedText) {
  // Names and keys match byte for byte, so "Poll" and "Cmd" fail. A key the command reads may
  // appear only once, even with equal values. Only JSON whitespace may surround the object: the
  // NUL is added as a char or with an explicit length, because a plain literal would end at it.
  // The secs value must be written as an unsigned integer, so 3600.0 and 1e3 fail despite their
  // whole values, and 18446744073709551616 is 2^64, one more than 64 bits hold.
  const std::string refused[] = {
      "",
      " ",
      "null",
      "\"poll\"",
      "5",
      "[]",
      R"(["poll"])",
      "{}",
      R"({"cmd":"Poll"})",
      R"({"cmd":" poll"})",
      R"({"cmd":"poll "})",
      R"({"cmd":5})",
      R"({"cmd":null})",
      R"({"cmd":["poll"]})",
      R"({"cmd":"nope"})",
      R"({"Cmd":"poll"})",
      R"({"cmd":"poll","cmd":"poll"})",
      R"({"cmd":"poll","cmd":"log"})",
      R"({"cmd":"poll"}x)",
      R"({"cmd":"poll"}{})",
      R"({"cmd":"poll"} {"cmd":"poll"})",
      std::string(R"({"cmd":"poll"})") + '\0',
      std::string(R"({"cmd":"poll"})") + std::string("\0{}", 3),
      R"({"cmd":"poll")",
      R"({"cmd":"poll",})",
      "\xEF\xBB\xBF{\"cmd\":\"poll\"}",
      "\f{\"cmd\":\"poll\"}",
      "{\"cmd\":\"poll\"}\v",
      "\xC2\xA0{\"cmd\":\"poll\"}",
      R"({"cmd":"poll"} // comment)",
      R"({"cmd":"send","text":"hi"})",
      with_peer(R"({"cmd":"send","peer":)"),
      with_peer(R"({"cmd":"send","peer":)", R"(,"text":"a","text":"b"})"),
      with_peer(R"({"cmd":"send","peer":)", R"(,"peer":"x","text":"a"})"),
      with_peer(R"({"cmd":"send","peer":)", R"(,"text":5})"),
      with_peer(R"({"cmd":"send","peer":)", R"(,"text":null})"),
      R"({"cmd":"send","peer":7,"text":"a"})",
      R"({"cmd":"can_send"})",
      R"({"cmd":"can_send","peer":true})",
      with_peer(R"({"cmd":"set_disappearing","peer":)", R"(,"secs":3600.0})"),
      with_peer(R"({"cmd":"set_disappearing","peer":)", R"(,"secs":-1})"),
      with_peer(R"({"cmd":"set_disappearing","peer":)", R"(,"secs":1e3})"),
      with_peer(R"({"cmd":"set_disappearing","peer":)", R"(,"secs":"3600"})"),
      with_peer(R"({"cmd":"set_disappearing","peer":)", R"(,"secs":18446744073709551616})"),
      with_peer(R"({"cmd":"set_disappearing","peer":)", R"(,"secs":true})"),
      with_peer(R"({"cmd":"set_disappearing","peer":)", "}"),
      with_peer(R"({"cmd":"set_pinned","peer":)", R"(,"on":1})"),
      with_peer(R"({"cmd":"set_pinned","peer":)", R"(,"on":0})"),
      with_peer(R"({"cmd":"set_pinned","peer":)", R"(,"on":"true"})"),
      with_peer(R"({"cmd":"set_pinned","peer":)", R"(,"on":true,"on":true})"),
      R"({"cmd":"set_read_receipts"})",
      R"({"cmd":"set_read_receipts","on":null})",
      R"({"cmd":"decisions","peer":7})",
      R"({"cmd":"decisions","peer":null,"peer":null})",
      R"({"cmd":"create_group","name":"x"})",
      R"({"cmd":"create_group","name":"x","members":"a"})",
      R"({"cmd":"create_group","name":"x","members":["a",1]})",
      R"({"cmd":"create_group","name":"x","members":[null]})",
      R"({"cmd":"send_attachment","peer":"p","name":"n","mime":"m"})",
      R"({"cmd":"add_contact","peer":"p"})",
      R"({"cmd":"claim_username","username":{}})",
  };
  for (const std::string& request : refused) {
    SCOPED_TRACE(request);
    // Both entries are checked: the parser alone must give nothing, and the controller must answer
    // with the same fixed text whatever the fault was.
    EXPECT_FALSE(parse_command(request).has_value());
    EXPECT_EQ(controller.handle_command(request), kMalformed);
  }
  // One controller and one relay serve the whole loop, so a trace left by an earlier request would
  // still show here.
  EXPECT_TRUE(controller.log.empty());
  EXPECT_FALSE(controller.dirty);
  EXPECT_EQ(relay->submit_calls + relay->poll_calls + relay->publish_calls, 0);
}

TEST(CommandParse, AcceptedRequestsSelectTheirVariant) {
  // The name is a view, so rows must fill it from string literals, which outlive the test.
  struct Case {
    std::string request;
    std::string_view name;
  };
  // Keys that the command does not read are skipped, whatever their type and even when repeated,
  // so account_id accepts a numeric peer. Arguments are checked for type, not meaning: an empty
  // text and the peer "not an id" both parse. For decisions a null peer is as good as a missing
  // one, and secs may go up to 2^64 - 1.
  const Case accepted[] = {
      {R"({"cmd":"poll"})", "poll"},
      {"{\"cmd\":\"poll\"}\n", "poll"},
      {" \t\r\n{\"cmd\":\"poll\"} \t\r\n", "poll"},
      {R"({"cmd":"poll","x":[1,2]})", "poll"},
      {R"({"x":{"y":1},"cmd":"log","x":2})", "log"},
      {R"({"cmd":"account_id","peer":5})", "account_id"},
      {with_peer(R"({"cmd":"send","peer":)", R"(,"text":""})"), "send"},
      {with_peer(R"({"cmd":"send","peer":)", R"(,"text":"a","extra":1,"extra":2})"), "send"},
      {with_peer(R"({"cmd":"set_disappearing","peer":)", R"(,"secs":3600})"), "set_disappearing"},
      {with_peer(R"({"cmd":"set_disappearing","peer":)", R"(,"secs":18446744073709551615})"),
       "set_disappearing"},
      {with_peer(R"({"cmd":"set_pinned","peer":)", R"(,"on":true})"), "set_pinned"},
      {R"({"cmd":"decisions"})", "decisions"},
      {R"({"cmd":"decisions","peer":null})", "decisions"},
      {R"({"cmd":"decisions","peer":"x"})", "decisions"},
      {R"({"cmd":"create_group","name":"x","members":[]})", "create_group"},
      {R"({"cmd":"history","peer":"not an id"})", "history"},
      {R"({"cmd":"can_send","peer":""})", "can_send"},
      {R"({"cmd":"set_read_receipts","on":false})", "set_read_receipts"},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.request);
    auto command = parse_command(c.request);
    // Ends the test on a refusal, since the next line dereferences the command.
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(command->name(), c.name);
  }
}

TEST(CommandParse, ArgumentsKeepTheirValues) {
  auto send = parse_command(R"({"cmd":"send","text":"h\u00e9\n","peer":"p"})");
  ASSERT_TRUE(send);
  const auto& s = std::get<Command::Send>(send->value);
  EXPECT_EQ(s.peer, "p");
  EXPECT_EQ(s.text, "h\xC3\xA9\n");

  auto timer =
      parse_command(R"({"cmd":"set_disappearing","peer":"p","secs":18446744073709551615})");
  ASSERT_TRUE(timer);
  // The largest 64-bit value has no exact double; a detour through floating point would round it
  // to 2^64.
  EXPECT_EQ(std::get<Command::SetDisappearing>(timer->value).secs, 18446744073709551615ull);

  auto group = parse_command(R"({"cmd":"create_group","name":"n","members":["a","b"]})");
  ASSERT_TRUE(group);
  EXPECT_EQ(std::get<Command::CreateGroup>(group->value).members,
            (std::vector<std::string>{"a", "b"}));

  auto absent = parse_command(R"({"cmd":"decisions"})");
  auto given = parse_command(R"({"cmd":"decisions","peer":"x"})");
  ASSERT_TRUE(absent && given);
  // A missing peer must stay distinguishable from a given one, hence an empty optional and not an
  // empty string.
  EXPECT_FALSE(std::get<Command::Decisions>(absent->value).peer.has_value());
  EXPECT_EQ(std::get<Command::Decisions>(given->value).peer, "x");
}

TEST(CommandParse, NamesFollowTheVariantOrder) {
  // Fixed positions catch a reordering made to the names and the variant together, which the loop
  // below would accept.
  EXPECT_EQ(kCommandNames.front(), "account_id");
  EXPECT_EQ(kCommandNames[5], "poll");
  EXPECT_EQ(kCommandNames[17], "conversation_flags");
  EXPECT_EQ(kCommandNames[32], "set_pinned");
  EXPECT_EQ(kCommandNames[33], "contacts");
  EXPECT_EQ(kCommandNames.back(), "conversations");
  // One request carries the arguments of all commands at once, which works because unneeded keys
  // are skipped. A new command that requires a further argument needs it added to this request, or
  // its parse fails.
  for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
    SCOPED_TRACE(kCommandNames[i]);
    // Every name reaches the argument reader of its own variant.
    const auto command =
        parse_command(R"({"cmd":")" + std::string(kCommandNames[i]) +
                      R"(","peer":"p","text":"t","account_id":"a","secs":1,"code":"c",)"
                      R"("username":"u","name":"n","mime":"m","data_b64":"","passphrase":"p",)"
                      R"("members":[],"group":"g","on":true,"ref":"r"})");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->value.index(), i);
  }
}

TEST(CommandResponse, WritesOkResultErrorInThatOrder) {
  // A success without a value still writes its result, as null, and an Err is written as its
  // display text.
  EXPECT_EQ(unit_result({}).to_json(), R"({"ok":true,"result":null})");
  EXPECT_EQ(unit_result(Err{AppError(AppError::Blocked)}).to_json(),
            R"({"ok":false,"error":"that contact is blocked"})");
  EXPECT_EQ(CommandResponse::success(ResultValue::object()).to_json(),
            R"({"ok":true,"result":{}})");
  // In the raw string \n is a backslash and an n: the real newline and the quotes of the message
  // must leave escaped.
  EXPECT_EQ(CommandResponse::failure("a \"quoted\"\n").to_json(),
            R"({"ok":false,"error":"a \"quoted\"\n"})");

  // Members in byte order at every depth, whatever order they were set in.
  ResultValue inner = ResultValue::object();
  // Set out of order on purpose. By bytes, B (0x42) comes before a (0x61), a before the longer a_,
  // then b, and é last because it starts with 0xC3.
  inner["b"] = 1;
  inner["B"] = 2;
  inner["a_"] = 3;
  inner["\xC3\xA9"] = 4;
  inner["a"] = 5;
  ResultValue outer = ResultValue::object();
  outer["z"] = ResultValue::array({inner});
  outer["read_receipts"] = true;
  outer["aliases"] = nullptr;
  EXPECT_EQ(CommandResponse::success(outer).to_json(),
            "{\"ok\":true,\"result\":{\"aliases\":null,\"read_receipts\":true,\"z\":[{\"B\":2,"
            "\"a\":5,\"a_\":3,\"b\":1,\"\xC3\xA9\":4}]}}");
}

TEST(AppErrorText, DisplayTexts) {
  struct Case {
    AppError error;
    std::string_view text;
  };
  // Row i must hold the error whose code is i: NoSession stands in row 2 and must have code 2.
  // Errors that carry a detail write it after a fixed prefix, as in "group error: not a member".
  const Case cases[] = {
      {AppError::from_client(client::ClientError::NoCard),
       "client error: no contact card in the directory"},
      {AppError::transport("relay network error: timeout"),
       "transport failed: relay network error: timeout"},
      {AppError::NoSession, "no session or contact card for that peer"},
      {AppError::BadAccountId, "account id must be 32-byte lowercase hex"},
      {AppError::SnapshotRestore, "encrypted snapshot could not be restored"},
      {AppError::Blocked, "that contact is blocked"},
      {AppError::BadAttachmentData, "attachment data is not valid base64"},
      {AppError::AttachmentSize, "attachment is empty or larger than the 4 MiB limit"},
      {AppError::BackupOpen, "backup could not be opened (wrong passphrase or damaged file)"},
      {AppError::WeakPassphrase, "backup passphrase must be at least 9 characters"},
      {AppError::group("not a member"), "group error: not a member"},
      {AppError::persist("disk full"), "state could not be saved: disk full"},
      {AppError::OwnAccount, "that is your own account, not a contact"},
      {AppError::BackupTooCostly,
       "backup asks for more key-derivation memory or work than this program allows"},
      {AppError::TextTooLong, "message text is longer than the 780000-byte limit of one message"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(error_code(cases[i].error), i);
    EXPECT_EQ(display_text(cases[i].error), cases[i].text);
  }
}

}  // namespace
}  // namespace orvalin::app
