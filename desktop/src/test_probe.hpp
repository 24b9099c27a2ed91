#pragma once

// Built into the test variant of the program only: a Unix socket through which a test
// runs script in the page of the window "main", as the page itself would.

#include "orvalin/platform/shell/app.hpp"

namespace orvalin::desktop {

// Listens on $ORVALIN_TEST_PROBE_SOCKET when it is set. Each connection sends one line of
// script (the body of an async function) and receives one line of JSON:
// {"ok":true,"value":...} or {"ok":false,"error":"..."}.
void start_test_probe(platform::shell::App& app);

}  // namespace orvalin::desktop
