#include "orvalin/app/content_store.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "orvalin/platform/files/files.hpp"

namespace orvalin::app {
namespace {

namespace fs = std::filesystem;
namespace files = platform::files;

// Content files are never larger than the largest attachment sealed.
constexpr std::size_t kMaxContentBytes = std::size_t{64} << 20;

// A name the room hands out or lists: one plain entry of its folder.
bool plain_name(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

class FolderContentStore final : public ContentStore {
 public:
  explicit FolderContentStore(fs::path dir) : dir_(std::move(dir)) {}

  Result<void, std::string> put(std::string_view name,
                                std::span<const std::uint8_t> bytes) override {
    if (!plain_name(name)) return Err{"not a content file name: " + std::string(name)};
    if (auto made = make_folder(); !made) return made;
    auto written = files::write_file_atomic(dir_ / std::string(name), bytes, 0600);
    if (!written) return Err{written.error().text};
    return {};
  }

  Result<std::optional<std::vector<std::uint8_t>>, std::string> get(
      std::string_view name) const override {
    if (!plain_name(name)) return std::optional<std::vector<std::uint8_t>>();
    auto read = files::read_file(dir_ / std::string(name),
                                 {.max_bytes = kMaxContentBytes, .owner_only = false});
    if (!read) return Err{read.error().text};
    return std::move(*read);
  }

  void remove(std::string_view name) override {
    if (plain_name(name)) ::unlink((dir_ / std::string(name)).c_str());
  }

  std::vector<std::string> list() const override {
    std::vector<std::string> out;
    DIR* dir = ::opendir(dir_.c_str());
    if (dir == nullptr) return out;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (plain_name(name)) out.emplace_back(name);
    }
    ::closedir(dir);
    return out;
  }

  std::optional<std::string> stamp(std::string_view name) const override {
    if (!plain_name(name)) return std::nullopt;
    struct stat st {};
    if (::lstat((dir_ / std::string(name)).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return std::nullopt;
    // A write in place moves the times, a rename the inode.
    return std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
           std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
           std::to_string(st.st_mtim.tv_nsec) + ':' + std::to_string(st.st_ctim.tv_sec) + '.' +
           std::to_string(st.st_ctim.tv_nsec);
  }

 private:
  // The folder's own entry is made durable before the first file in it is relied on. A
  // folder found already there may be one whose making never reached the disk (a crash
  // after an earlier mkdir), so its parent is synced all the same, once per process.
  Result<void, std::string> make_folder() {
    if (made_) return {};
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
      return Err{"cannot create " + dir_.string() + ": " + std::strerror(errno)};
    struct stat st {};
    if (::lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return Err{dir_.string() + " is not a directory"};
    if (auto synced = files::sync_directory(files::parent_directory(dir_)); !synced)
      return Err{synced.error().text};
    made_ = true;
    return {};
  }

  fs::path dir_;
  bool made_ = false;
};

}  // namespace

std::unique_ptr<ContentStore> folder_content_store(fs::path dir) {
  return std::make_unique<FolderContentStore>(std::move(dir));
}

Result<void, std::string> MemoryContentStore::put(std::string_view name,
                                                  std::span<const std::uint8_t> bytes) {
  if (refuse_puts) return Err{std::string("the room refuses files")};
  files.insert_or_assign(std::string(name), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  return {};
}

Result<std::optional<std::vector<std::uint8_t>>, std::string> MemoryContentStore::get(
    std::string_view name) const {
  const auto it = files.find(name);
  if (it == files.end()) return std::optional<std::vector<std::uint8_t>>();
  return std::optional<std::vector<std::uint8_t>>(it->second);
}

void MemoryContentStore::remove(std::string_view name) {
  if (const auto it = files.find(name); it != files.end()) files.erase(it);
}

std::optional<std::string> MemoryContentStore::stamp(std::string_view name) const {
  const auto it = files.find(name);
  if (it == files.end()) return std::nullopt;
  const std::string_view bytes(reinterpret_cast<const char*>(it->second.data()), it->second.size());
  return std::to_string(bytes.size()) + ':' + std::to_string(std::hash<std::string_view>{}(bytes));
}

std::vector<std::string> MemoryContentStore::list() const {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : files)
    out.push_back(name);
  return out;
}

}  // namespace orvalin::app
