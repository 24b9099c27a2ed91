// Decision views: whether the client may start, send and receive, as the UI shows it.

#include <algorithm>
#include <exception>

#include "orvalin/app/controller.hpp"
#include "orvalin/app/decisions.hpp"
#include "orvalin/bindings/bindings.hpp"

namespace orvalin::app {

using core::PlatformDecisionView;

// Turns a few yes/no facts about the client into decision views and packs them into one answer for
// the UI. The controller's command works out whether an account id is set and whether the given
// peer can be sent to, and reads the stored outcome of the last receive. Start-up and receive
// views go through flags that the bindings turn into a view, while the outbound view is filled in
// directly. Each view is then flattened into an object under its own key.
ResultValue to_result_value(const PlatformDecisionView& view) {
  ResultValue out = ResultValue::object();
  out["source"] = view.source;
  out["accepted"] = view.accepted;
  out["reason_code"] = view.reason_code;
  out["reason_label"] = view.reason_label;
  out["can_open_message_ui"] = view.can_open_message_ui;
  out["can_start_sync"] = view.can_start_sync;
  out["can_send"] = view.can_send;
  out["can_receive"] = view.can_receive;
  out["can_persist_ciphertext"] = view.can_persist_ciphertext;
  out["requires_sync"] = view.requires_sync;
  out["requires_recovery"] = view.requires_recovery;
  out["requires_client_retry"] = view.requires_client_retry;
  out["requires_user_action"] = view.requires_user_action;
  return out;
}

PlatformDecisionView bootstrap_view(bool has_account_id) {
  core::BootstrapFlags flags;
  if (!has_account_id) {
    flags.requires_user_action = true;
    flags.reason = core::BootstrapReason::MissingAccountId;
  } else {
    flags.accepted = flags.can_start_sync = flags.further = flags.can_open_message_ui = true;
    flags.reason = core::BootstrapReason::Accepted;
  }
  return bindings::orvalin_bootstrap_status(flags);
}

// Only a bool comes in, so every refusal carries the same reason, DeviceTrustRejected, even when
// the caller simply had no peer to ask about.
PlatformDecisionView outbound_view(bool can_send) {
  const auto reason =
      can_send ? core::OutboundReason::Accepted : core::OutboundReason::DeviceTrustRejected;
  PlatformDecisionView view;
  view.source = core::kOutboundSource;
  view.reason_code = core::reason_code(reason);
  view.reason_label = core::reason_label(reason);
  // With false, these three are false and requires_user_action below is true; with true, the
  // reverse.
  view.accepted = view.can_send = view.can_persist_ciphertext = can_send;
  view.requires_user_action = !can_send;
  return view;
}

PlatformDecisionView receive_view(bool last_receive_ok) {
  core::ReceiveFlags flags;
  if (last_receive_ok) {
    flags.accepted = flags.can_receive = flags.can_persist_ciphertext = flags.can_open_message_ui =
        true;
    flags.reason = core::ReceiveReason::Accepted;
  } else {
    // Any failed last receive is reported as an ordering gap to be retried, whatever made it fail.
    flags.requires_client_retry = true;
    flags.reason = core::ReceiveReason::OrderingGap;
  }
  return bindings::orvalin_accept_received_ciphertext(flags);
}

CommandResponse AppController::decisions(const Command::Decisions& command) const {
  // The peer is optional: without one, the short circuit skips the dereference and the outbound
  // view is a refusal.
  const bool sendable = command.peer && can_send(*command.peer);
  const Id& own_id = client.account_id();
  // One non-zero byte is enough to count as having an account id.
  const bool has_id =
      std::any_of(own_id.begin(), own_id.end(), [](std::uint8_t b) { return b != 0; });
  // Building the value only allocates; should that throw, the answer says so rather than
  // letting the exception leave the command.
  try {
    ResultValue out = ResultValue::object();
    out["bootstrap"] = to_result_value(bootstrap_view(has_id));
    out["outbound"] = to_result_value(outbound_view(sendable));
    out["receive"] = to_result_value(receive_view(last_receive_ok));
    return CommandResponse::success(std::move(out));
  } catch (const std::exception&) {
    // A view that fails midway discards the whole object, so the UI never gets a partial set.
    return CommandResponse::failure("decision serialization failed");
  }
}

}  // namespace orvalin::app
