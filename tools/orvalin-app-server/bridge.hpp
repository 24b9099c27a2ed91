#pragma once

// The developer bridge of the web UI's demo: the views the messaging core gives for the
// demo's scenarios, by the fixture keys the demo asks for, so that its "core" mode shows
// the core's own verdicts, labels, codes and flags instead of the simulator's.

#include <string>
#include <string_view>

namespace orvalin::tools::app_server {

struct BridgeAnswer {
  unsigned status;
  std::string body;  // JSON when the status is 200, else a plain-text reason
};

// The answer for a path below the bridge's base ("/decisions" lists the fixture keys,
// "/decision/KEY" is one view); any other path is 404.
BridgeAnswer bridge_answer(std::string_view path);

}  // namespace orvalin::tools::app_server
