// The sealed blob and the client pickle.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fake_transport.hpp"
#include "orvalin/client/client.hpp"
#include "orvalin/client/pickle.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/json/json.hpp"

namespace orvalin::client {
namespace {

namespace json = platform::json;
using testing::FakeTransport;
using testing::ShiftedClock;

// Checks sealed blobs and client pickles: what opens, what is refused, and whether a restored
// client goes on with its conversations. Most pickle tests save a real client, turn the pickle
// into JSON with open_json, change it, seal it with reseal and hand it to
// OrvalinClient::from_encrypted_pickle. Clients that talk to each other share one FakeTransport,
// where a card must be published before another client can fetch it. The last test also reads
// pickles from tests/vectors, a path relative to the working directory, which write_vectors fills
// in part when its environment variable is set.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}
std::string text_of(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

// Thirty-two different bytes, 0x42 up to 0x61, computed at compile time. It seals the outer blob
// and also the pickles inside it.
constexpr std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i)
    k[i] = static_cast<std::uint8_t>(0x42 + i);
  return k;
}();
// Differs from kKey in every byte, since 0x07 lies outside the range 0x42 to 0x61.
constexpr std::array<std::uint8_t, 32> kOtherKey = [] {
  std::array<std::uint8_t, 32> k{};
  k.fill(0x07);
  return k;
}();

TEST(SealedBlob, Lengths) {
  // With no plaintext the blob is nothing but what sealing adds, so its size must be exactly
  // kMinBlobSize, and opening it must give an empty result rather than an error.
  auto empty = seal_blob(kKey, {});
  ASSERT_EQ(empty.size(), kMinBlobSize);
  auto opened = open_blob(kKey, empty);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->empty());
  // One byte under the minimum cannot hold even an empty message, and has to come back as an error
  // before any part of it is read as a full blob.
  auto short_blob = open_blob(kKey, std::span(empty).first(kMinBlobSize - 1));
  ASSERT_FALSE(short_blob.ok());
  EXPECT_EQ(short_blob.error(), ClientError::PickleInvalid);
}

TEST(SealedBlob, FreshNonces) {
  const auto plaintext = bytes_of("the same text");
  const auto a = pickle_seal(kKey, plaintext);
  const auto b = pickle_seal(kKey, plaintext);
  // The key and the text are the same in both calls, so the outputs can differ only through what
  // sealing draws anew each time. Both must still open to the same text.
  EXPECT_NE(a, b);
  EXPECT_EQ(text_of(pickle_open(kKey, a).value()), "the same text");
  EXPECT_EQ(text_of(pickle_open(kKey, b).value()), "the same text");
}

TEST(SealedBlob, HostileInputs) {
  const auto blob = seal_blob(kKey, bytes_of("secret state"));
  // Flips the lowest and the highest bit of each byte in turn, so no position in the blob, whether
  // added by sealing or holding the text, may be ignored when opening.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    for (std::uint8_t bit : {0x01, 0x80}) {
      auto damaged = blob;
      damaged[i] ^= bit;
      ASSERT_FALSE(open_blob(kKey, damaged).ok()) << "byte " << i;
    }
  }
  // Three wrong lengths: one byte appended, the last byte cut off, and no bytes at all.
  auto extra = blob;
  extra.push_back(0);
  const std::vector<std::uint8_t> shorter(blob.begin(), blob.end() - 1);
  const std::vector<std::uint8_t> nothing;
  for (std::span<const std::uint8_t> input :
       {std::span<const std::uint8_t>(extra), std::span<const std::uint8_t>(shorter),
        std::span<const std::uint8_t>(nothing)})
    EXPECT_EQ(open_blob(kKey, input).error(), ClientError::PickleInvalid);
  // A wrong key gives the same error as damage, so a caller cannot tell the two apart from the
  // error.
  EXPECT_EQ(open_blob(kOtherKey, blob).error(), ClientError::PickleInvalid);
}

// The pickle's JSON, opened for inspection or for editing.
json::Value open_json(std::span<const std::uint8_t> pickle, BlobKey key = kKey) {
  // The opened bytes are held in a local because the string view passed to the parser points into
  // them. Both value() calls expect success, so this helper is meant for pickles the test knows to
  // be good.
  auto plain = open_blob(key, pickle).value();
  return json::parse(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()))
      .value();
}
// The reverse of open_json, except that the text is sealed as it stands and is not parsed, which
// lets a test seal broken JSON as well.
std::vector<std::uint8_t> reseal(const std::string& text, BlobKey key = kKey) {
  return seal_blob(key, bytes_of(text));
}

// The pickle's JSON with its sessions as earlier versions wrote them: each its own sealed
// pickle, as a byte string.
json::Value with_sealed_sessions(json::Value v) {
  // Entries in the three lists are pairs of peer id and session, and only the second element is
  // rewritten. The argument is a copy, so the caller's JSON keeps its text form.
  for (const char* list : {"sessions", "previous_sessions", "older_sessions"})
    for (auto& entry : v[list]) {
      // The session is rebuilt from its JSON text and then pickled as a whole. kKey is needed for
      // both steps, so this works only on pickles made under kKey.
      auto session = session::pq_ratchet::HybridRatchetSession::from_pickle_text(
          bytes_of(json::dump(entry[1])), kKey);
      EXPECT_TRUE(session.ok());
      entry[1] = platform::crypto::to_base64(session->to_encrypted_pickle(kKey));
    }
  return v;
}

