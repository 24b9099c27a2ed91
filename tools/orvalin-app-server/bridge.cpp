#include "bridge.hpp"

#include <array>

#include "orvalin/app/decisions.hpp"
#include "orvalin/bindings/bindings.hpp"

namespace orvalin::tools::app_server {
namespace {

using core::PlatformDecisionView;

struct Fixture {
  std::string_view key;
  PlatformDecisionView (*view)();
};

// The views the controller's "decisions" command answers come from the same functions.
// The controller never reaches an unfinished sync, a needed recovery or an untrusted
// sender's device; those views come from the core's entry points, given the flags that
// state raises. The core has no AI-grant gate, so the demo's AI keys are not served and
// it keeps the simulator's answer for them.
constexpr std::array<Fixture, 8> kFixtures{{
    {"bootstrap_accepted", [] { return app::bootstrap_view(true); }},
    {"bootstrap_sync_incomplete",
     [] {
       core::BootstrapFlags flags;
       flags.can_start_sync = flags.requires_sync = true;
       flags.reason = core::BootstrapReason::SyncIncomplete;
       return bindings::orvalin_bootstrap_status(flags);
     }},
    {"bootstrap_recovery_required",
     [] {
       core::BootstrapFlags flags;
       flags.requires_recovery = true;
       flags.reason = core::BootstrapReason::RecoveryRequired;
       return bindings::orvalin_bootstrap_status(flags);
     }},
    {"outbound_send_accepted", [] { return app::outbound_view(true); }},
    {"outbound_device_trust_rejected", [] { return app::outbound_view(false); }},
    {"client_receive_accepted", [] { return app::receive_view(true); }},
    {"client_receive_ordering_gap", [] { return app::receive_view(false); }},
    {"receive_sender_device_trust_rejected",
     [] {
       core::ReceiveFlags flags;
       flags.requires_user_action = true;
       flags.reason = core::ReceiveReason::SenderDeviceTrustRejected;
       return bindings::orvalin_accept_received_ciphertext(flags);
     }},
}};

constexpr std::string_view kListPath = "/decisions";
constexpr std::string_view kViewPrefix = "/decision/";

}  // namespace

BridgeAnswer bridge_answer(std::string_view path) {
  if (path == kListPath) {
    app::ResultValue keys = app::ResultValue::array();
    for (const auto& fixture : kFixtures)
      keys.push_back(fixture.key);
    app::ResultValue out = app::ResultValue::object();
    out["decisions"] = std::move(keys);
    return {200, out.dump()};
  }
  if (path.starts_with(kViewPrefix)) {
    const std::string_view key = path.substr(kViewPrefix.size());
    for (const auto& fixture : kFixtures)
      if (fixture.key == key) return {200, app::to_result_value(fixture.view()).dump()};
  }
  return {404, "no such fixture\n"};
}

}  // namespace orvalin::tools::app_server
