#pragma once

// Shared by the shell's tests: the asset lookup cases (checked by the provider directly and
// through the real URI scheme in the real web view), temporary folders, and minisign keys
// and signatures made by Debian's minisign at test time.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/shell/update.hpp"
#include "orvalin/test_support/bytes.hpp"
#include "orvalin/test_support/files.hpp"

namespace orvalin::platform::shell::testing {

struct LookupCaseRow {
  const char* request;
  const char* served;
  const char* type;
};

// The test page's table (tests/page plus the client modules under /shell/).
inline constexpr LookupCaseRow kLookupCases[] = {
    {"/", "/index.html", "text/html"},
    {"", "/index.html", "text/html"},
    {"/index.html", "/index.html", "text/html"},
    {"/index.html/", "/index.html", "text/html"},
    {"/%69ndex%2Ehtml", "/index.html", "text/html"},
    {"/settings", "/index.html", "text/html"},
    {"/missing.css", "/index.html", "text/html"},
    {"/%FF", "/index.html", "text/html"},
    {"/about", "/about.html", "text/html"},
    {"/docs", "/docs/index.html", "text/html"},
    {"/docs/", "/docs/index.html", "text/html"},
    {"/assets/app-Q1w2E3r4.js", "/assets/app-Q1w2E3r4.js", "text/javascript"},
    {"/assets/app-Z9x8C7v6.css", "/assets/app-Z9x8C7v6.css", "text/css"},
    {"/icons.svg", "/icons.svg", "image/svg+xml"},
    {"/favicon.png", "/favicon.png", "image/png"},
    {"/assets/logo-K7h8J9k0.png", "/assets/logo-K7h8J9k0.png", "image/png"},
    {"/shell/core.js", "/shell/core.js", "text/javascript"},
};

using test_support::bytes_of;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

inline void run_or_throw(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("command failed: " + command);
}

// Two key pairs made by the real minisign (no password), and signatures made with the first.
class MinisignKeys {
 public:
  MinisignKeys() {
    for (const char* name : {"a", "b"})
      run_or_throw("minisign -G -W -f -p " + (dir_.path() / (std::string(name) + ".pub")).string() +
                   " -s " + (dir_.path() / (std::string(name) + ".key")).string());
  }
  std::string public_key_text(const char* name = "a") const {
    return read_text(dir_.path() / (std::string(name) + ".pub"));
  }
  std::string public_key_b64(const char* name = "a") const {
    return crypto::to_base64(bytes_of(public_key_text(name)));
  }
  MinisignKey key() const { return *MinisignKey::parse(public_key_text("a")); }
  MinisignKey other_key() const { return *MinisignKey::parse(public_key_text("b")); }

  // The signature file's text for `data`, signed with key `name`.
  std::string sign(std::string_view data, const std::string& trusted, bool legacy = false,
                   const char* name = "a") const {
    auto file = dir_.path() / "data";
    write_text(file, data);
    auto sig = dir_.path() / "data.minisig";
    run_or_throw("minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                 (dir_.path() / (std::string(name) + ".key")).string() + " -m " + file.string() +
                 " -x " + sig.string() + " -t '" + trusted + "'");
    return read_text(sig);
  }

 private:
  TempDir dir_;
};

}  // namespace orvalin::platform::shell::testing