// The pickle as earlier versions wrote it: every byte string an array of numbers. The
// account's own pickle is base64 text in both.
json::Value with_byte_arrays(const json::Value& v, bool inside_account = false) {
  // A string of 32 stored bytes becomes an array of 32 numbers, so a row can shorten it with
  // erase(31). Run this after with_sealed_sessions: each session is then a single byte string and
  // turns into one flat array, which the damage rows index directly.
  if (v.is_string() && !inside_account) return json::from_bytes(*json::to_stored_bytes(v));
  json::Value out = v;
  if (v.is_object()) {
    // The flag is worked out afresh for each member, so it spares the string stored under
    // account_pickle and nothing else. Numbers, booleans and nulls pass through unchanged.
    for (auto it = out.begin(); it != out.end(); ++it)
      it.value() = with_byte_arrays(it.value(), it.key() == "account_pickle");
  } else if (v.is_array()) {
    for (auto& e : out)
      e = with_byte_arrays(e);
  }
  return out;
}

TEST(ClientPickle, EmptyFacade) {
  auto client = OrvalinClient::create();
  const auto pickle = client.to_encrypted_pickle(kKey);
  const json::Value v = open_json(pickle);
  // The names are compared by position, so this also fixes the order in which the members are
  // written.
  const char* expected_keys[] = {
      "identity",       "device",     "inbound_pq_seed", "account_pickle",    "sessions",
      "peer_device",    "retired_pq", "peer_olm",        "previous_sessions", "kept_cards",
      "older_sessions", "uploaded",   "taking_over",     "replaced"};
  std::size_t i = 0;
  for (auto it = v.begin(); it != v.end(); ++it, ++i) {
    // Stops the test on a surplus member before the next line would index past the end of the
    // expected names.
    ASSERT_LT(i, std::size(expected_keys));
    EXPECT_EQ(it.key(), expected_keys[i]);
  }
  // No card has been published, so there is no seed to keep. The restored client must agree, which
  // has_retained_key checks at the end.
  EXPECT_TRUE(v["inbound_pq_seed"].is_null());
  EXPECT_EQ(v["sessions"], json::Value::array());
  EXPECT_EQ(v["peer_device"], json::Value::array());
  EXPECT_EQ(json::to_stored_bytes(v["identity"])->size(), 32U);
  EXPECT_TRUE(v["identity"].is_string());

  auto back = OrvalinClient::from_encrypted_pickle(pickle, kKey);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->account_id(), client.account_id());
  EXPECT_EQ(back->device_public_key(), client.device_public_key());
  EXPECT_FALSE(back->has_retained_key());
}

TEST(ClientPickle, RestoredClientsContinue) {
  FakeTransport relay;
  auto alice = OrvalinClient::create();
  auto bob = OrvalinClient::create();
  ASSERT_TRUE(alice.publish_to_directory(relay).ok());
  ASSERT_TRUE(bob.publish_to_directory(relay).ok());
  auto card = alice.fetch_contact(relay, alice.account_id()).value();
  auto first = bob.initiate(card, bytes_of("hi"));
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(alice.receive(relay, first->sealed).ok());
  // Publishing again after the first message gives Alice a card that nobody has answered, so her
  // pickle holds a retained key for the checks below.
  ASSERT_TRUE(alice.publish_to_directory(relay).ok());

  // From here on the test talks through the restored copies. The originals serve only as the
  // reference for ids and keys.
  auto alice2 = OrvalinClient::from_encrypted_pickle(alice.to_encrypted_pickle(kKey), kKey);
  auto bob2 = OrvalinClient::from_encrypted_pickle(bob.to_encrypted_pickle(kKey), kKey);
  ASSERT_TRUE(alice2.ok() && bob2.ok());
  EXPECT_EQ(alice2->account_id(), alice.account_id());
  EXPECT_EQ(alice2->identity_public_key(), alice.identity_public_key());
  EXPECT_EQ(alice2->device_public_key(), alice.device_public_key());
  ASSERT_TRUE(alice2->has_retained_key());
  EXPECT_EQ(alice2->inbound_pq()->to_secret_bytes(), alice.inbound_pq()->to_secret_bytes());
  EXPECT_EQ(alice2->peer_device(bob.account_id()), bob.device_public_key());

  // The first round continues from the state read out of the pickles, and the second from state
  // the restored clients have built themselves, with a message each way in both.
  for (int i = 0; i < 2; ++i) {
    auto to_bob = alice2->send(bob.account_id(), bytes_of("from restored alice"));
    ASSERT_TRUE(to_bob.ok());
    auto got = bob2->receive(relay, *to_bob);
    ASSERT_TRUE(got.ok()) << display_text(got.error());
    EXPECT_EQ(text_of(got->plaintext), "from restored alice");
    auto to_alice = bob2->send(alice.account_id(), bytes_of("from restored bob"));
    ASSERT_TRUE(to_alice.ok());
    auto back = alice2->receive(relay, *to_alice);
    ASSERT_TRUE(back.ok()) << display_text(back.error());
  }
}

