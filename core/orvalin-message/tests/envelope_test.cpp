#include "orvalin/message/envelope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvalin/platform/crypto/random.hpp"
#include "orvalin/sealedbox/sealedbox.hpp"

namespace orvalin::message {
namespace {

namespace crypto = platform::crypto;
using Code = MessageError::Code;
using keys::DeviceKeyPair;
using sealedbox::SealedBoxError;

EnvelopeHeader client_header() {
  EnvelopeHeader h;
  h.version = 1;
  h.suite = kSuite0101;
  h.size_a = h.size_b = h.size_c = 32;
  h.profile_a = h.profile_b = 1;
  h.kind = 1;
  return h;
}

constexpr EnvelopePolicy kPolicy{1, 1, 1 << 20, kSuite0101};

std::vector<std::uint8_t> text(std::string_view s) {
  return {s.begin(), s.end()};
}

void put_u32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    bytes[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(PadToBucket, FillsToTheNextMultipleOf256) {
  struct Case {
    std::size_t len, padded;
  };
  for (const auto c : {Case{0, 256}, Case{1, 256}, Case{252, 256}, Case{253, 512}, Case{508, 512},
                       Case{509, 768}}) {
    SCOPED_TRACE(c.len);
    const std::vector<std::uint8_t> plaintext(c.len, 0xAB);
    const auto padded = pad_to_bucket(plaintext);
    ASSERT_TRUE(padded.has_value());
    ASSERT_EQ(padded->size(), c.padded);
    const std::uint32_t word = (*padded)[0] | (*padded)[1] << 8 | (*padded)[2] << 16 |
                               static_cast<std::uint32_t>((*padded)[3]) << 24;
    EXPECT_EQ(word, c.len);
    EXPECT_TRUE(std::all_of(padded->begin() + 4, padded->begin() + 4 + c.len,
                            [](auto b) { return b == 0xAB; }));
    EXPECT_TRUE(
        std::all_of(padded->begin() + 4 + c.len, padded->end(), [](auto b) { return b == 0; }));
  }
}

class EnvelopeTest : public ::testing::Test {
 protected:
  const DeviceKeyPair device_ = DeviceKeyPair::generate();

  Envelope seal(std::string_view plaintext, EnvelopeHeader header = client_header()) const {
    auto e = seal_message(device_.public_key(), text(plaintext), header, kPolicy);
    ORVALIN_ASSERT(e.ok(), "the test envelope seals");
    return std::move(*e);
  }

  // An envelope whose padded plaintext is chosen by the test rather than by pad_to_bucket.
  Envelope with_padded(const std::vector<std::uint8_t>& padded) const {
    Envelope e{client_header(), *sealedbox::seal(device_.public_key(), padded)};
    e.header.payload_len = static_cast<std::uint32_t>(e.payload.size());
    return e;
  }

  void expect_open_error(const Envelope& e, MessageError expected,
                         const EnvelopePolicy& policy = kPolicy) const {
    const auto r = open_message(device_, e, policy);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), expected);
  }
};

TEST_F(EnvelopeTest, AnEmptyMessageIs404BytesOnTheWire) {
  const auto e = seal("");
  EXPECT_EQ(e.header.payload_len, 360u);
  EXPECT_EQ(to_bytes(e).size(), 404u);
}

TEST_F(EnvelopeTest, RoundTripsThroughTheWire) {
  for (const std::size_t len : {0u, 1u, 252u, 253u, 5000u}) {
    SCOPED_TRACE(len);
    std::string plaintext(len, 'm');
    auto header = client_header();
    header.reserved = 0xCAFEF00D;
    header.kind = 2;
    header.grade = 3;
    const auto sealed = seal(plaintext, header);
    const auto wire = to_bytes(sealed);
    const auto parsed = from_bytes(wire);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->header, sealed.header);
    EXPECT_EQ(parsed->header.reserved, 0xCAFEF00D);
    EXPECT_EQ(parsed->payload, sealed.payload);
    const auto opened = open_message(device_, *parsed, kPolicy);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(std::string(opened->begin(), opened->end()), plaintext);
  }
}

TEST_F(EnvelopeTest, ToBytesWritesTheHeaderWordsLittleEndian) {
  Envelope e{client_header(), {0xAA, 0xBB}};
  e.header.reserved = 0x01020304;
  e.header.payload_len = 999;  // ignored: the payload's own size is written
  const auto wire = to_bytes(e);
  const std::vector<std::uint8_t> expected = {1,  0, 0, 0, 1, 1, 0, 0, 32, 0, 0, 0, 32,   0,   0, 0,
                                              32, 0, 0, 0, 1, 0, 0, 0, 1,  0, 0, 0, 1,    0,   0, 0,
                                              0,  0, 0, 0, 4, 3, 2, 1, 2,  0, 0, 0, 0xAA, 0xBB};
  EXPECT_EQ(wire, expected);
}

