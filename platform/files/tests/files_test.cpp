/*
 * Checks reading, atomic replacement and folder syncing against real files in a temporary
 * directory. The fixture gives a test its own directory and helpers that look at the outcome from
 * outside, through lstat and an owner-only read. The write tests go from plain success, through
 * failures up to the rename, which must leave the old bytes, to a failed folder sync after it,
 * which must leave the new ones. The read tests run both readers over the same accepted and
 * refused paths, then compare page-backed contents byte by byte.
 */
#include "orvalin/platform/files/files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "orvalin/test_support/files.hpp"

namespace orvalin::platform::files {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class Files : public ::testing::Test {
 protected:
  // Uses lstat so that a symbolic link would report its own mode, not its target's. The mask drops
  // the file type and keeps the permission, set-id and sticky bits.
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // The temporary stream closes at the end of its statement, so the text is written out before the
  // chmod. The chmod is needed because the mode of a newly created file depends on the umask.
  static void write_plain(const fs::path& path, const std::string& text, unsigned mode) {
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // A failed read is recorded as a test failure and comes back as nullopt, just as a missing file
  // does. Neither compares equal to a Bytes value, not even an empty one.
  static std::optional<Bytes> read(const fs::path& path) {
    auto got = read_file(path, {.max_bytes = 1 << 20, .owner_only = true});
    EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().text);
    return got.ok() ? *got : std::nullopt;
  }

  // Must stay declared before dir, which is initialised from it.
  test_support::TempDir temp_{"orvalin-files-test"};
  const fs::path dir = temp_.path();
};

// Only the last extension is swapped, and a name without one gains it. A path already ending in
// .tmp gets a second .tmp, since swapping would give the target's own path.
TEST(TemporaryPath, ReplacesTheExtension) {
  EXPECT_EQ(temporary_path("d/orvalin-snapshot.bin"), fs::path("d/orvalin-snapshot.tmp"));
  EXPECT_EQ(temporary_path("d/orvalin-account.mirror"), fs::path("d/orvalin-account.tmp"));
  EXPECT_EQ(temporary_path("d/root"), fs::path("d/root.tmp"));
  EXPECT_EQ(temporary_path("d/x.tmp"), fs::path("d/x.tmp.tmp"));
}

TEST_F(Files, WriteReplacesTheFileWithExactlyItsModeAndLeavesNoTemporary) {
  const fs::path file = dir / "state.bin";
  // A stale temporary file from a crash, with loose bits, is replaced.
  write_plain(temporary_path(file), "stale", 0644);
  ASSERT_TRUE(write_file_atomic(file, Bytes{1, 2, 3}).ok());
  // A umask that would strip the owner's write bit does not change the mode.
  const mode_t old_mask = ::umask(0277);
  // With this umask a file created as 0600 comes out as 0400, so the 0600 expected below shows
  // that the umask had no say. The umask belongs to the whole process and is put back before the
  // first ASSERT, which could leave the test early.
  const auto second = write_file_atomic(file, Bytes{9});
  ::umask(old_mask);
  ASSERT_TRUE(second.ok()) << second.error().text;
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read(file), Bytes{9});
  EXPECT_FALSE(fs::exists(temporary_path(file)));

  // Empty contents are a valid write: the file exists afterwards and reads back as an empty
  // vector, not as nullopt.
  ASSERT_TRUE(write_file_atomic(file, Bytes{}, 0400).ok());
  EXPECT_EQ(mode_of(file), 0400u);
  EXPECT_EQ(read(file), Bytes{});
}

TEST_F(Files, FailedWriteKeepsThePreviousFile) {
  const fs::path file = dir / "state.bin";
  ASSERT_TRUE(write_file_atomic(file, Bytes{7}).ok());
  // A non-empty directory where the temporary file goes cannot be replaced.
  fs::create_directories(temporary_path(file) / "x");
  auto blocked = write_file_atomic(file, Bytes{8});
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().kind, FileErrorKind::System);
  EXPECT_EQ(blocked.error().code, EEXIST);
  // rfind with position 0 matches only at the start, so this is a prefix check that leaves the
  // system's wording open.
  EXPECT_EQ(blocked.error().text.rfind("cannot create " + temporary_path(file).string(), 0), 0u);
  EXPECT_EQ(read(file), Bytes{7});
  EXPECT_TRUE(fs::exists(temporary_path(file) / "x"));  // not ours to remove

  // A non-empty directory in the target's place fails the rename; the temporary goes.
  const fs::path target = dir / "taken.bin";
  fs::create_directories(target / "x");
  auto renamed = write_file_atomic(target, Bytes{8});
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().text.rfind("cannot rename", 0), 0u);
  EXPECT_FALSE(fs::exists(temporary_path(target)));

  // The first path has no parent folder; the second uses the regular file state.bin as if it were
  // one.
  for (const fs::path& missing : {dir / "nowhere" / "state.bin", dir / "state.bin" / "a.bin"}) {
    SCOPED_TRACE(missing.string());
    auto failed = write_file_atomic(missing, Bytes{8});
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().code, 0);
  }
  EXPECT_EQ(read(file), Bytes{7});

  // Permission bits do not hold the superuser back, so only others can see this refusal.
  if (::geteuid() != 0) {
    // Mode 0500 lets the folder be entered but no entry be created in it, while the file inside
    // stays readable.
    const fs::path locked = dir / "locked";
    fs::create_directory(locked);
    ASSERT_TRUE(write_file_atomic(locked / "state.bin", Bytes{7}).ok());
    ASSERT_EQ(::chmod(locked.c_str(), 0500), 0);
    EXPECT_FALSE(write_file_atomic(locked / "state.bin", Bytes{8}).ok());
    EXPECT_EQ(read(locked / "state.bin"), Bytes{7});
    // Entries of a folder without write permission cannot be deleted, so the bits go back before
    // the test ends.
    ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
  }
}

