#pragma once

#include <cstdint>
#include <string>

namespace orvalin::platform::files {

enum class FileErrorKind : std::uint8_t {
  System,        // a system call failed; `code` holds its errno
  NotRegular,    // the path names something other than a regular file
  TooLarge,      // the file is larger than the reader allows
  OpenToOthers,  // group or others have permission bits on a file that must be private
  // The new file is in place under its name, but its folder could not be synced, so the
  // rename may not survive a crash; `code` holds the sync's errno.
  NotSynced,
};

struct FileError {
  FileErrorKind kind = FileErrorKind::System;
  int code = 0;  // errno of the failed call; 0 for the checks of this layer
  // What failed, on which path and why: "cannot rename x/a.tmp: No space left on device".
  std::string text;
};

}  // namespace orvalin::platform::files