TEST_F(EnvelopeTest, FromBytesChecksInOrder) {
  const auto good = to_bytes(seal("hi"));
  auto with = [&](std::size_t offset, std::uint32_t v) {
    auto b = good;
    put_u32(b, offset, v);
    return b;
  };
  auto shorter = good, longer = good;
  shorter.pop_back();
  longer.push_back(0);
  std::vector<std::uint8_t> header_only(good.begin(), good.begin() + kHeaderSize);
  auto huge_len = header_only;
  put_u32(huge_len, 40, 0xFFFFFFFF);
  auto bad_suite_and_length = with(4, 0);
  bad_suite_and_length.push_back(0);
  auto bad_suite_and_kind = with(4, 0x0102);
  put_u32(bad_suite_and_kind, 28, 0);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    Code code;
  };
  const Case cases[] = {
      {"empty", {}, Code::Malformed},
      {"43 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 43), Code::Malformed},
      {"one byte short", shorter, Code::Malformed},
      {"one byte extra", longer, Code::Malformed},
      {"header alone with its payload_len", header_only, Code::Malformed},
      {"payload_len 0xFFFFFFFF", huge_len, Code::Malformed},
      {"length before suite", bad_suite_and_length, Code::Malformed},
      {"suite 0", with(4, 0), Code::UnknownSuite},
      {"suite 0x0102", with(4, 0x0102), Code::UnknownSuite},
      {"suite before kind", bad_suite_and_kind, Code::UnknownSuite},
      {"kind 0", with(28, 0), Code::UnknownKind},
      {"kind 4", with(28, 4), Code::UnknownKind},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = from_bytes(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), MessageError(c.code));
  }
  // Policy matters are not the parser's business: these parse.
  for (const auto& [offset, value] :
       {std::pair{0u, 7u}, {4u, 0x0201u}, {8u, 0u}, {28u, 3u}, {32u, 99u}, {36u, 0xFFFFFFFFu}}) {
    SCOPED_TRACE(offset);
    EXPECT_TRUE(from_bytes(with(offset, value)).ok());
  }
}

TEST_F(EnvelopeTest, KindThreeParsesAndThenFailsThePolicy) {
  auto wire = to_bytes(seal("hi"));
  put_u32(wire, 28, 3);
  const auto parsed = from_bytes(wire);
  ASSERT_TRUE(parsed.ok());
  expect_open_error(*parsed, MessageError::policy(policy::kKindRefused));
}

TEST_F(EnvelopeTest, SealChecksThePolicyOnTheFinalLength) {
  auto header = client_header();
  header.version = 2;
  header.profile_a = 7;
  auto r = seal_message(device_.public_key(), text("x"), header, kPolicy);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), MessageError::policy(policy::kBadVersion));

  // 360 bytes of payload for an empty message: a limit of 359 refuses it, 360 passes.
  EnvelopePolicy tight = kPolicy;
  tight.max_ciphertext_len = 359;
  r = seal_message(device_.public_key(), {}, client_header(), tight);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), MessageError::policy(policy::kBadLength));
  tight.max_ciphertext_len = 360;
  EXPECT_TRUE(seal_message(device_.public_key(), {}, client_header(), tight).ok());

  // The template's payload_len is replaced, so a stale value cannot trip the policy.
  header = client_header();
  header.payload_len = 0xFFFFFFFF;
  EXPECT_TRUE(seal_message(device_.public_key(), {}, header, kPolicy).ok());
}

TEST_F(EnvelopeTest, SuitesAgainstTheMinimum) {
  EnvelopePolicy strict = kPolicy;
  strict.min_suite = kSuite0201;
  auto r = seal_message(device_.public_key(), text("x"), client_header(), strict);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), MessageError::policy(policy::kSuiteDowngrade));

  auto header = client_header();
  header.suite = kSuite0201;
  r = seal_message(device_.public_key(), text("x"), header, kPolicy);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), MessageError(Code::SuiteRefused));

  auto e = seal("x");
  e.header.suite = kSuite0201;
  expect_open_error(e, MessageError(Code::SuiteRefused));
  e.header.suite = kSuite0101;
  expect_open_error(e, MessageError::policy(policy::kSuiteDowngrade), strict);
}

TEST_F(EnvelopeTest, SealToASmallOrderKeyReportsTheSealedBoxError) {
  const std::array<std::uint8_t, 32> zero{};
  const auto r = seal_message(zero, text("x"), client_header(), kPolicy);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), MessageError::seal(SealedBoxError::WeakSharedSecret));
  EXPECT_EQ(r.error().code(), Code::Seal);
}

