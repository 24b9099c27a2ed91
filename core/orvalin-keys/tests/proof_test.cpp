#include "orvalin/keys/proof.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvalin/test_support/bytes.hpp"

namespace orvalin::keys {
namespace {

using platform::crypto::as_bytes;
using test_support::hex_array;

class ProofTest : public ::testing::Test {
 protected:
  // RFC 8032 section 7.1 TEST 1 secret.
  const IdentityKeyPair identity_ = IdentityKeyPair::from_secret_bytes(
      hex_array<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  const AccountId route_ = account_id_from_identity_key(identity_.public_key().to_bytes());
};

TEST_F(ProofTest, LabelledMessagesAreTheLabelThenTheBytes) {
  const auto claim = username_claim_message(as_bytes("alice"));
  EXPECT_EQ(claim.size(), 34u);
  EXPECT_EQ(std::string(claim.begin(), claim.end()), "orvalin-username-claim-pop-v1alice");

  const auto card = as_bytes("{\"card\":1}");
  const auto pairing = pairing_publish_message(card);
  EXPECT_EQ(std::string(pairing.begin(), pairing.end()),
            "orvalin-pairing-publish-pop-v1{\"card\":1}");
  EXPECT_EQ(pairing.size(), 30 + card.size());
  const auto directory = directory_publish_message(card);
  EXPECT_EQ(std::string(directory.begin(), directory.end()),
            "orvalin-directory-publish-pop-v1{\"card\":1}");
  EXPECT_EQ(directory.size(), 32 + card.size());
}

TEST_F(ProofTest, RelayRouteMessageLayout) {
  const std::int64_t ts = 0x0102030405060708;
  const auto msg = relay_route_message(route_, 1, ts);
  ASSERT_EQ(msg.size(), 67u);
  EXPECT_EQ(std::string(msg.begin(), msg.begin() + 26), "orvalin-relay-route-pop-v1");
  EXPECT_TRUE(std::equal(route_.begin(), route_.end(), msg.begin() + 26));
  EXPECT_EQ(msg[58], 1);
  const std::uint8_t le[] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_TRUE(std::equal(std::begin(le), std::end(le), msg.begin() + 59));

  // A timestamp before 1970 is written in two's complement.
  const auto negative = relay_route_message(route_, 7, -2);
  EXPECT_EQ(negative[58], 7);
  EXPECT_EQ(negative[59], 0xfe);
  for (std::size_t i = 60; i < 67; ++i)
    EXPECT_EQ(negative[i], 0xff);
}

TEST_F(ProofTest, SignaturesVerifyOverTheRebuiltMessages) {
  const auto pk = identity_.public_key();
  const auto name = as_bytes("alice");
  const auto data = as_bytes("card bytes");
  EXPECT_TRUE(pk.verify(username_claim_message(name), sign_username_claim(identity_, name)).ok());
  EXPECT_TRUE(pk.verify(pairing_publish_message(data), sign_pairing_publish(identity_, data)).ok());
  EXPECT_TRUE(
      pk.verify(directory_publish_message(data), sign_directory_publish(identity_, data)).ok());
  EXPECT_TRUE(pk.verify(relay_route_message(route_, 1, 1700000000),
                        sign_relay_route_pop(identity_, route_, 1, 1700000000))
                  .ok());
  EXPECT_EQ(sign_username_claim(identity_, name), sign_username_claim(identity_, name));
}

TEST_F(ProofTest, AProofDoesNotVerifyForAnotherPurposeOrValue) {
  const auto pk = identity_.public_key();
  const auto data = as_bytes("card bytes");
  const auto pairing_sig = sign_pairing_publish(identity_, data);
  const auto route_sig = sign_relay_route_pop(identity_, route_, 1, 1700000000);
  auto other_route = route_;
  other_route[0] ^= 1;

  struct Case {
    const char* name;
    std::vector<std::uint8_t> message;
    Signature signature;
  };
  const auto route_msg = [&](const AccountId& r, std::uint8_t code, std::int64_t ts) {
    const auto m = relay_route_message(r, code, ts);
    return std::vector<std::uint8_t>(m.begin(), m.end());
  };
  const Case cases[] = {
      {"pairing proof as a directory proof", directory_publish_message(data), pairing_sig},
      {"pairing proof over other bytes", pairing_publish_message(as_bytes("card bytez")),
       pairing_sig},
      {"route proof with another code", route_msg(route_, 2, 1700000000), route_sig},
      {"route proof at another time", route_msg(route_, 1, 1700000001), route_sig},
      {"route proof for another route", route_msg(other_route, 1, 1700000000), route_sig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = pk.verify(c.message, c.signature);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), KeyError::SignatureInvalid);
  }
}

}  // namespace
}  // namespace orvalin::keys
