// Desktop notifications.

#include "core.hpp"

namespace orvalin::platform::shell {

using detail::AppCore;
using detail::GPtr;
using detail::on_main;

void App::notify(std::string_view title, std::string_view body) {
  // The closure owns copies of both strings, so it does not depend on the caller's views when it
  // runs.
  on_main(core_, [title = std::string(title), body = std::string(body)](AppCore& c) {
    GPtr<GNotification> n(g_notification_new(title.c_str()));
    if (!body.empty()) g_notification_set_body(n.get(), body.c_str());
    // With no id given, a new notification does not replace an earlier one.
    g_application_send_notification(G_APPLICATION(c.gapp), nullptr, n.get());
  });
}

}  // namespace orvalin::platform::shell
