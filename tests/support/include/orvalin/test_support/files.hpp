#pragma once

// Folders and files of a test: a private temporary directory that goes with its value,
// whole files as text, and files of the source tree.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvalin::test_support {

// A fresh directory (mode 0700) under the system's temporary folder, removed with all it
// holds when the value goes. A test that cannot have one stops at once.
class TempDir {
 public:
  // `prefix` names the directory, so that a leftover shows whose it was.
  explicit TempDir(std::string_view prefix = "orvalin-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name, as text for command lines.
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The whole file, or empty when it cannot be read.
std::string read_text(const std::filesystem::path& file);
void write_text(const std::filesystem::path& file, std::string_view text);
// The non-empty lines of a gzip-compressed text file (vectors ship so, as published); a
// file that cannot be read fails the test.
std::vector<std::string> read_gzip_lines(const std::filesystem::path& file);

// A path under the source tree, which ctest names in ORVALIN_SOURCE_DIR; vectors shared by
// several packages' tests are read from their one copy there.
std::filesystem::path source_path(std::string_view relative);

}  // namespace orvalin::test_support