// Bob with a session to Alice, started from her published card.
struct BobToAlice {
  // Only Alice publishes, and Bob's first message is not delivered. Bob therefore has a session
  // and no card, while Alice has a card and no session.
  FakeTransport relay;
  OrvalinClient alice = OrvalinClient::create();
  OrvalinClient bob = OrvalinClient::create();
  BobToAlice() {
    // EXPECT is used because ASSERT returns from the enclosing function with a value-less return,
    // which GoogleTest does not support in a constructor.
    EXPECT_TRUE(alice.publish_to_directory(relay).ok());
    EXPECT_TRUE(
        bob.initiate(alice.fetch_contact(relay, alice.account_id()).value(), bytes_of("x")).ok());
  }
};

// A save seals again only the sessions that changed since the last one.
TEST(ClientPickle, SessionsAreSealedAgainOnlyWhenTheyChange) {
  BobToAlice pair;
  auto& [relay, alice, bob] = pair;
  const json::Value first = open_json(bob.to_encrypted_pickle(kKey));
  const json::Value second = open_json(bob.to_encrypted_pickle(kKey));
  ASSERT_EQ(first["sessions"].size(), 1u);
  // open_json removes the outer seal, which differs on every save, so what is compared is the
  // session text alone. Equality shows that the second save reused the text of the first.
  EXPECT_EQ(first["sessions"], second["sessions"]);
  // Sending moves the session's state on, so the next save has to write that session anew. Reusing
  // the old text here would restore Bob to a state before this message.
  ASSERT_TRUE(bob.send(alice.account_id(), bytes_of("y")).ok());
  const auto pickle = bob.to_encrypted_pickle(kKey);
  EXPECT_NE(open_json(pickle)["sessions"], first["sessions"]);
  auto restored = OrvalinClient::from_encrypted_pickle(pickle, kKey);
  ASSERT_TRUE(restored.ok());
  EXPECT_TRUE(restored->has_session(alice.account_id()));
}

