#pragma once

#include <chrono>
#include <functional>

namespace orvalin::test_support {

// Tests wait for what they need to see, never for a fixed time: true as soon as
// `condition` holds, false when it still does not after `limit`.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace orvalin::test_support
