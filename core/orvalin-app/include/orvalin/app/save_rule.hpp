#pragma once

// When a host saves after one command: the rule every host that keeps a snapshot shares.

#include <string_view>

namespace orvalin::app {

// A "poll" only when it set `dirty`; anything else when it set `dirty` or is mutating,
// so a state-changing request that failed is saved all the same.
bool should_save(std::string_view request, bool was_dirty);

class AppController;
// What a host does after the controller answered `request`: reads and clears its `dirty`,
// and says whether to save now. As should_save, except after a send whose own durability
// save already holds what it changed.
bool take_save_need(AppController& controller, std::string_view request);

}  // namespace orvalin::app
