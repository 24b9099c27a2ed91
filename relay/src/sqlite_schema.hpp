#pragma once

// The store's tables, how files of earlier versions are brought up to them, and the file's
// format version, which a newer build's file is refused by.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>

#include "orvalin/result.hpp"

namespace orvalin::relay::detail {

extern const char* const kSchema;
// The format of the file, kept in SQLite's user_version: 0 before it was kept.
inline constexpr int kFormatVersion = 1;

std::string pragma_text(sqlite3* db, const char* sql);
std::optional<std::int64_t> pragma_int(sqlite3* db, const char* sql);
bool upgrade_schema(sqlite3* db);
std::string newer_format_text(const std::string& path, std::int64_t version);
Result<std::int64_t, std::string> format_in_header(const std::string& path);

}  // namespace orvalin::relay::detail
