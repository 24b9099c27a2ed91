#include "orvalin/test_support/files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "orvalin/fatal.hpp"

namespace orvalin::test_support {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  ORVALIN_ASSERT(::mkdtemp(tmpl.data()) != nullptr, "a test can make a temporary directory");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const std::filesystem::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary) << text;
}

std::vector<std::string> read_gzip_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  gzFile f = gzopen(file.c_str(), "rb");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot open " << file;
    return lines;
  }
  std::string current;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) {
    for (int i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        if (!current.empty() && current.back() == '\r') current.pop_back();
        if (!current.empty()) lines.push_back(std::move(current));
        current.clear();
      } else {
        current.push_back(buf[i]);
      }
    }
  }
  int err = Z_OK;
  const char* msg = gzerror(f, &err);
  EXPECT_TRUE(n == 0 && (err == Z_OK || err == Z_STREAM_END)) << "gzip error: " << msg;
  if (!current.empty()) lines.push_back(std::move(current));
  gzclose(f);
  return lines;
}

std::filesystem::path source_path(std::string_view relative) {
  const char* root = std::getenv("ORVALIN_SOURCE_DIR");
  ORVALIN_ASSERT(root != nullptr, "ctest sets ORVALIN_SOURCE_DIR for every test");
  return std::filesystem::path(root) / relative;
}

}  // namespace orvalin::test_support
