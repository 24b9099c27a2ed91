#include "orvalin/platform/crypto/encoding.hpp"

#include <gtest/gtest.h>

#include <string>

#include "orvalin/test_support/bytes.hpp"

namespace orvalin::platform::crypto {
namespace {

using test_support::bytes_of;

TEST(Hex, RoundTripsAndAcceptsEitherCase) {
  const std::vector<std::uint8_t> b = {0x00, 0xab, 0xCD, 0xff};
  EXPECT_EQ(to_hex(b), "00abcdff");
  EXPECT_EQ(from_hex("00ABcdFF"), b);
  EXPECT_EQ(from_hex(""), std::vector<std::uint8_t>{});
}

TEST(Hex, RefusesMalformedText) {
  for (std::string_view bad : {"0", "abc", "0g", " 00", "00 ", "+1", "0x00"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(from_hex(bad).has_value());
  }
  EXPECT_FALSE(from_hex_fixed<2>("001122").has_value());
  EXPECT_EQ(from_hex_fixed<2>("0a0B"), (std::array<std::uint8_t, 2>{0x0a, 0x0b}));
}

TEST(Base64, Rfc4648Section10Vectors) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : rows) {
    SCOPED_TRACE(std::string(plain));
    EXPECT_EQ(to_base64(bytes_of(plain)), encoded);
    EXPECT_EQ(from_base64(encoded), bytes_of(plain));
  }
  const std::vector<std::uint8_t> high = {0xfb, 0xff};
  EXPECT_EQ(to_base64(high), "+/8=");
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
  for (std::string_view bad : {"Zg", "Zg=", "Zm9", "Zh==", "Zm9=", "Zg==Zg==", "Z===", "=Zg=",
                               "Zm 9v", "Zm9v\n", "Zm-v", "Zm_v", "Zm8=\r\n", "Zg=a"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(from_base64(bad).has_value());
  }
}

}  // namespace
}  // namespace orvalin::platform::crypto
