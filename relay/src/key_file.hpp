#pragma once

#include <string>

#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/result.hpp"

namespace orvalin::relay {

// The 32-byte secret in dir/name, made (atomically, mode 0600 under the relay's umask) on
// first use. The error is a message for the operator.
Result<platform::crypto::SecretArray<32>, std::string> load_or_create_key(const std::string& dir,
                                                                          const std::string& name);

}  // namespace orvalin::relay
