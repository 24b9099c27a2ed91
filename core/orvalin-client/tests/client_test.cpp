// The facade's accounts, contact cards and directory calls against a relay in memory.

#include <gtest/gtest.h>

#include <string>

#include "fake_transport.hpp"
#include "orvalin/client/client.hpp"
#include "orvalin/keys/proof.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/json/json.hpp"

namespace orvalin::client {
namespace {

namespace json = platform::json;
using session::SessionError;
using testing::FakeTransport;
using transport::TransportError;

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// The rows stand in the order of the error codes, and the loop relies on it: a new error belongs
// at the place of its code, not where it reads best.
TEST(ClientError, DisplayTexts) {
  const std::pair<ClientError, std::string_view> rows[] = {
      {ClientError::from_session(SessionError::DecryptionFailed),
       "session error: session decryption failed"},
      {ClientError::Envelope, "sealed-sender envelope failed"},
      {ClientError::MalformedFrame, "malformed client frame"},
      {ClientError::NoSession, "no session established with peer"},
      {ClientError::NoRetainedKey, "no retained one-time key to accept a session"},
      {ClientError::PickleInvalid, "client pickle invalid"},
      {ClientError::DirectoryTransport, "directory transport failed"},
      {ClientError::NoCard, "no contact card in the directory"},
      {ClientError::CardAccountMismatch, "fetched contact card account id mismatch"},
      {ClientError::ProofInvalid, "username transparency proof did not verify"},
      {ClientError::NoDirectoryKey, "no directory key to verify the username proof"},
      {ClientError::UnverifiedSender, "first message keys do not match the sender's contact card"},
  };
  // Counts up from 0 with the rows, so the session error must have code 0 and UnverifiedSender,
  // the twelfth row, code 11.
  std::uint8_t code = 0;
  for (const auto& [error, text] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(display_text(error), text);
    EXPECT_EQ(error_code(error), code++);
  }
  // Two session errors differ by the inner error they carry, so comparing ClientError values must
  // take that into account.
  EXPECT_NE(ClientError::from_session(SessionError::DecryptionFailed),
            ClientError::from_session(SessionError::EncryptionFailed));
}

// The account id follows from the identity key alone. A new client holds no one-time key until it
// makes a card, and has no session, not even with itself.
TEST(OrvalinClient, FreshAccount) {
  auto client = OrvalinClient::create();
  EXPECT_EQ(client.account_id(),
            keys::account_id_from_identity_key(client.identity_public_key().to_bytes()));
  EXPECT_FALSE(client.has_retained_key());
  EXPECT_FALSE(client.has_session(client.account_id()));
  EXPECT_FALSE(client.has_session(keys::AccountId{}));
  // Guards against an identity that is fixed or reused: two clients created in a row must differ.
  EXPECT_NE(client.account_id(), OrvalinClient::create().account_id());
}

// Each card gets a new one-time key and a new pq_kem key, while the account and device keys stay
// the same.
TEST(OrvalinClient, EveryCardHasFreshKeys) {
  auto client = OrvalinClient::create();
  const ContactCard first = client.publish_card();
  const ContactCard second = client.publish_card();
  EXPECT_TRUE(first.bundle.verify().ok());
  EXPECT_TRUE(second.bundle.verify().ok());
  EXPECT_NE(first.bundle.pq_kem, second.bundle.pq_kem);
  EXPECT_NE(first.bundle.one_time_key, second.bundle.one_time_key);
  EXPECT_EQ(first.bundle.account_id, client.account_id());
  EXPECT_EQ(first.device_pub, client.device_public_key());
  // Asserted, not just expected, because the next line dereferences the retained key.
  ASSERT_TRUE(client.has_retained_key());
  const auto& retained = client.inbound_pq()->public_key().to_bytes();
  // The kept key is the second card's, so making a card replaces the key of the one before. The
  // four-iterator form of std::equal also compares lengths, so a shorter key cannot match as a
  // prefix.
  EXPECT_TRUE(std::equal(retained.begin(), retained.end(), second.bundle.pq_kem.begin(),
                         second.bundle.pq_kem.end()));
}

// Pins the exact text of a card: fixed member order, byte strings as arrays of numbers, and no
// white space. Reading that text must give an equal card.
TEST(OrvalinClient, CardJsonIsCanonical) {
  auto client = OrvalinClient::create();
  const ContactCard card = client.publish_card();
  const std::string text = text_of(card.to_json());
  // With a start position of 0, rfind can match only at the beginning, so this tests for a prefix.
  EXPECT_EQ(text.rfind("{\"bundle\":{\"account_id\":[", 0), 0U);
  EXPECT_NE(text.find("},\"device_pub\":["), std::string::npos);
  EXPECT_EQ(text.find_first_of(" \n\t\r"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  auto back = ContactCard::from_json_text(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, card);

  // Another key order and an extra member read, and write back the canonical bytes.
  json::Value reordered = json::Value::object();
  reordered["note"] = "x";
  reordered["device_pub"] = json::from_bytes(card.device_pub);
  reordered["bundle"] = card.bundle.to_json();
  // The white space on both sides is part of the test: the reader must skip it and still produce
  // the canonical bytes when writing back.
  auto read = ContactCard::from_json_text(" \n" + json::dump(reordered) + "\t ");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->to_json(), card.to_json());
}

// Runs the same texts through both readers of a card, from_json_text and the pull reader, and
// expects one verdict from the two. A form added to one reader must be added to the other.
TEST(ContactCardReader, Forms) {
  auto client = OrvalinClient::create();
  const ContactCard card = client.publish_card();
  const json::Value bundle = card.bundle.to_json();
  const json::Value device = json::from_bytes(card.device_pub);
  json::Value short_device = device;
  // Leaves 31 elements, one fewer than a key needs.
  short_device.erase(short_device.size() - 1);
  json::Value big_device = device;
  // 256 is the first number that does not fit in a byte; a reader that cut it down to 8 bits would
  // take it for 0.
  big_device[0] = 256;

  // Builds the text from parts, so a row can pair a good bundle with a bad device key or the other
  // way round.
  const auto object = [&](const json::Value& b, const json::Value& d) {
    json::Value v = json::Value::object();
    v["bundle"] = b;
    v["device_pub"] = d;
    return json::dump(v);
  };
  // A card may also be written as an array, with the bundle first and the device key second; the
  // rows show that it must have exactly these two elements.
  const std::string array_form = json::dump(json::Value::array({bundle, device}));
  // Some rows cut this text up. In "bundle twice", substr(1) drops the opening brace, so a second
  // whole set of members follows the first bundle and the name occurs twice.
  const std::string canonical = text_of(card.to_json());
  const struct {
    const char* name;
    std::string text;
    bool reads;
  } rows[] = {
      {"canonical", canonical, true},
      {"array of two", array_form, true},
      {"array of three", json::dump(json::Value::array({bundle, device, device})), false},
      {"array of one", json::dump(json::Value::array({bundle})), false},
      {"device_pub of 31", object(bundle, short_device), false},
      {"device_pub element 256", object(bundle, big_device), false},
      {"device_pub as hex", object(bundle, "00"), false},
      {"missing device_pub", "{\"bundle\":" + json::dump(bundle) + "}", false},
      {"missing bundle", "{\"device_pub\":" + json::dump(device) + "}", false},
      {"bundle twice", "{\"bundle\":" + json::dump(bundle) + "," + canonical.substr(1), false},
      {"trailing content", canonical + "x", false},
      {"one byte short", canonical.substr(0, canonical.size() - 1), false},
      {"two values", canonical + canonical, false},
      {"bad bundle", object(json::Value::object(), device), false},
      {"not json", "card", false},
      {"empty", "", false},
      {"string", "\"card\"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = ContactCard::from_json_text(row.text);
    EXPECT_EQ(read.ok(), row.reads);
    if (read.ok())
      EXPECT_EQ(*read, card);
    else
      EXPECT_EQ(read.error(), ClientError::MalformedFrame);
    // The pull reader of stored cards takes the same texts.
    json::Reader r(row.text);
    ContactCard pulled;
    // Both calls must succeed: finish belongs to the verdict, so that text left over after a
    // complete card, as in "two values", counts as a refusal.
    const bool pulled_ok = ContactCard::read(r, pulled) && r.finish();
    EXPECT_EQ(pulled_ok, row.reads);
    if (pulled_ok) {
      EXPECT_EQ(pulled, card);
    }
  }
  // And the bundle's own forms: base64 byte strings, members in another order, an array of
  // its eight values, a null fallback; a missing field, a short signature or key refused.
  json::Value b64 = json::Value::object();
  // Turns the byte arrays into base64 strings one by one. A null member stays null, as it has no
  // bytes to encode.
  for (auto it = bundle.begin(); it != bundle.end(); ++it)
    b64[it.key()] =
        it.value().is_null()
            ? it.value()
            : json::Value(platform::crypto::to_base64(*json::to_stored_bytes(it.value())));
  json::Value reversed = json::Value::object();
  // Walks from the last member to the first. end() stands past the last one, so the iterator is
  // moved back before it is read.
  for (auto it = b64.end(); it != b64.begin();) {
    --it;
    reversed[it.key()] = it.value();
  }
  // The values alone, in the order the bundle writes its members; without names, position is all
  // that tells them apart.
  json::Value as_array = json::Value::array();
  for (auto it = b64.begin(); it != b64.end(); ++it)
    as_array.push_back(it.value());
  const auto without = [&](const char* name) {
    // Works on a copy, so leaving out one member does not affect the other rows.
    json::Value v = b64;
    v.erase(name);
    return v;
  };
  json::Value short_signature = b64;
  // 63 bytes, one short of a signature. The base64 itself is well formed, so it is the length that
  // must be refused.
  short_signature["signature"] = platform::crypto::to_base64(std::vector<std::uint8_t>(63));
  // A bundle without a fallback still reads, and the pulled card equals the original, whose
  // fallback is empty: a missing member and a null one mean the same. The other members left out
  // here are required.
  const struct {
    const char* name;
    json::Value bundle;
    bool reads;
  } bundles[] = {
      {"base64", b64, true},
      {"another order", reversed, true},
      {"array of eight", as_array, true},
      {"no fallback", without("fallback"), true},
      {"no pq_kem", without("pq_kem"), false},
      {"no account_id", without("account_id"), false},
      {"short signature", short_signature, false},
  };
  for (const auto& row : bundles) {
    SCOPED_TRACE(row.name);
    const std::string text = object(row.bundle, device);
    EXPECT_EQ(ContactCard::from_json_text(text).ok(), row.reads);
    json::Reader r(text);
    ContactCard pulled;
    const bool pulled_ok = ContactCard::read(r, pulled) && r.finish();
    EXPECT_EQ(pulled_ok, row.reads);
    if (pulled_ok) {
      EXPECT_EQ(pulled, card);
    }
  }
}

// The bytes uploaded must be the canonical ones, since reading the stored card and writing it
// again has to give exactly what was published.
TEST(OrvalinClient, PublishToDirectorySignsTheCardBytes) {
  auto client = OrvalinClient::create();
  FakeTransport relay;
  ASSERT_TRUE(client.publish_to_directory(relay).ok());
  // Counted first, because the index operator below would insert an empty card if none were there.
  ASSERT_EQ(relay.cards.count(client.account_id()), 1U);
  auto card = ContactCard::from_json_bytes(relay.cards[client.account_id()]);
  ASSERT_TRUE(card.ok());
  EXPECT_EQ(card->to_json(), relay.last_published);
  // The client must hold on to the key of the card it uploaded, or it could not accept a session
  // started from that card.
  const auto& retained = client.inbound_pq()->public_key().to_bytes();
  EXPECT_TRUE(std::equal(retained.begin(), retained.end(), card->bundle.pq_kem.begin(),
                         card->bundle.pq_kem.end()));
}

// A failed upload does not take the new key back. The client cannot be sure that the relay did not
// store the card, and a peer may still use it. A network failure and a refusal both show up as
// DirectoryTransport.
TEST(OrvalinClient, FailedUploadsKeepTheNewKeys) {
  auto client = OrvalinClient::create();
  FakeTransport relay;
  relay.fail_publish = TransportError::network("connection refused");
  relay.fail_pairing = TransportError::rejected("slow down");

  auto published = client.publish_to_directory(relay);
  ASSERT_FALSE(published.ok());
  EXPECT_EQ(published.error(), ClientError::DirectoryTransport);
  ASSERT_TRUE(client.has_retained_key());
  // A copy, not a reference, as the next publish replaces the retained key and the two are
  // compared below.
  const auto first = client.inbound_pq()->public_key().to_bytes();

  auto paired = client.publish_pairing(relay);
  ASSERT_FALSE(paired.ok());
  EXPECT_EQ(paired.error(), ClientError::DirectoryTransport);
  ASSERT_TRUE(client.has_retained_key());
  // The failed pairing upload also made a new key, and that one replaced the key from the
  // directory attempt.
  EXPECT_NE(client.inbound_pq()->public_key().to_bytes(), first);
}

// One client publishes, the other types the code by hand: lower case, a dash and a space at the
// end still find the card stored under "PAIR1".
TEST(OrvalinClient, PairingRoundTrip) {
  auto alice = OrvalinClient::create();
  auto bob = OrvalinClient::create();
  FakeTransport relay;
  auto code = alice.publish_pairing(relay);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, "PAIR1");
  auto card = bob.fetch_by_pairing(relay, "pair-1 ");
  ASSERT_TRUE(card.ok());
  EXPECT_EQ(card->bundle.account_id, alice.account_id());

  // Nothing but punctuation: no request, no card.
  const int fetches = relay.pairing_fetch_calls;
  auto none = bob.fetch_by_pairing(relay, " - ");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), ClientError::NoCard);
  EXPECT_EQ(relay.pairing_fetch_calls, fetches);

