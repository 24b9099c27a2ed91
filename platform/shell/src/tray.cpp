// The tray icon and its menu.

#include <sys/stat.h>

#include "core.hpp"

namespace orvalin::platform::shell {

using detail::AppCore;
using detail::error_text;
using detail::GPtr;
using detail::icon_valid;
using detail::pixbuf_of;

namespace {

void on_tray_item(GtkMenuItem* item, gpointer data) {
  auto& core = *static_cast<AppCore*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "orvalin-item-id"));
  if (core.tray.on_menu && id != nullptr) {
    App app = core.app();
    core.tray.on_menu(app, id);
  }
}

std::filesystem::path runtime_dir(const AppCore& core) {
  return std::filesystem::path(g_get_user_runtime_dir()) / core.ctx.config.identifier;
}

}  // namespace

Result<Tray, std::string> App::create_tray(TrayOptions options) {
  ORVALIN_ASSERT(on_main_thread(), "the tray is made on the main thread");
  AppCore& core = *core_;
  if (core.indicator != nullptr) return Err(std::string("the tray icon exists already"));
  if (!icon_valid(options.icon)) return Err(std::string("tray icon pixels do not match its size"));
  // An indicator lives on the session bus; without one the library fails later, inside its
  // own callbacks, on memory it has already freed.
  GError* bus_error = nullptr;
  GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error));
  if (bus == nullptr) {
    std::string text = error_text(bus_error);
    g_clear_error(&bus_error);
    return Err("no session bus for the tray icon: " + text);
  }
  // An indicator takes its icon by name from a folder; the folder is private to the user.
  std::filesystem::path dir = runtime_dir(core) / "tray";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Err("cannot create " + dir.string() + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);
  GPtr<GdkPixbuf> pixbuf(pixbuf_of(options.icon));
  std::string file = (dir / (options.id + ".png")).string();
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &error, nullptr)) {
    std::string text = error_text(error);
    g_clear_error(&error);
    return Err("cannot write the tray icon: " + text);
  }
  // Where no tray host runs, the library falls back to a status icon and looks for this folder
  // in the icon theme's search path; its loop only stops early on a match, else it reads past
  // the end of the path list until it meets a word that is not zero (a read fault where that
  // memory is zeroed, as under the sanitizer). With the folder already listed, it matches.
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gchar** search = nullptr;
  gtk_icon_theme_get_search_path(theme, &search, nullptr);
  const bool listed = search != nullptr && g_strv_contains(search, dir.c_str());
  g_strfreev(search);
  if (!listed) gtk_icon_theme_append_search_path(theme, dir.c_str());
  core.tray = std::move(options);
  core.indicator =
      app_indicator_new_with_path(core.tray.id.c_str(), core.tray.id.c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
  if (core.indicator == nullptr) return Err(std::string("the tray icon could not be created"));
  app_indicator_set_title(core.indicator, core.tray.tooltip.c_str());
  app_indicator_set_icon_full(core.indicator, core.tray.id.c_str(), core.tray.tooltip.c_str());
  core.tray_menu = gtk_menu_new();
  for (const TrayMenuItem& item : core.tray.menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    g_object_set_data_full(G_OBJECT(entry), "orvalin-item-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(on_tray_item), &core);
    gtk_menu_shell_append(GTK_MENU_SHELL(core.tray_menu), entry);
    gtk_widget_show(entry);
  }
  app_indicator_set_menu(core.indicator, GTK_MENU(core.tray_menu));
  app_indicator_set_status(core.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return Tray(core_, core.tray.id);
}

}  // namespace orvalin::platform::shell
