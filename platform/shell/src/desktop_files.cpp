// The desktop entries the shell writes and the links they bring: deep links and start at login.

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core.hpp"
#include "orvalin/platform/files/files.hpp"
#include "orvalin/platform/shell/operations.hpp"

namespace orvalin::platform::shell {

using detail::AppCore;
using detail::user_data_dir;

namespace {

// Quoted for the Exec key of a desktop entry.
std::string desktop_quote(std::string_view arg) {
  // Turns the argument a"b% into "a\"b%%". An empty argument still comes out as a pair of quotes,
  // so it keeps its place on the command line.
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // A single percent sign in Exec begins a field code, so a literal one has to be doubled.
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// A desktop-entry value may not carry line breaks.
std::string one_line(std::string_view s) {
  // Without this a name holding a newline could start another key or group in the entry. Each
  // break becomes one space, so "\r\n" leaves two.
  std::string out(s);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

Result<void, std::string> write_text_file(const std::filesystem::path& path, std::string_view text,
                                          mode_t mode) {
  std::error_code ec;
  // A folder that exists already is no error: ec is set only when the path cannot be made.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return Err("cannot create " + path.parent_path().string() + ": " + ec.message());
  auto written = files::write_file_atomic(
      path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
  if (!written) return Err(written.error().text);
  return {};
}

std::filesystem::path user_config_dir() {
  return g_get_user_config_dir();
}

// The file name of both entries, and also the value put into mimeapps.list, which finds the entry
// in the applications folder by this name. The three must stay the same.
std::string desktop_id(const AppCore& core) {
  return core.ctx.config.identifier + ".desktop";
}

std::filesystem::path autostart_file(const AppCore& core) {
  return user_config_dir() / "autostart" / desktop_id(core);
}

// Sets key=value in the [Default Applications] group of mimeapps.list, keeping every
// other line.
std::string with_default_handler(std::string text, const std::string& key,
                                 const std::string& value) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  const std::string group = "[Default Applications]";
  auto g = std::find(lines.begin(), lines.end(), group);
  if (g == lines.end()) {
    // A blank line sets the new group off from what came before; empty text gets just the header
    // and the entry.
    if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
    lines.push_back(group);
    lines.push_back(key + "=" + value);
  } else {
    auto it = g + 1;
    for (; it != lines.end() && !(it->starts_with("[")); ++it) {
      // The "=" is part of the match, so a key that merely begins with this one is left alone.
      if (it->starts_with(key + "=")) {
        *it = key + "=" + value;
        // Leaves `it` on the replaced line, which does not start with "[", so the insertion below
        // is skipped.
        break;
      }
    }
    // The key was not in the group: it goes in just before the next group header, or at the end of
    // the file when this group is the last.
    if (it == lines.end() || it->starts_with("[")) lines.insert(it, key + "=" + value);
  }
  std::string out;
  for (auto& l : lines)
    out += l + "\n";
  return out;
}

}  // namespace

void detail::remember_links(AppCore& core, const std::vector<std::string>& args, bool announce) {
  // With deep links off, nothing is stored or announced, whatever the arguments hold.
  if (!core.deep_links) return;
  std::vector<std::string> found;
  // An argument counts when it starts with a scheme and a colon and has something after them: for
  // scheme "app", "app:x" is kept and the bare "app:" is not. Case matters in the comparison.
  for (const std::string& arg : args)
    for (const std::string& scheme : core.ctx.config.deep_link_schemes)
      if (arg.size() > scheme.size() + 1 && arg.compare(0, scheme.size() + 1, scheme + ":") == 0)
        found.push_back(arg);
  if (found.empty()) return;
  {
    // Held for the append alone; the event below goes out after the lock is released, so a
    // listener that reads the links does not wait on it.
    std::lock_guard lock(core.links_mutex);
    core.links.insert(core.links.end(), found.begin(), found.end());
  }
  if (announce) {
    // Carries just the links of this call, while core.links keeps gathering them from every call.
    json::Value list = json::Value::array();
    for (auto& l : found)
      list.push_back(l);
    core.app().emit(ops::kEventDeepLink, list);
  }
}

Result<void, std::string> App::register_deep_link_schemes() {
  AppCore& core = *core_;
  if (core.ctx.config.deep_link_schemes.empty()) return {};
  std::string mime;
  for (auto& s : core.ctx.config.deep_link_schemes)
    mime += "x-scheme-handler/" + s + ";";
  // The %u stands outside desktop_quote, which would double its percent sign and stop the launcher
  // from putting the link there.
  std::string entry =
      "[Desktop Entry]\nType=Application\nName=" + one_line(core.ctx.config.product_name) +
      "\nExec=" + desktop_quote(core.exe) + " %u\nMimeType=" + mime +
      "\nNoDisplay=true\nTerminal=false\n";
  std::filesystem::path apps = user_data_dir() / "applications";
  // The entry is written before the list that names it; if this fails, mimeapps.list stays as it
  // was.
  if (auto w = write_text_file(apps / desktop_id(core), entry, 0644); !w) return w;
  std::filesystem::path list = user_config_dir() / "mimeapps.list";
  std::string text;
  {
    // A list that does not exist yet reads as empty text. The block closes the file before it is
    // replaced.
    std::ifstream in(list);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  for (auto& s : core.ctx.config.deep_link_schemes)
    text = with_default_handler(std::move(text), "x-scheme-handler/" + s, desktop_id(core));
  return write_text_file(list, text, 0644);
}

std::vector<std::string> App::current_deep_links() const {
  // Gives back a copy made under the lock. Reading does not clear the links, so a later call
  // returns them again.
  std::lock_guard lock(core_->links_mutex);
  return core_->links;
}

Result<bool, std::string> App::autostart_enabled() const {
  std::error_code ec;
  // The presence of the file is the whole test; its contents are not read. A missing file gives
  // false, not an error.
  bool exists = std::filesystem::exists(autostart_file(*core_), ec);
  if (ec) return Err("cannot read " + autostart_file(*core_).string() + ": " + ec.message());
  return exists;
}

Result<void, std::string> App::enable_autostart() {
  AppCore& core = *core_;
  // The program and each argument are quoted one by one, so an argument with a space stays a
  // single argument at login.
  std::string exec = desktop_quote(core.exe);
  for (auto& a : core.autostart_args)
    exec += " " + desktop_quote(a);
  std::string entry =
      "[Desktop Entry]\nType=Application\nName=" + one_line(core.ctx.config.product_name) +
      "\nExec=" + exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return write_text_file(autostart_file(core), entry, 0644);
}

Result<void, std::string> App::disable_autostart() {
  std::error_code ec;
  // Removing a file that is not there sets no error, so disabling twice succeeds.
  std::filesystem::remove(autostart_file(*core_), ec);
  if (ec) return Err("cannot remove " + autostart_file(*core_).string() + ": " + ec.message());
  return {};
}

}  // namespace orvalin::platform::shell
