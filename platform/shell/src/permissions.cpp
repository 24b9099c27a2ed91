/*
 * Decides whether a caller may run a named operation. check_permission looks the operation up
 * among the grants and uses glob_match to compare each granted window pattern with the caller's
 * window label. Access is refused unless a grant matches, and neither function changes any state.
 */
#include "orvalin/platform/shell/permissions.hpp"

namespace orvalin::platform::shell {

bool glob_match(std::string_view pattern, std::string_view text) noexcept {
  // Iterative matcher with one backtrack point: linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one more character and tries again from there. With "a*c" and
      // "abcc", the star first takes nothing, then "b", then "bc", and the final "c" matches.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  // The text is used up; stars left over can stand for nothing, but other leftover characters mean
  // no match.
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

Result<void, std::string> check_permission(const PermissionSet& set, std::string_view operation,
                                           const Caller& caller) {
  // Content that is not the app's own is refused before any grant is looked at.
  if (caller.own_content) {
    if (auto it = set.granted.find(operation); it != set.granted.end()) {
      for (const Grant& grant : it->second)
        for (const std::string& pattern : grant.windows)
          if (glob_match(pattern, caller.window)) return {};
    }
  }
  return Err(std::string("operation ") + std::string(operation) + " is not allowed for origin " +
             (caller.origin.empty() ? std::string("(unknown)") : caller.origin) + " in window " +
             caller.window);
}

}  // namespace orvalin::platform::shell
