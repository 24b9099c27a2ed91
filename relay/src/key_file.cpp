#include "key_file.hpp"

#include <vector>

#include "orvalin/platform/crypto/random.hpp"
#include "orvalin/platform/files/files.hpp"

namespace orvalin::relay {

namespace crypto = platform::crypto;
namespace files = platform::files;
using Secret = crypto::SecretArray<32>;

Result<Secret, std::string> load_or_create_key(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  auto bytes = files::read_file(path, {.max_bytes = Secret::size(), .owner_only = false});
  if (!bytes) {
    const files::FileErrorKind kind = bytes.error().kind;
    if (kind == files::FileErrorKind::NotRegular || kind == files::FileErrorKind::TooLarge)
      return Err{path + " is not a 32-byte key file"};
    return Err{std::move(bytes).error().text};
  }
  if (!*bytes) {
    // Written atomically, so a crash leaves either no key or the whole key.
    Secret key = crypto::random_secret<32>();
    auto created = files::write_file_atomic(path, key.span());
    if (!created.ok()) return Err{created.error().text};
    return key;
  }
  std::vector<std::uint8_t>& raw = **bytes;
  if (raw.size() != Secret::size()) {
    crypto::wipe(raw);
    return Err{path + " is not a 32-byte key file"};
  }
  Secret key(std::span<const std::uint8_t, 32>(raw.data(), 32));
  crypto::wipe(raw);
  return key;
}

}  // namespace orvalin::relay
