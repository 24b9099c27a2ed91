#include "app_state.hpp"

#include "persistence.hpp"

namespace orvalin::desktop {

std::unique_ptr<client::transport::RelayTransport> RelayConfig::transport() const {
  client::transport::RelayTransportOptions options;
  options.http.test_ca_file = test_ca_file;
  return std::make_unique<client::transport::RelayTransport>(relay_url, options);
}

void attach_durability(AppState& state, app::AppController& controller) {
  if (state.content)
    controller.set_content_store(state.content, app::AppController::Reading::OnDemand);
  // The controller asks while its caller holds the lock, so this saves without taking it.
  controller.set_durability_hook(
      [&state](app::AppController& held) { return persist_snapshot(state, held); });
  if (state.journal) controller.set_journal_hook(app::journal_hook(*state.journal));
}

}  // namespace orvalin::desktop