TEST(ClientPickle, ReaderForms) {
  BobToAlice pair;
  auto& [relay, alice, bob] = pair;
  const json::Value current = open_json(bob.to_encrypted_pickle(kKey));
  const std::string written = json::dump(current);
  // The edits below are made to the earlier form, which every version keeps reading.
  const json::Value v = with_byte_arrays(with_sealed_sessions(current));
  // Bob has published nothing, so his pickle has neither a kept card nor a seed. Rows that need
  // one take it from Alice's pickle, already in the byte array form.
  const json::Value alice_v =
      with_byte_arrays(with_sealed_sessions(open_json(alice.to_encrypted_pickle(kKey))));
  // A session's text form, edited.
  const auto session_edited = [&](auto edit) {
    // Works on the current form, where a session is an object whose members can be erased or
    // replaced. In the earlier form it is just an array of bytes.
    json::Value copy = current;
    edit(copy["sessions"][0][1]);
    return json::dump(copy);
  };

  const auto edited = [&](auto edit) {
    // Each row edits its own copy, so no edit carries over into the next row.
    json::Value copy = v;
    edit(copy);
    return json::dump(copy);
  };
  // Inserts the members from last to first. JSON objects here keep the order of insertion, so the
  // dumped text holds the same members in reverse.
  json::Value reversed = json::Value::object();
  for (auto it = v.end(); it != v.begin();) {
    --it;
    reversed[it.key()] = it.value();
  }
  // A form without names, in which position alone tells what each value is. All six are needed:
  // the row with five, lacking peer_device, must be refused.
  const std::string array_form =
      json::dump(json::Value::array({v["identity"], v["device"], v["inbound_pq_seed"],
                                     v["account_pickle"], v["sessions"], v["peer_device"]}));
  const std::string text = json::dump(v);
  // Each row pairs a JSON text with whether it must load. The repeated key row cuts the opening
  // brace off the full text and puts a second identity in front, giving valid JSON syntax with the
  // same name twice.
  const struct {
    const char* name;
    std::string text;
    bool restores;
  } rows[] = {
      {"as written", written, true},
      {"as earlier versions wrote it", text, true},
      {"white space around", "\n " + text + " \t", true},
      {"another order", json::dump(reversed), true},
      {"an unknown key", edited([](json::Value& j) {
         // A member the reader does not know is passed over, not refused, so a pickle that carries
         // additional members still loads.
         j["later"] = {1, 2};
       }),
       true},
      {"array of six", array_form, true},
      {"no seed", edited([](json::Value& j) { j.erase("inbound_pq_seed"); }), true},
      {"no new fields", edited([](json::Value& j) {
         // These eight are all the members beyond the six of the array form. Absence of any of
         // them must not stop the pickle from loading.
         j.erase("retired_pq");
         j.erase("peer_olm");
         j.erase("previous_sessions");
         j.erase("kept_cards");
         j.erase("older_sessions");
         j.erase("uploaded");
         j.erase("taking_over");
         j.erase("replaced");
       }),
       true},
      {"a card of five fields", edited([&](json::Value& j) {
         // A card has six fields, numbered 0 to 5, so erasing number 5 leaves five. The whole
         // pickle is then refused rather than loaded without the card.
         j["kept_cards"] = alice_v["kept_cards"];
         j["kept_cards"][0].erase(5);
       }),
       false},
      {"a card's digest of 15", edited([&](json::Value& j) {
         // Field 5 is a list of digests. It is replaced with a list of one digest holding the
         // bytes 0 to 14, whose length must be refused.
         j["kept_cards"] = alice_v["kept_cards"];
         j["kept_cards"][0][5] = json::Value::array({json::Value::array()});
         for (int k = 0; k < 15; ++k)
           j["kept_cards"][0][5][0].push_back(k);
       }),
       false},
      {"a replaced session", edited([](json::Value& j) { j["previous_sessions"] = j["sessions"]; }),
       true},
      {"seed of 63", edited([&](json::Value& j) {
         // Bob's own seed is null, hence the loan from Alice. Removing index 63 leaves 63 bytes,
         // and a seed that is present but of the wrong length is an error, unlike one that is
         // missing.
         j["inbound_pq_seed"] = alice_v["inbound_pq_seed"];
         j["inbound_pq_seed"].erase(63);
       }),
       false},
      {"identity of 31", edited([](json::Value& j) { j["identity"].erase(31); }), false},
      {"device of 33", edited([](json::Value& j) { j["device"].push_back(1); }), false},
      {"peer id of 31", edited([](json::Value& j) { j["peer_device"][0][0].erase(0); }), false},
      {"session entry of one", edited([](json::Value& j) { j["sessions"][0].erase(1); }), false},
      {"damaged session pickle", edited([](json::Value& j) { j["sessions"][0][1][10] = 0; }),
       false},
      {"session text without its ratchet",
       session_edited([](json::Value& s) { s.erase("ratchet"); }), false},
      {"session text without its Olm session",
       session_edited([](json::Value& s) { s.erase("olm"); }), false},
      {"session text with a ratchet that is not an object",
       session_edited([](json::Value& s) { s["ratchet"] = "x"; }), false},
      {"session text with a later member", session_edited([](json::Value& s) { s["later"] = 1; }),
       true},
      {"older replaced sessions",
       edited([](json::Value& j) { j["older_sessions"] = j["sessions"]; }), true},
      {"damaged older session", edited([](json::Value& j) {
         // Replaced sessions are held to the same standard as current ones: if one cannot be read,
         // the whole pickle fails and the session is not silently dropped.
         j["older_sessions"] = j["sessions"];
         j["older_sessions"][0][1][10] = 0;
       }),
       false},
      {"damaged replaced session", edited([](json::Value& j) {
         j["previous_sessions"] = j["sessions"];
         j["previous_sessions"][0][1][10] = 0;
       }),
       false},
      {"no sessions", edited([](json::Value& j) { j.erase("sessions"); }), false},
      {"account pickle not a string", edited([](json::Value& j) { j["account_pickle"] = 5; }),
       false},
      {"account pickle damaged", edited([](json::Value& j) { j["account_pickle"] = "AAAA"; }),
       false},
      {"repeated key", "{\"identity\":" + json::dump(v["identity"]) + "," + text.substr(1), false},
      {"trailing content", text + "{}", false},
      {"array of five",
       json::dump(json::Value::array(
           {v["identity"], v["device"], v["inbound_pq_seed"], v["account_pickle"], v["sessions"]})),
       false},
      {"not json", "pickle", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The outer blob is always sealed correctly here, so a refusal comes from the JSON inside and
    // not from the seal.
    auto restored = OrvalinClient::from_encrypted_pickle(reseal(row.text), kKey);
    EXPECT_EQ(restored.ok(), row.restores);
    if (restored.ok()) {
      EXPECT_EQ(restored->account_id(), bob.account_id());
      // Loading is not enough: the session with Alice must also have come through in whichever
      // form the row used.
      EXPECT_TRUE(restored->has_session(alice.account_id()));
    } else {
      // Every refused row reports the same error, wherever in the JSON the trouble lies.
      EXPECT_EQ(restored.error(), ClientError::PickleInvalid);
    }
  }
}

TEST(ClientPickle, InnerPicklesUnderAnotherKey) {
  auto client = OrvalinClient::create();
  client.publish_card();
  auto plain = open_blob(kKey, client.to_encrypted_pickle(kKey)).value();
  // The outer seal now opens under kOtherKey while the account pickle inside is still sealed under
  // kKey. The failure therefore comes from the inner pickle, which shows that the restore uses one
  // key for both layers.
  const auto resealed = seal_blob(kOtherKey, plain);
  auto restored = OrvalinClient::from_encrypted_pickle(resealed, kOtherKey);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error(), ClientError::PickleInvalid);
  // The plain case for comparison: here the outer blob itself does not open, and the error is the
  // same.
  EXPECT_EQ(
      OrvalinClient::from_encrypted_pickle(client.to_encrypted_pickle(kKey), kOtherKey).error(),
      ClientError::PickleInvalid);
}

