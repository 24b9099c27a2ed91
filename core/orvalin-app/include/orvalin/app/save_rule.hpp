#pragma once

// When a host saves after one command: the rule every host that keeps a snapshot shares.

#include <string_view>

namespace orvalin::app {

// A "poll" only when it set `dirty`; anything else when it set `dirty` or is mutating,
// so a state-changing request that failed is saved all the same.
bool should_save(std::string_view request, bool was_dirty);

}  // namespace orvalin::app
