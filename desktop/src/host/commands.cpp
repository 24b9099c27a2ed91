/*
 * Carries out the shell's native requests as controller calls and disk writes, each ending in a
 * value or one error text. The account requests share the controller lock in AppState: an ordinary
 * command runs and saves while holding it, the delivery wait holds it only to sign, and a restore
 * takes it once the backup is open. Deleting the account sets a flag that turns later saves into
 * no-ops. Saving a file needs no controller: it decodes the data, cleans the suggested name and
 * tries numbered names until one can be created.
 */
#include "commands.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "orvalin/app/error.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/app/save_rule.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/platform/files/files.hpp"
#include "persistence.hpp"

namespace orvalin::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFallbackName = "orvalin-file.bin";
constexpr std::size_t kMaxNameChars = 120;
// What the user saves (attachments, backups) may be private, so only its owner may read it.
constexpr mode_t kSavedFileMode = 0600;

// Control characters, bidi controls and the seven that some file systems refuse.
bool is_dropped(gunichar c) {
  if (c <= 0x1f || (c >= 0x7f && c <= 0x9f) || app::is_bidi_control(c)) return true;
  constexpr std::string_view kRefused = "\"*:<>?|";
  // The cast to char is meaningful only below 0x80: without that check U+012A would be cut to 0x2A
  // and dropped as an asterisk. Slashes are not in the set because clean_file_name has already cut
  // them off.
  return c < 0x80 && kRefused.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_white_space(gunichar c) {
  // White_Space: GLib's spaces and separators, plus NEL, which it counts as a control.
  return g_unichar_isspace(c) || c == 0x85;
}

std::u32string code_points(std::string_view text) {
  // Malformed bytes become U+FFFD here, because g_utf8_next_char and g_utf8_get_char below require
  // valid UTF-8.
  g_autofree gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::u32string out;
  for (const gchar* p = valid; *p != '\0'; p = g_utf8_next_char(p))
    out.push_back(g_utf8_get_char(p));
  return out;
}

std::string to_utf8(const std::u32string& points) {
  std::string out;
  for (const char32_t c : points) {
    std::array<gchar, 6> buffer{};
    const gint length = g_unichar_to_utf8(c, buffer.data());
    out.append(buffer.data(), static_cast<std::size_t>(length));
  }
  return out;
}

// Works on its own upper-cased copy, so "com1" matches as well as "COM1"; "COM10" does not, as the
// length must be exactly four.
bool is_reserved_stem(std::string stem) {
  for (char& c : stem)
    c = g_ascii_toupper(c);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// Path names may hold bytes that are not UTF-8. The result is text for messages and answers, and
// may differ from the real path where such bytes were replaced.
std::string display_path(const fs::path& path) {
  g_autofree gchar* shown = g_utf8_make_valid(path.c_str(), -1);
  return shown;
}

// Creates the file only where nothing is yet, and removes it again when the write fails.
// A failure names the folder it tried.
Result<bool, std::string> write_new_file(const fs::path& path, mode_t mode,
                                         std::span<const std::uint8_t> bytes) {
  const auto failed = [&path](int error) {
    return Err{"could not save to " + display_path(path.parent_path()) + ": " +
               std::strerror(error)};
  };
  // O_EXCL makes the existence test and the creation one step, so a file that appears between two
  // tries is not overwritten. An existing symbolic link counts as taken too, and either case comes
  // back as false, not as an error.
  platform::files::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.ok()) {
    if (errno == EEXIST) return false;
    return failed(errno);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is copied before unlink can change errno. A write of zero bytes sets no errno,
      // so it is reported as EIO instead of being retried forever.
      const int error = n < 0 ? errno : EIO;
      ::unlink(path.c_str());
      return failed(error);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so success is not claimed before this.
  if (fd.close() != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return failed(error);
  }
  return true;
}

}  // namespace

Result<std::string, std::string> command_body(AppState& state, std::string_view body) {
  // The guard lives until the function returns, so the save below stores the state this request
  // left, with no other command in between.
  auto controller = state.controller->lock();
  if (!controller) return Err{std::move(controller).error()};
  std::string response = (*controller)->handle_command(body);
  const bool was_dirty = std::exchange((*controller)->dirty, false);
  // A send's own durability save holds all it changed but the relay's acceptance, which
  // the save at exit keeps and a restart after a crash only offers again.
  if (app::should_save(body, was_dirty, (*controller)->saved_by_send()))
    save_after_command(state, **controller);
  // A failed save is only logged by save_after_command; the caller still gets the response, since
  // the controller has already handled the request.
  return response;
}

Result<bool, std::string> wait_for_delivery_body(AppState& state) {
  std::array<std::uint8_t, 32> route{};
  client::transport::PollAuth auth;
  {
    auto controller = state.controller->lock();
    if (!controller) return Err{std::move(controller).error()};
    const auto& id = (*controller)->client.account_id();
    std::copy(id.begin(), id.end(), route.begin());
    if (std::all_of(route.begin(), route.end(), [](std::uint8_t b) { return b == 0; }))
      return false;
    const std::int64_t t = (*controller)->transport->proof_time();
    auth = (*controller)->client.sign_poll_auth(t);
  }
  auto woke = state.transport->wait(route, auth);
  // A failed wait answers false just like a quiet one; the error result is left for a lock that
  // was refused.
  return woke.ok() && *woke;
}

Result<void, std::string> restore_backup_body(AppState& state, std::string_view data_b64,
                                              std::string_view passphrase) {
  auto file = platform::crypto::from_base64(data_b64);
  if (!file) return Err{std::string("invalid backup file")};
  auto restored = app::AppController::import_backup(state.relay.transport(), *file, passphrase);
  // Comes before the error check, so the decoded backup is wiped whether or not the import
  // succeeded.
  platform::crypto::wipe(*file);
  if (!restored) return Err{app::display_text(restored.error())};
  // Must precede the save and the swap, or the restored controller would run without the content
  // store and the save hooks. The durability hook refers to the state, not to this object, so it
  // stays valid after the move below.
  attach_durability(state, *restored);

  auto controller = state.controller->lock();
  if (!controller) return Err{std::move(controller).error()};
  // The swap waits for a successful save; on an error the running controller stays in place.
  if (auto saved = persist_snapshot(state, *restored); !saved) return saved;
  **controller = std::move(*restored);
  return {};
}

Result<void, std::string> delete_account_body(AppState& state, std::string_view scope,
                                              const store::OrvalinKeychainAdapter& keychain) {
  // Held to the end, so no command can save between the removal of the files and the setting of
  // the erased flag.
  auto controller = state.controller->lock();
  if (!controller) return Err{std::move(controller).error()};
  if (auto deleted = keychain.delete_root_key(); !deleted)
    return Err{"could not remove the device key from the OS keychain (" + deleted.error().text() +
               "); nothing was deleted — unlock your system keychain and try again"};
  if (scope == "everyone") {
    const auto summary = (*controller)->delete_for_everyone_all();
    // Unreached peers do not stop the deletion; they are only counted in the log.
    const auto failures = summary.value("failures", std::uint64_t{0});
    if (failures > 0)
      std::fprintf(stderr,
                   "orvalin-desktop: erase for everyone: %llu peers wiped, %llu groups ended, "
                   "%llu could not be reached\n",
                   static_cast<unsigned long long>(summary.value("peers_wiped", std::uint64_t{0})),
                   static_cast<unsigned long long>(summary.value("groups_ended", std::uint64_t{0})),
                   static_cast<unsigned long long>(failures));
  }
  remove_state_files(state);
  state.erased.store(true);
  return {};
}

std::string clean_file_name(std::string_view name) {
  // Both separators count, whatever the platform: "docs\a/b.txt" becomes "b.txt". A name ending in
  // a separator is left empty and gets the fallback name.
  const std::size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::u32string points = code_points(name);

  const auto trim_front = [&points](auto drop) {
    points.erase(points.begin(), std::find_if_not(points.begin(), points.end(), drop));
  };
  const auto is_dot = [](char32_t c) { return c == '.'; };
  const auto is_dot_or_space = [](char32_t c) { return c == '.' || is_white_space(c); };
  trim_front([](char32_t c) { return is_white_space(c); });
  while (!points.empty() && is_white_space(points.back()))
    points.pop_back();
  trim_front(is_dot);
  std::erase_if(points, [](char32_t c) { return is_dropped(c); });
  // Dots and white space may surface only once the dropped characters are gone
  // ("\x01.bashrc"), so they go again: the name never becomes a dot file.
  trim_front(is_dot_or_space);
  app::cut_keeping_extension(points, kMaxNameChars);
  // Runs after the cut, which can leave a dot or a space at the new end.
  while (!points.empty() && (points.back() == '.' || points.back() == ' '))
    points.pop_back();
  if (points.empty()) return std::string(kFallbackName);

  std::string cleaned = to_utf8(points);
  // The stem is what precedes the last dot, so "nul.txt" is tested as "nul" and replaced by the
  // fallback name.
  const std::size_t dot = cleaned.rfind('.');
  if (is_reserved_stem(dot == std::string::npos ? cleaned : cleaned.substr(0, dot)))
    return std::string(kFallbackName);
  return cleaned;
}

std::string numbered_name(const std::string& name, unsigned n) {
  const std::string number = " (" + std::to_string(n) + ")";
  const std::size_t dot = name.rfind('.');
  // The number goes before the last dot only: "archive.tar.gz" with 2 becomes "archive.tar
  // (2).gz". A sole leading dot does not start an extension, so the number is appended.
  if (dot == std::string::npos || dot == 0) return name + number;
  return name.substr(0, dot) + number + name.substr(dot);
}

Result<std::string, std::string> save_file_body(const Result<fs::path, std::string>& downloads,
                                                std::string_view name, std::string_view data_b64) {
  const auto bytes = platform::crypto::from_base64(data_b64);
  if (!bytes) return Err{std::string("invalid file data")};
  if (!downloads) return Err{"no Downloads folder: " + downloads.error()};
  const std::string cleaned = clean_file_name(name);
  // Only a taken name leads to another round; any other failure ends the loop. With "report.pdf"
  // and "report (1).pdf" present, n = 0 and n = 1 answer false and n = 2 writes "report (2).pdf".
  for (unsigned n = 0;; ++n) {
    const fs::path target = *downloads / (n == 0 ? cleaned : numbered_name(cleaned, n));
    auto written = write_new_file(target, kSavedFileMode, *bytes);
    if (!written) return Err{std::move(written).error()};
    if (*written) return display_path(target);
  }
}

}  // namespace orvalin::desktop
