#pragma once

// The one place that decides which shell operation the page may call. An operation runs
// only when a grant names it for the app's own origin and a window pattern matches the
// calling window; everything else is refused before it runs.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "orvalin/result.hpp"

namespace orvalin::platform::shell {

// The only origin a grant can name: content served from the embedded asset table.
struct Grant {
  std::vector<std::string> windows;  // glob patterns ('*', '?') over window labels
};

struct PermissionSet {
  // Operation identifier ("window:minimize", see operations.hpp) -> its grants.
  std::map<std::string, std::vector<Grant>, std::less<>> granted;
};

// Who is calling: the window's label and whether the calling document is the app's own
// content (`origin` is what the refusal names).
struct Caller {
  std::string window;
  std::string origin;
  bool own_content = false;
};

// Success when a grant matches; otherwise the refusal text, e.g.
// "operation window:set_title is not allowed for origin orvalin-app://localhost in window main".
Result<void, std::string> check_permission(const PermissionSet& set, std::string_view operation,
                                           const Caller& caller);

// True when the glob pattern ('*' any run, '?' one character) matches the whole label.
bool glob_match(std::string_view pattern, std::string_view text) noexcept;

}  // namespace orvalin::platform::shell
