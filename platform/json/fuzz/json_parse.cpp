#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvalin/platform/json/json.hpp"
#include "orvalin/platform/json/reader.hpp"

// Whatever parses must dump and parse again to the same value, and the pull reader must
// take exactly the texts parse() takes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvalin::platform::json;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto v = parse(input);
  Reader reader(input);
  if ((reader.skip() && reader.finish()) != v.ok()) __builtin_trap();
  if (!v.ok()) return 0;
  const std::string text = dump(*v);
  auto again = parse(text);
  if (!again.ok() || dump(*again) != text) __builtin_trap();
  return 0;
}