// Sealing in one buffer and opening in place give what the envelope path gives.
TEST_F(EnvelopeTest, InPlaceSealAndOpenMatchTheEnvelopePath) {
  for (const std::size_t len : {0u, 1u, 252u, 253u, 5000u}) {
    SCOPED_TRACE(len);
    const std::string plaintext(len, 'q');
    auto pending = begin_seal(len, client_header(), kPolicy);
    ASSERT_TRUE(pending.ok());
    ASSERT_EQ(pending->plaintext().size(), len);
    std::copy(plaintext.begin(), plaintext.end(), pending->plaintext().begin());
    const auto wire = finish_seal(device_.public_key(), std::move(*pending));
    ASSERT_TRUE(wire.ok());
    const auto parsed = from_bytes(*wire);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->header, seal(plaintext).header);
    const auto opened = open_message(device_, *parsed, kPolicy);
    const auto in_place = open_message_bytes(device_, *wire, kPolicy);
    ASSERT_TRUE(opened.ok() && in_place.ok());
    EXPECT_EQ(std::string(opened->begin(), opened->end()), plaintext);
    EXPECT_EQ(std::string(in_place->begin(), in_place->end()), plaintext);

    // Every refusal is the one the envelope path gives.
    for (const std::size_t at :
         {std::size_t{0}, std::size_t{20}, std::size_t{100}, wire->size() - 1}) {
      auto bad = *wire;
      bad[at] ^= 0x10;
      const auto via_envelope = [&]() -> Result<std::vector<std::uint8_t>, MessageError> {
        auto e = from_bytes(bad);
        if (!e) return Err(e.error());
        return open_message(device_, *e, kPolicy);
      }();
      const auto direct = open_message_bytes(device_, bad, kPolicy);
      ASSERT_EQ(direct.ok(), via_envelope.ok());
      if (!direct.ok()) {
        EXPECT_EQ(direct.error(), via_envelope.error());
      }
    }
  }
  auto refused = client_header();
  refused.profile_a = 9;
  const auto sealed = seal_message(device_.public_key(), text("x"), refused, kPolicy);
  const auto pending = begin_seal(1, refused, kPolicy);
  ASSERT_FALSE(sealed.ok() || pending.ok());
  EXPECT_EQ(pending.error(), sealed.error());
}

TEST_F(EnvelopeTest, OpenRefusesHostileEnvelopes) {
  const auto good = seal("hello");
  const auto other = DeviceKeyPair::generate();

  auto mismatch = good;
  mismatch.header.payload_len += 1;
  auto shorter = good;
  shorter.payload.pop_back();
  shorter.header.payload_len -= 1;
  auto longer = good;
  longer.payload.push_back(0);
  longer.header.payload_len += 1;
  auto flipped = good;
  flipped.payload[200] ^= 0x10;
  auto tiny = good;
  tiny.payload.resize(103);
  tiny.header.payload_len = 103;
  auto empty = good;
  empty.payload.clear();
  empty.header.payload_len = 0;

  struct Case {
    const char* name;
    Envelope envelope;
    MessageError error;
  };
  const Case cases[] = {
      {"payload_len differs from the payload", mismatch, MessageError(Code::LengthMismatch)},
      {"one byte short", shorter, MessageError::open(SealedBoxError::OpenFailed)},
      {"one byte extra", longer, MessageError::open(SealedBoxError::OpenFailed)},
      {"one bit flipped", flipped, MessageError::open(SealedBoxError::OpenFailed)},
      {"payload shorter than a box", tiny, MessageError::open(SealedBoxError::TooShort)},
      {"empty payload", empty, MessageError::open(SealedBoxError::TooShort)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_open_error(c.envelope, c.error);
  }
  const auto wrong_key = open_message(other, good, kPolicy);
  ASSERT_FALSE(wrong_key.ok());
  EXPECT_EQ(wrong_key.error(), MessageError::open(SealedBoxError::OpenFailed));
  EXPECT_EQ(wrong_key.error().sealed_box(), SealedBoxError::OpenFailed);
}

TEST_F(EnvelopeTest, OpenChecksThePaddedPlaintext) {
  auto padded_with_length = [](std::size_t size, std::uint32_t length) {
    std::vector<std::uint8_t> p(size, 0x5A);
    if (size >= 4) put_u32(p, 0, length);
    return p;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> padded;
    std::optional<std::size_t> plaintext_len;
  };
  const Case cases[] = {
      {"256 bytes saying 252", padded_with_length(256, 252), 252},
      {"256 bytes saying 253", padded_with_length(256, 253), std::nullopt},
      {"256 bytes saying 0xFFFFFFFF", padded_with_length(256, 0xFFFFFFFF), std::nullopt},
      {"512 bytes saying 0 (trailing bytes unchecked)", padded_with_length(512, 0), 0},
      {"300 bytes", padded_with_length(300, 10), std::nullopt},
      {"3 bytes", padded_with_length(3, 0), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = open_message(device_, with_padded(c.padded), kPolicy);
    if (c.plaintext_len) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->size(), *c.plaintext_len);
      EXPECT_TRUE(std::all_of(r->begin(), r->end(), [](auto b) { return b == 0x5A; }));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), MessageError(Code::Malformed));
    }
  }
}

TEST(MessageErrorValues, CarryTheirCodes) {
  EXPECT_EQ(static_cast<int>(Code::Policy), 0);
  EXPECT_EQ(static_cast<int>(Code::SuiteRefused), 8);
  const auto e = MessageError::policy(12);
  EXPECT_EQ(e.code(), Code::Policy);
  EXPECT_EQ(e.reason(), 12u);
  EXPECT_NE(MessageError::open(SealedBoxError::TooShort),
            MessageError::seal(SealedBoxError::TooShort));
}

}  // namespace
}  // namespace orvalin::message