// A replaced card's keys serve for their whole lifetime and not beyond, read from the kept
// cards or, in a pickle without them, from the replaced keys of the earlier form.
TEST(ClientPickle, ReplacedKeysExpire) {
  FakeTransport relay;
  auto alice = OrvalinClient::create();
  const ContactCard first = alice.publish_card();
  // Replaces the first card. The pickle then lists both cards as kept and one key as retired, and
  // the senders below all answer the replaced one.
  alice.publish_card();
  json::Value v = open_json(alice.to_encrypted_pickle(kKey));
  ASSERT_EQ(v["kept_cards"].size(), 2U);
  ASSERT_EQ(v["retired_pq"].size(), 1U);
  // Without kept_cards the reader must fall back on retired_pq. Element 1 of its entry is a time
  // in seconds, so subtracting the lifetime makes the key look as if it was replaced that long
  // ago.
  json::Value legacy = v;
  legacy.erase("kept_cards");
  json::Value legacy_old = legacy;
  legacy_old["retired_pq"][0][1] =
      legacy_old["retired_pq"][0][1].get<std::int64_t>() - kKeptCardLifetimeS;

  // The column "later" is how many seconds the clock moves ahead before the message is received.
  // The limit itself counts as expired: exactly one lifetime on must fail, while 60 seconds short
  // of it must open, a margin that also covers the time the test takes.
  const struct {
    const char* name;
    json::Value pickle;
    std::int64_t later;
    bool opens;
  } rows[] = {
      {"kept, just replaced", v, 0, true},
      {"kept, almost a lifetime on", v, kKeptCardLifetimeS - 60, true},
      {"kept, a lifetime on", v, kKeptCardLifetimeS, false},
      {"earlier form, just replaced", legacy, 0, true},
      {"earlier form, a lifetime ago", legacy_old, 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto restored = OrvalinClient::from_encrypted_pickle(reseal(json::dump(row.pickle)), kKey);
    ASSERT_TRUE(restored.ok());
    // A new account in each row, so the message is a first message every time and depends on the
    // key of the old card.
    auto sender = OrvalinClient::create();
    ASSERT_TRUE(sender.publish_to_directory(relay).ok());
    auto from = sender.initiate(first, bytes_of("hello"));
    ASSERT_TRUE(from.ok());
    // Declared only after the restore and the sender's work, so those run at the real time. It
    // stays in scope for the receive and for the save at the end of the row, and a kept card that
    // was still good on loading can expire in between.
    ShiftedClock clock(row.later);
    auto got = restored->receive(relay, from->sealed);
    EXPECT_EQ(got.ok(), row.opens);
    if (!got.ok()) {
      EXPECT_EQ(got.error(), ClientError::from_session(session::SessionError::PqRatchetFailed));
    }
    // The newest card stays whatever its age; an expired one is gone from the pickle.
    EXPECT_EQ(open_json(restored->to_encrypted_pickle(kKey))["kept_cards"].size(),
              row.opens ? 2U : 1U);
  }
}

// A pickle of the earlier form: its newest key now serves more than one first message, and
// the pickle written after it carries the kept cards.
TEST(ClientPickle, EarlierFormGainsKeptCards) {
  FakeTransport relay;
  auto alice = OrvalinClient::create();
  ASSERT_TRUE(alice.publish_to_directory(relay).ok());
  const ContactCard card = alice.fetch_contact(relay, alice.account_id()).value();
  json::Value v = open_json(alice.to_encrypted_pickle(kKey));
  // The seed stays in the pickle, so the newest key can still be restored from it even though its
  // card entry is gone.
  v.erase("kept_cards");
  auto restored = OrvalinClient::from_encrypted_pickle(reseal(json::dump(v)), kKey);
  ASSERT_TRUE(restored.ok());
  ASSERT_TRUE(restored->has_retained_key());
  // Two separate accounts answer the same card. The second message opens only if the key outlives
  // its first use.
  for (const char* text : {"one", "two"}) {
    auto sender = OrvalinClient::create();
    ASSERT_TRUE(sender.publish_to_directory(relay).ok());
    auto from = sender.initiate(card, bytes_of(text));
    ASSERT_TRUE(from.ok());
    auto got = restored->receive(relay, from->sealed);
    ASSERT_TRUE(got.ok()) << display_text(got.error());
    EXPECT_EQ(text_of(got->plaintext), text);
  }
  // After use the key no longer counts as retained, although it goes on serving through its kept
  // card. The null seed checked below is the same fact as seen in the pickle.
  EXPECT_FALSE(restored->has_retained_key());
  const json::Value after = open_json(restored->to_encrypted_pickle(kKey));
  ASSERT_EQ(after["kept_cards"].size(), 1U);
  EXPECT_TRUE(after["kept_cards"][0][1].is_null());
  // Field 5 has grown to two entries after the two first messages.
  EXPECT_EQ(after["kept_cards"][0][5].size(), 2U);
  EXPECT_TRUE(after["inbound_pq_seed"].is_null());
}

// A first message from an older card, one sent again from the directory's card and one
// from the peer crossing them: every message on any of the three sessions opens, also after
// a restore, and both sides then send on one session (each opens the other's messages with
// its current session alone). Both orders of who starts twice, since which side follows is
// decided by the account ids.
TEST(ReplacedSessions, ThreeAtOnceAllOpenAndConverge) {
  const auto without_replaced = [](const OrvalinClient& c) {
    // Leaves a client with just its current session for each peer. A message sent on one of the
    // others can then no longer open, which is what makes the last loop a proof that both sides
    // use one session.
    json::Value v = open_json(c.to_encrypted_pickle(kKey));
    v.erase("previous_sessions");
    v.erase("older_sessions");
    return OrvalinClient::from_encrypted_pickle(reseal(json::dump(v)), kKey).value();
  };
  const auto restored = [](const OrvalinClient& c) {
    return OrvalinClient::from_encrypted_pickle(c.to_encrypted_pickle(kKey), kKey).value();
  };
  for (const bool first_starts_twice : {true, false}) {
    SCOPED_TRACE(first_starts_twice ? "the first starts twice" : "the second starts twice");
    FakeTransport relay;
    auto one = OrvalinClient::create();
    auto two = OrvalinClient::create();
    // The roles are references, so the rest of the body reads the same whichever client starts
    // twice.
    OrvalinClient& twice = first_starts_twice ? one : two;
    OrvalinClient& other = first_starts_twice ? two : one;
    ASSERT_TRUE(twice.publish_to_directory(relay).ok());
    ASSERT_TRUE(other.publish_to_directory(relay).ok());
    // Must be fetched before the next publish, after which the directory would hand out the newer
    // card and both first messages would answer the same one.
    const ContactCard older = twice.fetch_contact(relay, other.account_id()).value();
    ASSERT_TRUE(other.publish_to_directory(relay).ok());
    const ContactCard newer = twice.fetch_contact(relay, other.account_id()).value();
    auto s1 = twice.initiate(older, bytes_of("a1")).value();
    auto s2 = twice.initiate(newer, bytes_of("a2")).value();
    // Started before any first message has been delivered, so this side does not know of the other
    // two sessions and all three cross.
    auto s3 =
        other.initiate(twice.fetch_contact(relay, twice.account_id()).value(), bytes_of("b1"));
    ASSERT_TRUE(s3.ok());
    for (const auto* sealed : {&s1.sealed, &s2.sealed})
      ASSERT_TRUE(other.receive(relay, *sealed).ok());
    ASSERT_TRUE(twice.receive(relay, s3->sealed).ok());
    // The replaced sessions survive a restore.
    OrvalinClient a = restored(twice);
    OrvalinClient b = restored(other);
    // Replies cross: each side's on its current session, then each side's again.
    for (int round = 0; round < 2; ++round) {
      // Both messages are sealed before either is delivered. If one were received first, it could
      // change the session the other side answers on, and the replies would no longer cross.
      auto from_a = a.send(b.account_id(), bytes_of("from a"));
      auto from_b = b.send(a.account_id(), bytes_of("from b"));
      ASSERT_TRUE(from_a.ok() && from_b.ok());
      auto at_b = b.receive(relay, *from_a);
      auto at_a = a.receive(relay, *from_b);
      ASSERT_TRUE(at_b.ok()) << display_text(at_b.error());
      ASSERT_TRUE(at_a.ok()) << display_text(at_a.error());
    }
    // One message of the side that leads settles it.
    const bool a_leads = a.account_id() < b.account_id();
    // The side with the lower account id leads. Both sides can work this out from the ids alone,
    // with no message to agree on it.
    OrvalinClient& leader = a_leads ? a : b;
    OrvalinClient& follower = a_leads ? b : a;
    // This has to come before the replaced sessions are removed. Until the follower has received
    // the leader's message, its current session may be a different one.
    ASSERT_TRUE(
        follower.receive(relay, leader.send(follower.account_id(), bytes_of("x")).value()).ok());
    OrvalinClient lone_leader = without_replaced(leader);
    OrvalinClient lone_follower = without_replaced(follower);
    // The second round starts from state already moved by both sides, so the shared session is
    // shown to keep working in both directions.
    for (int i = 0; i < 2; ++i) {
      auto to_follower = lone_leader.send(lone_follower.account_id(), bytes_of("one session"));
      auto got = lone_follower.receive(relay, *to_follower);
      ASSERT_TRUE(got.ok()) << display_text(got.error());
      auto to_leader = lone_follower.send(lone_leader.account_id(), bytes_of("both ways"));
      auto back = lone_leader.receive(relay, *to_leader);
      ASSERT_TRUE(back.ok()) << display_text(back.error());
      EXPECT_EQ(text_of(back->plaintext), "both ways");
    }
  }
}

// Two copies of one account: the one whose card the directory no longer holds, put there
// by the other, learns that it was replaced, and keeps knowing it after a restore. A copy
// restored from a backup is not misled by what the directory held before its own card.
TEST(AccountCopies, TheCopyWhoseCardWasReplacedKnows) {
  const auto copy_of = [](const OrvalinClient& c) {
    return OrvalinClient::from_encrypted_pickle(c.to_encrypted_pickle(kKey), kKey).value();
  };
  FakeTransport relay;
  auto first = OrvalinClient::create();
  EXPECT_FALSE(first.replaced_elsewhere(relay).value());  // no card of its own yet
  ASSERT_TRUE(first.publish_to_directory(relay).ok());
  // Stands for the backup: it is taken while the directory holds the first card, and the next
  // publish makes that knowledge out of date.
  auto restored = copy_of(first);
  ASSERT_TRUE(first.publish_to_directory(relay).ok());
  EXPECT_FALSE(first.replaced_elsewhere(relay).value());
  restored.take_over();
  // The directory holds a card of the first copy that the backup never saw.
  EXPECT_FALSE(restored.replaced_elsewhere(relay).value());
  // The state of taking over is part of the pickle, so saving and restoring before the new card is
  // out gives the same answer.
  EXPECT_FALSE(copy_of(restored).replaced_elsewhere(relay).value());
  ASSERT_TRUE(restored.publish_to_directory(relay).ok());
  // Publishing its own card completes the takeover. From then on a card that is not its own in the
  // directory counts as a replacement again.
  EXPECT_FALSE(restored.taking_over());
  EXPECT_FALSE(restored.replaced_elsewhere(relay).value());
  EXPECT_TRUE(first.replaced_elsewhere(relay).value());
  // Asks without the relay, so the result of the check just above was remembered. The next line
  // shows that it is also saved.
  EXPECT_TRUE(first.replaced());
  EXPECT_TRUE(copy_of(first).replaced());
  // A copy of a copied folder that put its own card out replaces the other as well.
  auto folder = copy_of(restored);
  // This copy never calls take_over. Putting out its own card is enough to replace the copy it was
  // made from.
  ASSERT_TRUE(folder.publish_to_directory(relay).ok());
  EXPECT_TRUE(restored.replaced_elsewhere(relay).value());
  EXPECT_FALSE(folder.replaced_elsewhere(relay).value());
  // Restoring a backup brings the account back to a replaced copy.
  first.take_over();
  EXPECT_FALSE(first.replaced());
}

// A pickle of a form that cannot tell its own cards judges nothing.
TEST(AccountCopies, AnEarlyPickleJudgesNothing) {
  FakeTransport relay;
  auto client = OrvalinClient::create();
  ASSERT_TRUE(client.publish_to_directory(relay).ok());
  json::Value v = open_json(client.to_encrypted_pickle(kKey));
  // Without these two members the pickle has no record of which cards this copy published, so a
  // card it does not recognise could just as well be its own.
  v.erase("kept_cards");
  v.erase("uploaded");
  auto early = OrvalinClient::from_encrypted_pickle(reseal(json::dump(v)), kKey).value();
  auto other = OrvalinClient::from_encrypted_pickle(client.to_encrypted_pickle(kKey), kKey).value();
  other.take_over();
  ASSERT_TRUE(other.publish_to_directory(relay).ok());
  EXPECT_FALSE(early.replaced_elsewhere(relay).value());
  // The same account with its full record does notice, which shows that the card had really been
  // replaced when the early copy answered no.
  EXPECT_TRUE(client.replaced_elsewhere(relay).value());
}

// Pickles written by earlier builds must keep loading. Set ORVALIN_WRITE_CLIENT_VECTORS to
// rewrite them (only after a deliberate change of the format).
const std::filesystem::path kVectors = "tests/vectors";

// Makes new accounts on each run, so Alice's and Bob's files belong together and must be replaced
// as a pair: each holds its end of the same session. The v3 files are not written here. A failed
// ASSERT leaves only this function, and the calling test goes on with the files as they are.
void write_vectors() {
  FakeTransport relay;
  auto alice = OrvalinClient::create();
  auto bob = OrvalinClient::create();
  ASSERT_TRUE(alice.publish_to_directory(relay).ok());
  ASSERT_TRUE(bob.publish_to_directory(relay).ok());
  auto first = bob.initiate(alice.fetch_contact(relay, alice.account_id()).value(), bytes_of("hi"));
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(alice.receive(relay, first->sealed).ok());
  ASSERT_TRUE(alice.publish_to_directory(relay).ok());
  // Bob's pickle in the first format, without the fields added later.
  json::Value base = open_json(bob.to_encrypted_pickle(kKey));
  base.erase("retired_pq");
  base.erase("peer_olm");
  base.erase("previous_sessions");
  base.erase("kept_cards");
  std::filesystem::create_directories(kVectors);
  // Writes in binary mode, since translating line ends would alter a sealed blob and make it
  // unreadable.
  const auto put = [](const char* name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(kVectors / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  };
  put("client_pickle_v1_alice.bin", alice.to_encrypted_pickle(kKey));
  put("client_pickle_v0_bob.bin", reseal(json::dump(base)));
  // Two who started at once: each keeps the session the other's first message replaced,
  // in the form before further replaced sessions were kept.
  auto carol = OrvalinClient::create();
  auto dave = OrvalinClient::create();
  ASSERT_TRUE(carol.publish_to_directory(relay).ok());
  ASSERT_TRUE(dave.publish_to_directory(relay).ok());
  // Both sides start before either has received anything, so each first message meets a session
  // already begun in the other direction.
  auto from_carol =
      carol.initiate(carol.fetch_contact(relay, dave.account_id()).value(), bytes_of("carol"));
  auto from_dave =
      dave.initiate(dave.fetch_contact(relay, carol.account_id()).value(), bytes_of("dave"));
  ASSERT_TRUE(from_carol.ok() && from_dave.ok());
  // Only Carol's pickle is stored, so Dave need not receive hers. She ends with one current and
  // one replaced session, the counts checked on loading.
  ASSERT_TRUE(carol.receive(relay, from_dave->sealed).ok());
  json::Value crossed = open_json(carol.to_encrypted_pickle(kKey));
  crossed.erase("older_sessions");
  put("client_pickle_v2_carol.bin", reseal(json::dump(crossed)));
}

// A file that cannot be opened gives an empty vector and no error of its own. The checks on ok()
// and on the key's length are what bring it to light.
std::vector<std::uint8_t> read_vector(const char* name) {
  std::ifstream in(kVectors / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ClientPickle, CheckedInPicklesKeepLoading) {
  // Comes before the first read, so a run that rewrites the files also tests the new ones.
  if (std::getenv("ORVALIN_WRITE_CLIENT_VECTORS")) write_vectors();
  auto alice =
      OrvalinClient::from_encrypted_pickle(read_vector("client_pickle_v1_alice.bin"), kKey);
  auto bob = OrvalinClient::from_encrypted_pickle(read_vector("client_pickle_v0_bob.bin"), kKey);
  ASSERT_TRUE(alice.ok() && bob.ok());
  ASSERT_TRUE(alice->has_session(bob->account_id()));
  ASSERT_TRUE(bob->has_session(alice->account_id()));
  EXPECT_TRUE(alice->has_retained_key());
  FakeTransport relay;
  // The restored clients move on only in memory and nothing is written back, so every run starts
  // from the same stored state.
  auto to_alice = bob->send(alice->account_id(), bytes_of("after the restore"));
  ASSERT_TRUE(to_alice.ok());
  auto got = alice->receive(relay, *to_alice);
  ASSERT_TRUE(got.ok()) << display_text(got.error());
  EXPECT_EQ(text_of(got->plaintext), "after the restore");
  auto to_bob = alice->send(bob->account_id(), bytes_of("and back"));
  ASSERT_TRUE(to_bob.ok());
  EXPECT_TRUE(bob->receive(relay, *to_bob).ok());

  auto carol =
      OrvalinClient::from_encrypted_pickle(read_vector("client_pickle_v2_carol.bin"), kKey);
  ASSERT_TRUE(carol.ok());
  // The stored pickle has no older_sessions member, but the next save writes one as an empty list,
  // and the one replaced session keeps its place.
  const json::Value again = open_json(carol->to_encrypted_pickle(kKey));
  EXPECT_EQ(again["sessions"].size(), 1U);
  EXPECT_EQ(again["previous_sessions"].size(), 1U);
  EXPECT_EQ(again["older_sessions"], json::Value::array());

  // An account in two conversations, each session its own sealed pickle in base64, under
  // the key beside it.
  const std::vector<std::uint8_t> key_bytes = read_vector("client_pickle_v3_seeded.key");
  // The span below has a fixed length of 32 and does not check it, so a shorter file has to stop
  // the test here.
  ASSERT_EQ(key_bytes.size(), 32U);
  const std::span<const std::uint8_t, 32> key(key_bytes.data(), 32);
  auto seeded =
      OrvalinClient::from_encrypted_pickle(read_vector("client_pickle_v3_seeded.bin"), key);
  ASSERT_TRUE(seeded.ok());
  // Taken before the sends in the loop, to compare with later saves. Sessions read from base64 are
  // already written as objects in this first save.
  const json::Value first = open_json(seeded->to_encrypted_pickle(key), key);
  ASSERT_EQ(first["sessions"].size(), 2U);
  for (const auto& entry : first["sessions"]) {
    EXPECT_TRUE(entry[1].is_object());
    // The peers are known only from the file, so each id is read from its entry. Sending to each
    // shows that both sessions work, and moves both on from the state in the first save.
    const auto peer = json::to_stored_byte_array<32>(entry[0]);
    ASSERT_TRUE(peer);
    EXPECT_TRUE(seeded->send(*peer, bytes_of("after the restore")).ok());
  }
  // Made from a save after the sends, so the resaved client holds the advanced state of both
  // sessions.
  auto resaved = OrvalinClient::from_encrypted_pickle(seeded->to_encrypted_pickle(key), key);
  ASSERT_TRUE(resaved.ok());
  EXPECT_EQ(resaved->account_id(), seeded->account_id());
  const json::Value second = open_json(resaved->to_encrypted_pickle(key), key);
  // The sends must show in the saved sessions. The next check is the reverse: nothing has changed
  // since the restore, so both clients must write identical session text, which means the restored
  // one reuses the text it read.
  EXPECT_NE(second["sessions"], first["sessions"]);
  EXPECT_EQ(second["sessions"], open_json(seeded->to_encrypted_pickle(key), key)["sessions"]);
}

}  // namespace
}  // namespace orvalin::client