  // A pairing card whose signature fails is a session error.
  ContactCard forged = *card;
  // One flipped bit in the one-time key is enough: the bundle's signature covers that key, so the
  // changed card still parses but no longer verifies.
  forged.bundle.one_time_key[0] ^= 1;
  relay.pairings["PAIR9"] = forged.to_json();
  auto refused = bob.fetch_by_pairing(relay, "pair9");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), ClientError::from_session(SessionError::BundleSignatureInvalid));
}

// Puts different bytes under one account id in the relay and checks which error fetch_contact
// gives. The checks run in a fixed order: parse, then account, then signature.
TEST(OrvalinClient, FetchContactChecks) {
  auto alice = OrvalinClient::create();
  auto bob = OrvalinClient::create();
  FakeTransport relay;
  ASSERT_TRUE(alice.publish_to_directory(relay).ok());
  ASSERT_TRUE(bob.publish_to_directory(relay).ok());
  const auto alice_id = alice.account_id();
  // Copied out, because the loop below overwrites and erases this entry.
  const auto good = relay.cards[alice_id];
  auto bob_card = ContactCard::from_json_bytes(relay.cards[bob.account_id()]).value();
  ContactCard bob_forged = bob_card;
  // Damages the signature itself, while the line for Alice's card damages a signed key; both must
  // fail to verify.
  bob_forged.bundle.signature[0] ^= 1;
  ContactCard alice_forged = ContactCard::from_json_bytes(good).value();
  alice_forged.bundle.pq_kem[5] ^= 1;

  auto ok = bob.fetch_contact(relay, alice_id);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->to_json(), good);

  std::string spaced(1, ' ');
  spaced.append(good.begin(), good.end());
  spaced.push_back('\n');
  // In `stored`, no value means the relay has no card; in `expected`, no value means the fetch
  // succeeds. The row with another account and a bad signature has two faults and fixes the order:
  // the account mismatch is reported.
  const struct {
    const char* name;
    std::optional<std::vector<std::uint8_t>> stored;
    std::optional<ClientError> expected;
  } rows[] = {
      {"absent", std::nullopt, ClientError::NoCard},
      {"white space around", bytes_of(spaced), std::nullopt},
      {"not utf-8", std::vector<std::uint8_t>{0xff, 0xfe}, ClientError::MalformedFrame},
      {"not json", bytes_of("hello"), ClientError::MalformedFrame},
      {"empty", std::vector<std::uint8_t>{}, ClientError::MalformedFrame},
      {"trailing content", bytes_of(text_of(good) + "{}"), ClientError::MalformedFrame},
      {"another account", bob_card.to_json(), ClientError::CardAccountMismatch},
      {"another account, bad signature", bob_forged.to_json(), ClientError::CardAccountMismatch},
      {"bad signature", alice_forged.to_json(),
       ClientError::from_session(SessionError::BundleSignatureInvalid)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.stored)
      relay.cards[alice_id] = *row.stored;
    else
      relay.cards.erase(alice_id);
    // Asks for the same account in every row, so only the stored bytes decide the result.
    auto fetched = bob.fetch_contact(relay, alice_id);
    if (!row.expected) {
      EXPECT_TRUE(fetched.ok());
      continue;
    }
    ASSERT_FALSE(fetched.ok());
    EXPECT_EQ(fetched.error(), *row.expected);
  }

  // A malformed answer from the transport is a DirectoryTransport error. MalformedFrame, as in the
  // rows above, is kept for an answer that arrived but holds no readable card.
  relay.fail_fetch = TransportError::malformed();
  auto failed = bob.fetch_contact(relay, alice_id);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), ClientError::DirectoryTransport);
}

