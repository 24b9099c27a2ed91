#pragma once

// Shared pieces of the host tests: a scratch folder, a relay nobody listens on, and
// states built the way start-up builds them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "persistence.hpp"
#include "startup.hpp"

namespace orvalin::desktop::testing {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "orvalin-host-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Connections to the discard port are refused at once: controllers work, relay calls fail.
inline RelayConfig offline_relay() {
  return {"http://127.0.0.1:9", {}};
}

inline std::array<std::uint8_t, 32> test_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> key{};
  key.fill(fill);
  return key;
}

inline std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void put_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

struct Lines {
  std::vector<std::string> said;
  Say say() {
    return [this](const std::string& line) { said.push_back(line); };
  }
};

// Start-up over a scratch folder (data/ and local/) with an in-memory key.
inline Result<std::shared_ptr<AppState>, std::string> start(const fs::path& root,
                                                            std::uint8_t key_fill, Lines& lines,
                                                            bool with_mirror = true,
                                                            RelayConfig relay = offline_relay()) {
  static const BuiltIns none{};
  const auto keychain = store::OrvalinKeychainAdapter::in_memory(test_key(key_fill));
  StartupInputs inputs;
  inputs.relay = std::move(relay);
  inputs.data_dir = root / "data";
  if (with_mirror) inputs.local_data_dir = root / "local";
  inputs.keychain = &keychain;
  inputs.built_ins = &none;
  inputs.say = lines.say();
  return prepare_state(inputs);
}

inline std::string account_id(AppState& state) {
  auto controller = state.controller->lock();
  return (*controller)->handle_command(R"({"cmd":"account_id"})");
}

}  // namespace orvalin::desktop::testing
