// Single instance: the lock, and the command lines of second launches.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core.hpp"

namespace orvalin::platform::shell {

using detail::AppCore;
using detail::error_text;

int detail::on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto& core = *static_cast<AppCore*>(data);
  // The first command line to arrive is this process's own launch; later ones come from second
  // launches and are handled below.
  if (!core.started) {
    first_launch(core);
    return 0;
  }
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args;
  // Starts at 1 to leave out the program name.
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  // Links are stored and announced before the host's handler runs, so the handler already finds
  // them among the current deep links.
  remember_links(core, args, true);
  if (core.on_second_instance) {
    App app = core.app();
    core.on_second_instance(app, args, cwd != nullptr ? cwd : "");
  }
  return 0;
}

Result<void, std::string> detail::claim_single_instance(const std::shared_ptr<AppCore>& core,
                                                        int argc, char** argv) {
  GError* error = nullptr;
  // Without a session bus GApplication carries on as a lone instance; the lock file
  // below still keeps a second copy away from the same account.
  if (!g_application_register(G_APPLICATION(core->gapp), nullptr, &error)) {
    std::string text = error_text(error);
    g_clear_error(&error);
    return Err("cannot register the application: " + text);
  }
  // Another process holds the application's name. Running as a remote hands this command line over
  // to that process, and this one then ends with success without returning to its caller.
  if (g_application_get_is_remote(G_APPLICATION(core->gapp))) {
    g_application_run(G_APPLICATION(core->gapp), argc, argv);
    std::exit(0);
  }
  return {};
}

Result<void, std::string> detail::take_instance_lock(AppCore& core) {
  App app = core.app();
  auto dir = app.app_data_dir();
  if (!dir) return Err(std::move(dir).error());
  ::chmod(dir->c_str(), 0700);
  std::filesystem::path lock = *dir / "instance.lock";
  // The descriptor stays open in core because the lock lasts only as long as it does. O_CLOEXEC
  // keeps programs started from here from inheriting it and holding the lock on.
  core.lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (core.lock_fd < 0) return Err("cannot open " + lock.string() + ": " + std::strerror(errno));
  // LOCK_NB makes a held lock fail at once instead of waiting. That case ends the process with
  // status 0; other failures go back as errors. The file itself remaining on disk means nothing,
  // since only the lock counts.
  if (::flock(core.lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      std::fprintf(stderr, "%s is already running\n", core.ctx.config.product_name.c_str());
      std::exit(0);
    }
    return Err("cannot lock " + lock.string() + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace orvalin::platform::shell
