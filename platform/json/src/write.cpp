#include "orvalin/platform/json/write.hpp"

#include <array>

namespace orvalin::platform::json {
namespace {

struct Digits {
  std::uint8_t size;
  char text[3];
};

constexpr std::array<Digits, 256> make_digits() {
  std::array<Digits, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    Digits& d = t[v];
    if (v >= 100) d.text[d.size++] = static_cast<char>('0' + v / 100);
    if (v >= 10) d.text[d.size++] = static_cast<char>('0' + v / 10 % 10);
    d.text[d.size++] = static_cast<char>('0' + v % 10);
  }
  return t;
}

constexpr std::array<Digits, 256> kDigits = make_digits();

}  // namespace

void append_byte_array(crypto::SecretBytes& out, std::span<const std::uint8_t> bytes) {
  // Sized for the longest text first, so the buffer grows (and is copied) at most once.
  const std::size_t start = out.size();
  out.resize(start + 2 + 4 * bytes.size());
  std::uint8_t* p = out.data() + start;
  *p++ = '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) *p++ = ',';
    const Digits& d = kDigits[bytes[i]];
    for (std::uint8_t k = 0; k < d.size; ++k)
      *p++ = static_cast<std::uint8_t>(d.text[k]);
  }
  *p++ = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

}  // namespace orvalin::platform::json
