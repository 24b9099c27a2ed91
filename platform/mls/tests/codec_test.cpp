#include "orvalin/platform/mls/codec.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/mls/messages.hpp"
#include "orvalin/test_support/bytes.hpp"

namespace orvalin::platform::mls {
namespace {

using test_support::hex;

// RFC 9420 section 2.1.2: the boundaries of the 1-, 2- and 4-byte forms.
TEST(VectorLength, EncodesAndDecodesAtEachBoundary) {
  const struct {
    std::size_t value;
    const char* encoding;
  } cases[] = {
      {0, "00"},       {63, "3f"},          {64, "4040"},
      {16383, "7fff"}, {16384, "80004000"}, {(std::size_t{1} << 30) - 1, "bfffffff"},
      {37, "25"},  // the RFC's example value 0x25
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    EXPECT_EQ(encode_length(c.value), hex(c.encoding));
    auto decoded = decode_length(hex(c.encoding));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, c.value);
  }
}

TEST(VectorLength, RefusesNonMinimalReservedAndShortHeaders) {
  const struct {
    const char* header;
    Error error;
  } cases[] = {
      {"4000", Error::NonMinimalLength},
      {"403f", Error::NonMinimalLength},
      {"80000000", Error::NonMinimalLength},
      {"80003fff", Error::NonMinimalLength},
      {"c0", Error::ReservedLengthPrefix},
      {"ffffffffffffffff", Error::ReservedLengthPrefix},
      {"", Error::Truncated},
      {"40", Error::Truncated},
      {"8000", Error::Truncated},
      {"800040", Error::Truncated},
      {"4040ff", Error::TrailingBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto decoded = decode_length(hex(c.header));
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error(), c.error);
  }
}

TEST(VectorLength, RefusesVectorLongerThanInput) {
  const Bytes input = hex("05010203");
  Reader r(input);
  EXPECT_TRUE(r.opaque().empty());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::Truncated);
  EXPECT_TRUE(r.done());
}

TEST(Reader, FirstErrorSticksAcrossSubReaders) {
  const Bytes input = hex("0301020304");
  Reader r(input);
  Reader sub = r.vector();
  EXPECT_EQ(sub.u16(), 0x0102);
  EXPECT_EQ(sub.u16(), 0);  // one byte left in the vector
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::Truncated);
  EXPECT_EQ(r.u8(), 0);  // the byte after the vector is not read once failed
}

template <class T>
Error decode_error(const char* bytes) {
  auto decoded = deserialize<T>(hex(bytes));
  return decoded.ok() ? Error::TrailingBytes : decoded.error();
}

TEST(Codec, RefusesBadSelectorsAndPresenceBytes) {
  const struct {
    const char* name;
    Error got;
    Error want;
  } cases[] = {
      // MLSMessage, version 1: wire formats 0 and 6 are not defined.
      {"wire format 6", decode_error<MlsMessage>("00010006"), Error::UnknownSelector},
      {"wire format 0", decode_error<MlsMessage>("00010000"), Error::UnknownSelector},
      // Commit without proposals whose optional<UpdatePath> presence byte is 2.
      {"optional", decode_error<Commit>("0002"), Error::BadOptional},
      // Commit with one ProposalOrRef of type 3.
      {"proposal or ref", decode_error<Commit>("010300"), Error::UnknownSelector},
      // Proposal type 8 has no body the RFC defines.
      {"proposal type", decode_error<Proposal>("000800"), Error::UnknownSelector},
      // Credential type 3 (neither basic nor x509).
      {"credential type", decode_error<Credential>("000300"), Error::UnknownSelector},
      // Sender type 5.
      {"sender type", decode_error<Sender>("05"), Error::UnknownSelector},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Codec, ElementStraddlingItsVectorIsRefused) {
  // Capabilities whose versions vector holds three bytes: one and a half uint16.
  auto decoded = deserialize<Capabilities>(hex("0300010100000000"));
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error(), Error::Truncated);
}

class MessagesVector : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::ifstream in("tests/vectors/messages.json");
    ASSERT_TRUE(in) << "run from platform/mls";
    const auto doc = nlohmann::json::parse(in);
    first_ = new nlohmann::json(doc.at(0));
  }
  static void TearDownTestSuite() { delete first_; }
  static Bytes field(const char* key) { return hex(first_->at(key).get<std::string>()); }
  static nlohmann::json* first_;
};
nlohmann::json* MessagesVector::first_ = nullptr;

// Every proper prefix of a real message is refused as truncated, never read past its end.
TEST_F(MessagesVector, EveryTruncationIsRefused) {
  for (const char* key : {"mls_welcome", "mls_group_info", "mls_key_package",
                          "public_message_commit", "private_message"}) {
    SCOPED_TRACE(key);
    const Bytes full = field(key);
    ASSERT_TRUE(deserialize<MlsMessage>(full).ok());
    for (std::size_t n = 0; n < full.size(); ++n) {
      auto decoded = deserialize<MlsMessage>(ByteView(full).first(n));
      ASSERT_FALSE(decoded.ok()) << n;
      EXPECT_EQ(decoded.error(), Error::Truncated) << n;
    }
  }
}

TEST_F(MessagesVector, TrailingBytesRefusedWholeButIgnoredAsPrefix) {
  Bytes bytes = field("mls_key_package");
  const std::size_t size = bytes.size();
  bytes.push_back(0x00);
  auto whole = deserialize<MlsMessage>(bytes);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error(), Error::TrailingBytes);
  auto prefix = deserialize_prefix<MlsMessage>(bytes);
  ASSERT_TRUE(prefix.ok());
  EXPECT_EQ(prefix->second, size);
  EXPECT_EQ(serialize(prefix->first), Bytes(bytes.begin(), bytes.begin() + size));
}

TEST_F(MessagesVector, RatchetTreeWithBadPresenceByteIsRefused) {
  Bytes tree = field("ratchet_tree");
  Reader r(tree);
  const std::size_t header = r.length() ? r.position() : 0;
  ASSERT_GT(header, 0u);
  tree[header] = 0x02;  // the first optional<Node>
  auto decoded = deserialize<RatchetTree>(tree);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error(), Error::BadOptional);
}

}  // namespace
}  // namespace orvalin::platform::mls
