/*
 * Runs the contact commands on whole controllers that share one fake relay, which also plays the
 * directory, the pairing broker and the username registry. An account publishes a card, another
 * fetches it by id or pairing code, and the tests compare the answer text and then the
 * controller's own state, so that a refusal is also seen to store nothing. Cards, verification
 * marks and aliases are kept apart, each under the account id. The last test follows messages from
 * send through poll to receipt, and shows that holding the sender's card decides whether a limit
 * applies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "app_test_support.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/json/json.hpp"

namespace orvalin::app {
namespace {

using namespace testing;
using platform::json::Value;
namespace tp = client::transport;

// Alice and Bob with nothing published yet.
class Contacts : public TwoAccounts {};

TEST_F(Contacts, AddContactFetchesAndReplacesTheCard) {
  // Bob has not published yet, so a well-formed id fails for want of a card, while "xyz" fails as
  // an id. Neither may leave an entry behind.
  EXPECT_EQ(alice.handle_command(cmd("add_contact", arg("account_id", bob_hex))),
            R"({"ok":false,"error":"client error: no contact card in the directory"})");
  EXPECT_EQ(alice.handle_command(cmd("add_contact", arg("account_id", "xyz"))), kBadId);
  EXPECT_TRUE(alice.contacts.empty());

  ASSERT_EQ(bob.handle_command(cmd("publish_self")), kUnit);
  ASSERT_EQ(alice.handle_command(cmd("add_contact", arg("account_id", bob_hex))), kUnit);
  // A copy and not a reference: the second add_contact replaces the entry, and a reference could
  // end up comparing the new card with itself.
  const auto first = alice.contacts.at(bob.client.account_id());
  alice.verified.insert(bob.client.account_id());
  alice.aliases[bob.client.account_id()] = "bob";

  // Publishing again gives a different card for the same account. The mark and the alias must
  // survive the replacement, as they belong to the account and not to one card.
  ASSERT_EQ(bob.handle_command(cmd("publish_self")), kUnit);
  ASSERT_EQ(alice.handle_command(cmd("add_contact", arg("account_id", bob_hex))), kUnit);
  EXPECT_NE(alice.contacts.at(bob.client.account_id()), first);
  EXPECT_TRUE(alice.verified.contains(bob.client.account_id()));
  EXPECT_EQ(alice.aliases.at(bob.client.account_id()), "bob");
}

TEST_F(Contacts, UnreachableDirectoryTexts) {
  // Nothing resets this during the test, so it makes each of the requests below fail.
  relay->fail_directory = tp::TransportError::network("down");
  struct Case {
    std::string request;
    std::string answer;
  };
  // The same fault reads differently by path. Fetching a card, by id or by code, reports a client
  // error; publishing, making a pairing code and using the username registry report a failed
  // transport.
  const Case cases[] = {
      {cmd("publish_self"),
       R"({"ok":false,"error":"transport failed: directory transport failed"})"},
      {cmd("pairing_code"),
       R"({"ok":false,"error":"transport failed: pairing broker unreachable"})"},
      {cmd("add_by_pairing", arg("code", "ABC123")),
       R"({"ok":false,"error":"client error: directory transport failed"})"},
      {cmd("add_contact", arg("account_id", bob_hex)),
       R"({"ok":false,"error":"client error: directory transport failed"})"},
      {cmd("claim_username", arg("username", "alice")),
       R"({"ok":false,"error":"transport failed: username registry unreachable"})"},
      {cmd("add_by_username", arg("username", "alice")),
       R"({"ok":false,"error":"transport failed: username registry unreachable"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(alice.handle_command(c.request), c.answer);
  }
  // Passes only if both are unset: a failed claim or lookup must not leave a name or a pin.
  EXPECT_FALSE(alice.my_username || alice.kt_vrf_pin);
  EXPECT_TRUE(alice.contacts.empty() && alice.aliases.empty());
}

TEST_F(Contacts, PairingCodeBringsTheCardUnderItsOwnId) {
  // Bob has not run publish_self: making the code is enough for Alice to get his card. Her answer
  // names the account, since the code alone does not tell her whose card she added.
  EXPECT_EQ(bob.handle_command(cmd("pairing_code")), R"({"ok":true,"result":{"code":"CODE1"}})");
  EXPECT_EQ(alice.handle_command(cmd("add_by_pairing", arg("code", "CODE1"))),
            R"({"ok":true,"result":{"account_id":")" + bob_hex + "\"}}");
  EXPECT_TRUE(alice.contacts.contains(bob.client.account_id()));
}

// Whichever way the own account comes back (its id, its own pairing code), it is refused
// and nothing is stored.
TEST_F(Contacts, AddingTheOwnAccountIsRefused) {
  // Published first, so that the card can be found and the refusal comes from it being her own,
  // not from a missing card.
  ASSERT_EQ(alice.handle_command(cmd("publish_self")), kUnit);
  ASSERT_EQ(alice.handle_command(cmd("pairing_code")), R"({"ok":true,"result":{"code":"CODE1"}})");
  const std::string refused = R"({"ok":false,"error":"that is your own account, not a contact"})";
  // The upper-case spelling decodes to the same 32 bytes, so it must be refused as the own account
  // too. Comparing the request text with alice_hex would miss it.
  std::string upper = alice_hex;
  // std::toupper is defined only for EOF and values that fit an unsigned char, hence the inner
  // cast.
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& request : {cmd("add_contact", arg("account_id", alice_hex)),
                                     cmd("add_contact", arg("account_id", upper)),
                                     cmd("add_by_pairing", arg("code", "CODE1"))}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(alice.handle_command(request), refused);
    EXPECT_TRUE(alice.contacts.empty());
    EXPECT_EQ(alice.handle_command(cmd("contacts")), R"({"ok":true,"result":{"contacts":[]}})");
  }
}

// Every card held is listed, also one with no message and no session, and only those.
TEST_F(Contacts, ContactsListsEveryCardHeld) {
  introduce();
  AppController carol = AppController::create(fake_transport(relay));
  ASSERT_EQ(carol.handle_command(cmd("publish_self")), kUnit);
  const std::string carol_hex = hex_encode(carol.client.account_id());
  ASSERT_EQ(alice.handle_command(cmd("add_contact", arg("account_id", carol_hex))), kUnit);
  // The temporary controller serves only to supply an account id for which Alice holds no card.
  // Its message puts a peer in the log that must not appear among the contacts.
  alice.push_message(Direction::Incoming,
                     AppController::create(fake_transport(relay)).client.account_id(),
                     "from a stranger", std::nullopt, std::nullopt);
  // The answer lists ids in ascending order, and which of the two is smaller is not known
  // beforehand. std::minmax returns references, so both arguments must be named strings;
  // temporaries would dangle.
  const auto [low, high] = std::minmax(bob_hex, carol_hex);
  EXPECT_EQ(alice.handle_command(cmd("contacts")),
            R"({"ok":true,"result":{"contacts":[")" + low + R"(",")" + high + R"("]}})");
  // Deleting the conversation drops the card with it, so Bob leaves the list although he was added
  // as a contact.
  ASSERT_EQ(alice.handle_command(cmd("delete_conversation", arg("peer", bob_hex))), kUnit);
  EXPECT_EQ(alice.handle_command(cmd("contacts")),
            R"({"ok":true,"result":{"contacts":[")" + carol_hex + R"("]}})");
  // The flag is unset here even after add_contact and delete_conversation, so a false value does
  // not mean that nothing changed.
  EXPECT_FALSE(alice.dirty);
}

TEST_F(Contacts, ClaimUsernameReportsTheTrimmedLowerCaseName) {
  // The doubled backslashes leave JSON escapes in the request, and the parser turns them into
  // U+3000 and a tab around the name. Trimming must therefore cover a non-ASCII space as well
  // before "Alice_1" is lowered to "alice_1".
  EXPECT_EQ(alice.handle_command(cmd("claim_username", arg("username", " \\u3000Alice_1\\t"))),
            R"({"ok":true,"result":{"status":"created","username":"alice_1"}})");
  EXPECT_EQ(alice.my_username, "alice_1");
  // A taken name is an outcome and not an error: ok stays true, the status tells the caller, and
  // the name already held is kept.
  relay->claim_answer = tp::UsernameClaimOutcome::Taken;
  EXPECT_EQ(alice.handle_command(cmd("claim_username", arg("username", "other"))),
            R"({"ok":true,"result":{"status":"taken","username":"other"}})");
  EXPECT_EQ(alice.my_username, "alice_1");
  // A name the account already owns counts as a successful claim, so my_username moves to it.
  relay->claim_answer = tp::UsernameClaimOutcome::AlreadyOwned;
  EXPECT_EQ(alice.handle_command(cmd("claim_username", arg("username", "Again"))),
            R"({"ok":true,"result":{"status":"already_owned","username":"again"}})");
  EXPECT_EQ(alice.my_username, "again");
}

TEST_F(Contacts, SafetyNumberNeedsACard) {
  EXPECT_EQ(alice.handle_command(cmd("safety_number", arg("peer", bob_hex))),
            R"({"ok":false,"error":"no session or contact card for that peer"})");
  // The card is put in place directly, without directory or session, to show that a card alone is
  // enough for the number.
  alice.contacts.emplace(bob.client.account_id(), bob.client.publish_card());
  auto v = platform::json::parse(alice.handle_command(cmd("safety_number", arg("peer", bob_hex))));
  ASSERT_TRUE(v);
  const auto& result = (*v)["result"];
  ASSERT_TRUE(result.is_object()) << v->dump();
  const std::string digits = result["digits"];
  const std::string grouped = result["grouped"];
  EXPECT_EQ(digits.size(), 60u);
  // 71 is the 60 digits plus 11 separators, as twelve groups of five need.
  EXPECT_EQ(grouped.size(), 71u);
  // Answers write their members in byte order, so digits comes before grouped.
  EXPECT_EQ(result.begin().key(), "digits");
}

TEST_F(Contacts, VerificationMarks) {
  // Upper-case hex is accepted, and an account can be marked without a card. Setting and unsetting
  // each run twice, because a repeat must succeed and not add a second entry. Cutting one
  // character leaves 63 digits, which is refused as a bad id.
  const std::string stranger(64, 'C');
  EXPECT_EQ(alice.handle_command(cmd("set_verified", arg("peer", stranger))), kUnit);
  EXPECT_EQ(alice.handle_command(cmd("set_verified", arg("peer", stranger))), kUnit);
  EXPECT_EQ(alice.verified.size(), 1u);
  EXPECT_EQ(alice.handle_command(cmd("unset_verified", arg("peer", stranger))), kUnit);
  EXPECT_EQ(alice.handle_command(cmd("unset_verified", arg("peer", stranger))), kUnit);
  EXPECT_TRUE(alice.verified.empty());
  EXPECT_EQ(alice.handle_command(cmd("set_verified", arg("peer", stranger.substr(1)))), kBadId);
}

TEST_F(Contacts, ReadOnlyCommandsOfANewAccount) {
  EXPECT_EQ(alice.handle_command(cmd("log")), R"({"ok":true,"result":{"messages":[]}})");
  EXPECT_EQ(
      alice.handle_command(cmd("account_id")),
      R"({"ok":true,"result":{"account_id":")" + hex_encode(alice.client.account_id()) + "\"}}");
  const Id other = bob.client.account_id();
  // Sequence numbers start at 0 and run in one count over incoming and outgoing messages.
  EXPECT_EQ(alice.push_message(Direction::Incoming, other, "a", std::nullopt, std::nullopt).seq,
            0u);
  EXPECT_EQ(alice.push_message(Direction::Outgoing, other, "b", std::nullopt, std::nullopt).seq,
            1u);
  alice.log[1].delivered = alice.log[1].read = true;
  // An ancient timestamp and a one-second timer for the peer would invite expiry, yet log must
  // still answer both messages: reading does not remove any.
  alice.log[0].ts = 1;
  alice.disappearing[other] = 1;
  auto v = platform::json::parse(alice.handle_command(cmd("log")));
  ASSERT_TRUE(v);
  const auto& messages = (*v)["result"]["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["delivered"], true);
  EXPECT_EQ(messages[1]["read"], true);
  // The att key is written even for a message without a file, and byte order puts it first.
  EXPECT_EQ(messages[0].begin().key(), "att");
  EXPECT_FALSE(alice.dirty);
}

TEST_F(Contacts, TakeDirtyPeersEmptiesTheSet) {
  alice.dirty_peers = {"a", "b"};
  auto first = alice.take_dirty_peers();
  // Sorted because the order in which the peers come back is not part of what is tested.
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(alice.take_dirty_peers().empty());
}

// Until Bob adds a sender as a contact, what that sender can keep in his account is bounded
// (messages, and text and file bytes); past it, what arrives is dropped, never acknowledged
// as delivered, and the conversation says so once. Contacts are not bounded, and adding
// the sender lifts the bound.
TEST(StrangerBound, AStrangersShareIsBoundedUntilTheyAreAdded) {
  // Two such files are more than a stranger may keep; one is not.
  const std::string file = platform::crypto::to_base64(std::vector<std::uint8_t>(3'200'000, 7));
  // Compared in full with the message text, so a change of wording must be made here as well.
  const std::string notice =
      "\u26A0\uFE0F More from this sender was not kept. Add them as a contact to receive "
      "everything they send.";
  // A row sends either texts or files, not both, and gives what Bob should hold afterwards. The
  // contact field says whether he adds Alice before she sends, and bounded whether a notice is
  // expected.
  const struct {
    const char* name;
    bool contact;
    int texts, files;
    int kept_texts, kept_files;
    bool bounded;
  } rows[] = {
      // A stranger keeps 200 messages; the 201st is dropped.
      {"a stranger's texts", false, 201, 0, 200, 0, true},
      {"a stranger's files", false, 0, 2, 0, 1, true},
      // The same check exempts a contact from both bounds.
      {"a contact's texts", true, 201, 0, 201, 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a new relay and new accounts, so counts start from zero and nothing kept in
    // one row uses up the share of the next.
    auto relay = std::make_shared<FakeRelay>();
    AppController alice = AppController::create(fake_transport(relay));
    AppController bob = AppController::create(fake_transport(relay));
    const std::string alice_hex = hex_encode(alice.client.account_id());
    const std::string bob_hex = hex_encode(bob.client.account_id());
    ASSERT_EQ(alice.handle_command(cmd("publish_self")), kUnit);
    ASSERT_EQ(bob.handle_command(cmd("publish_self")), kUnit);
    ASSERT_EQ(alice.handle_command(cmd("add_contact", arg("account_id", bob_hex))), kUnit);
    // Used before the sending in the contact row, and after it in the others to lift the bound.
    const std::string add_alice = cmd("add_contact", arg("account_id", alice_hex));
    if (row.contact) {
      ASSERT_EQ(bob.handle_command(add_alice), kUnit);
    }
    // An ASSERT inside a lambda leaves only the lambda: the failure is recorded, but the row goes
    // on.
    const auto send = [&](bool a_file) {
      // One file is 3,200,000 bytes, below the 4 MiB (4,194,304 byte) limit of a single
      // attachment, so Alice can send each of them. Only together, at 6,400,000 bytes, do they
      // exceed what Bob keeps from a stranger.
      const std::string request = a_file ? R"({"cmd":"send_attachment","peer":")" + bob_hex +
                                               R"(","name":"f.bin","mime":"","data_b64":")" + file +
                                               "\"}"
                                         : send_request(bob.client.account_id(), "t");
      ASSERT_EQ(alice.handle_command(request).substr(0, 11), R"({"ok":true,)");
    };
    // Answers are checked by their start: parsing every file back costs more than the test.
    const auto poll = [](AppController& c) {
      ASSERT_EQ(c.handle_command(cmd("poll")).substr(0, 10), R"({"ok":true)");
    };
    // The kind is chosen once for the whole row, so a row with both counts set would send files
    // only.
    for (int i = 0; i < row.texts + row.files; ++i)
      send(row.files > 0);
    // Bob must poll first: his poll takes in the messages and sends the receipts that Alice's poll
    // then collects.
    poll(bob);
    poll(alice);  // the receipts

    // Counts totals over Bob's whole log and not what is new, so it can be called again to show
    // that later messages were dropped.
    const auto expect_kept = [&] {
      int texts = 0, files = 0, notices = 0;
      for (const ChatMessage& m : bob.log) {
        if (m.peer != alice_hex) continue;
        // The notice is an entry in the same conversation. Matching the exact text "t" keeps it
        // out of the count of kept texts.
        texts += m.text == "t" ? 1 : 0;
        files += m.att ? 1 : 0;
        notices += m.text == notice ? 1 : 0;
      }
      EXPECT_EQ(texts, row.kept_texts);
      EXPECT_EQ(files, row.kept_files);
      EXPECT_EQ(notices, row.bounded ? 1 : 0);
    };
    expect_kept();
    int delivered = 0;
    for (const ChatMessage& m : alice.log)
      delivered += m.delivered ? 1 : 0;
    // Seen from Alice's side: of 201 texts to a stranger 200 show as delivered, and the dropped
    // one stays unmarked.
    EXPECT_EQ(delivered, row.kept_texts + row.kept_files);
    if (!row.bounded) continue;

    // Only for the texts row. After one kept file a one-letter text is no sure test, since it adds
    // almost nothing to the bytes counted.
    if (row.texts > 0) {
      // More is dropped too, without a second notice.
      send(false);
      poll(bob);
      expect_kept();
    }
    // Adding the sender lifts the bound.
    ASSERT_EQ(bob.handle_command(add_alice), kUnit);
    // Exactly one entry may be added from here on: the new message, with no further notice and
    // none of the dropped messages coming back.
    const std::size_t before = bob.log.size();
    send(row.files > 0);
    poll(bob);
    ASSERT_EQ(bob.log.size(), before + 1);
    // In the files row the new entry must carry the attachment itself, which tells a kept file
    // from a notice in its place.
    EXPECT_EQ(bob.log.back().att.has_value(), row.files > 0);
  }
}

}  // namespace
}  // namespace orvalin::app
