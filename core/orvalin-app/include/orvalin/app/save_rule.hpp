#pragma once

// When a host saves after one command: the rule every host that keeps a snapshot shares.

#include <string_view>

namespace orvalin::app {

// The body is a JSON object whose top-level "cmd" is the string "poll".
bool is_poll(std::string_view request);
// The body is a JSON object whose top-level "cmd" is one of the 24 names of commands that
// change saved state, whether or not the rest of the request is a valid command.
bool is_mutating(std::string_view request);
// A "poll" only when it set `dirty`; anything else when it set `dirty` or is mutating,
// so a state-changing request that failed is saved all the same.
bool should_save(std::string_view request, bool was_dirty);

}  // namespace orvalin::app