TEST(OrvalinClient, ClaimUsername) {
  auto client = OrvalinClient::create();
  FakeTransport relay;
  // Two characters are too few. The client decides this itself, and the result is an outcome, not
  // an error; the call count of 0 shows that the relay was not asked.
  auto short_name = client.claim_username(relay, "ab");
  ASSERT_TRUE(short_name.ok());
  EXPECT_EQ(*short_name, UsernameClaimOutcome::Rejected);
  EXPECT_EQ(relay.claim_calls, 0);

  // The fake verifies the proof over the normalised name it receives.
  auto created = client.claim_username(relay, "  Alice_7 ");
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(*created, UsernameClaimOutcome::Created);
  EXPECT_EQ(relay.last_claim_name, "alice_7");

  // The relay's outcome is passed through unchanged; a taken name is still a successful call.
  relay.claim_answer = UsernameClaimOutcome::Taken;
  EXPECT_EQ(client.claim_username(relay, "alice_7").value(), UsernameClaimOutcome::Taken);

  // A transport failure, in contrast, is an error and carries no outcome.
  relay.fail_claim = TransportError::network("down");
  auto failed = client.claim_username(relay, "alice_7");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), ClientError::DirectoryTransport);
}

// Both sides must see the same 60 digits, so the result cannot depend on which client does the
// computing. Each one combines its own keys with the other's card.
TEST(OrvalinClient, SafetyNumber) {
  auto alice = OrvalinClient::create();
  auto bob = OrvalinClient::create();
  const ContactCard alice_card = alice.publish_card();
  const ContactCard bob_card = bob.publish_card();
  auto from_alice = alice.safety_number(bob_card);
  auto from_bob = bob.safety_number(alice_card);
  // Both must hold a value before they are dereferenced below.
  ASSERT_TRUE(from_alice && from_bob);
  EXPECT_EQ(from_alice->digits.size(), 60U);
  EXPECT_EQ(*from_alice, *from_bob);

  ContactCard broken = bob_card;
  // y = p is not a canonical field element, so no point decodes from it.
  broken.bundle.identity_ed25519.fill(0xff);
  // The bytes are little-endian: 0xed is the lowest and 0x7f the highest, with 0xff between, which
  // makes 2^255 - 19. With 0x7f on top the sign bit stays clear.
  broken.bundle.identity_ed25519[0] = 0xed;
  broken.bundle.identity_ed25519[31] = 0x7f;
  // A key that is no point gives no number at all, not a number over bad bytes, so callers must
  // handle the empty result.
  EXPECT_FALSE(alice.safety_number(broken).has_value());
}

TEST(OrvalinClient, PollAuthSignsTheOwnRoute) {
  auto client = OrvalinClient::create();
  // The time is signed as a signed number, so -1 and 0 must work as well as a present-day value.
  for (std::int64_t ts : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{1'765'000'000}}) {
    SCOPED_TRACE(ts);
    const PollAuth auth = client.sign_poll_auth(ts);
    EXPECT_EQ(auth.timestamp, ts);
    EXPECT_EQ(auth.identity_pub, client.identity_public_key().to_bytes());
    // The message is rebuilt here from its parts, so the test checks what was signed and not just
    // that some signature came back.
    const auto message = keys::relay_route_message(client.account_id(), 1, ts);
    EXPECT_TRUE(client.identity_public_key().verify(message, auth.route_pop).ok());
    // Moving the time by one must break the proof; otherwise an old proof could be sent with a
    // newer timestamp.
    const auto other = keys::relay_route_message(client.account_id(), 1, ts + 1);
    EXPECT_FALSE(client.identity_public_key().verify(other, auth.route_pop).ok());
  }
}

}  // namespace
}  // namespace orvalin::client
