#pragma once

// The decision views the "decisions" command answers, for the states they depend on, so
// that developer tools show exactly what the command would.

#include "orvalin/app/records.hpp"
#include "orvalin/core/decision.hpp"

namespace orvalin::app {

// Whether the client may start: accepted once the account has an id.
core::PlatformDecisionView bootstrap_view(bool has_account_id);
// Whether a message to the peer may go out: accepted when a session or card can carry it.
core::PlatformDecisionView outbound_view(bool can_send);
// Whether received messages are shown: rejected as an ordering gap after a failed receive.
core::PlatformDecisionView receive_view(bool last_receive_ok);

// A view as the command writes it.
ResultValue to_result_value(const core::PlatformDecisionView& view);

}  // namespace orvalin::app
