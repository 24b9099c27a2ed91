#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "orvalin/platform/json/json.hpp"
#include "orvalin/platform/json/reader.hpp"

// Whatever parses must dump and parse again to the same value, the pull reader must take
// exactly the texts parse() takes, and a byte string (base64 text or an array of numbers)
// must read the same from the tree and straight from the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvalin::platform::json;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto v = parse(input);
  Reader reader(input);
  if ((reader.skip() && reader.finish()) != v.ok()) __builtin_trap();
  if (!v.ok()) return 0;
  if (v->is_string() || v->is_array()) {
    Reader bytes_reader(input);
    std::vector<std::uint8_t> pulled;
    const bool pull = bytes_reader.bytes(pulled) && bytes_reader.finish();
    const auto tree = to_stored_bytes(*v);
    if (pull != tree.has_value() || (pull && pulled != *tree)) __builtin_trap();
  }
  const std::string text = dump(*v);
  auto again = parse(text);
  if (!again.ok() || dump(*again) != text) __builtin_trap();
  return 0;
}
