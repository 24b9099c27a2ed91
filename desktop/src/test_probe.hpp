#pragma once

// Built into the test variant of the program only: a Unix socket through which a test
// runs script in the page of the window "main", as the page itself would.

#include <string>

#include "orvalin/platform/shell/app.hpp"

namespace orvalin::desktop {

// Listens on $ORVALIN_TEST_PROBE_SOCKET when it is set. Each connection sends one line of
// script (the body of an async function) and receives one line of JSON:
// {"ok":true,"value":...} or {"ok":false,"error":"..."}.
void start_test_probe(platform::shell::App& app);

// $ORVALIN_TEST_CA_FILE: the CA the tests' relay and update server are certified by, or
// nothing.
std::string test_ca_file();

// The update channel of a test: $ORVALIN_TEST_UPDATE_ORIGIN (an https origin on loopback)
// and $ORVALIN_TEST_UPDATE_PUBLIC_KEY (the standard base64 of a minisign public-key file)
// replace the built-in endpoint and key when the origin is set (without a key the channel
// is dormant), and the updater and the page
// trust $ORVALIN_TEST_CA_FILE for that server. Only the environment of the process sets
// them; nothing the page does reaches them.
void apply_test_update_channel(platform::shell::Builder& builder,
                               platform::shell::Context& context);

}  // namespace orvalin::desktop