// NotSynced differs from the other write errors: the rename has already happened, so the caller
// finds the new bytes in place although the write reports failure.
TEST_F(Files, AFolderThatDoesNotSyncLeavesTheNewFileAndSaysSo) {
  const fs::path file = dir / "state.bin";
  ASSERT_TRUE(write_file_atomic(file, Bytes{7}).ok());
  testing::fail_next_directory_sync(EIO);
  auto failed = write_file_atomic(file, Bytes{8});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, FileErrorKind::NotSynced);
  EXPECT_EQ(failed.error().code, EIO);
  EXPECT_EQ(failed.error().text, "cannot sync " + dir.string() + ": " + std::strerror(EIO));
  EXPECT_EQ(read(file), Bytes{8});
  EXPECT_FALSE(fs::exists(temporary_path(file)));
  // Once only; a replaced file is in place before its folder is synced.
  ASSERT_TRUE(replace_file(file, Bytes{9}).ok());
  EXPECT_EQ(read(file), Bytes{9});
  EXPECT_TRUE(sync_directory(dir).ok());
  EXPECT_EQ(sync_directory(dir / "missing").error().kind, FileErrorKind::NotSynced);
}

TEST_F(Files, ReadRefusesWhatIsNotAPrivateRegularFileOfItsSize) {
  const fs::path file = dir / "key";
  write_plain(file, "0123456789", 0600);
  fs::create_symlink(file, dir / "link");
  write_plain(dir / "open", "x", 0640);
  fs::create_directory(dir / "sub");
  struct Case {
    const char* name;
    fs::path path;
    ReadRules rules;
    // Empty when the read must succeed.
    std::optional<FileErrorKind> error;
  };
  // The file holds 10 bytes, so a limit of 10 passes and 9 fails: the limit is inclusive. The link
  // points to that same acceptable file, so only its being a link can refuse it. The directory is
  // tried without the owner-only rule, so its mode cannot be the reason.
  const Case cases[] = {
      {"exact size", file, {10, true}, std::nullopt},
      {"one byte too large", file, {9, true}, FileErrorKind::TooLarge},
      {"a link", dir / "link", {10, true}, FileErrorKind::System},
      {"open to the group", dir / "open", {10, true}, FileErrorKind::OpenToOthers},
      {"open, allowed", dir / "open", {10, false}, std::nullopt},
      {"a directory", dir / "sub", {10, false}, FileErrorKind::NotRegular},
  };
  // Both readers make the same checks.
  const auto check = [](const Case& c, const auto& got) {
    // An ASSERT in a lambda leaves only the lambda, which is enough to keep the lines below from
    // using an error or a value that is not there.
    ASSERT_EQ(got.ok(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(got.error().kind, *c.error);
      EXPECT_NE(got.error().text.find(c.path.string()), std::string::npos);
    } else {
      EXPECT_TRUE(got->has_value());
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c, read_file(c.path, c.rules));
    check(c, read_file_pages(c.path, c.rules));
  }
  EXPECT_EQ(read(file), Bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
  // A missing file is no error: the result is ok and holds an empty optional, so callers have to
  // test both levels.
  auto missing = read_file(dir / "missing", {10, true});
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  auto missing_pages = read_file_pages(dir / "missing", {10, true});
  ASSERT_TRUE(missing_pages.ok());
  EXPECT_FALSE(missing_pages->has_value());
}

// Into pages of their own, small and large files read back as they are, and a buffer
// that moves keeps its bytes.
TEST_F(Files, ReadIntoPagesGivesTheFileAsItIs) {
  // Covers an empty file, one far smaller than a page, and one of 2097155 bytes, 3 past 2 MiB,
  // which does not end on a page boundary.
  for (const std::size_t size : {std::size_t{0}, std::size_t{5}, (std::size_t{2} << 20) + 3}) {
    SCOPED_TRACE(size);
    Bytes bytes(size);
    // The pattern starts 7, 138, 13 and repeats only after 256 bytes, so shifted or swapped bytes
    // would show up.
    for (std::size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    const fs::path file = dir / "pages";
    ASSERT_TRUE(write_file_atomic(file, bytes).ok());
    auto got = read_file_pages(file, {.max_bytes = size, .owner_only = true});
    ASSERT_TRUE(got.ok() && got->has_value());
    PageBytes moved = std::move(**got);
    // The moved-from buffer must report size 0, so that only one object still refers to the bytes.
    EXPECT_EQ((**got).size(), 0u);
    EXPECT_TRUE(std::ranges::equal(moved.span(), bytes));
    // Shrinking keeps the leading bytes: size 5 leaves the first 2, and size 0 stays 0.
    moved.shrink(size / 2);
    EXPECT_TRUE(std::ranges::equal(moved.span(), std::span(bytes).first(size / 2)));
  }
}

}  // namespace
}  // namespace orvalin::platform::files
