#pragma once

// When a host saves after one command: the rule every host that keeps a snapshot shares.

#include <string_view>

namespace orvalin::app {

// A "poll" only when it set `dirty`; anything else when it set `dirty` or is mutating,
// so a state-changing request that failed is saved all the same.
bool should_save(std::string_view request, bool was_dirty);

// The same for a command the controller has just run, so that each change is saved once:
// a send whose own durability save holds all it changed but the relay's acceptance
// (AppController::saved_by_send) is not saved again. The host keeps the acceptance with
// its next save; a restart before that only offers the message to the relay again.
bool should_save(std::string_view request, bool was_dirty, bool saved_by_send);

}  // namespace orvalin::app
