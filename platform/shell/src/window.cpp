// The windows: making each with its web view, navigation and window events, drag and resize.

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bridge_scripts.hpp"
#include "core.hpp"
#include "orvalin/platform/shell/operations.hpp"

namespace orvalin::platform::shell {

using detail::AppCore;
using detail::BridgeTarget;
using detail::GPtr;
using detail::icon_valid;
using detail::is_own_uri;
using detail::on_main;
using detail::origin_of;
using detail::pixbuf_of;
using detail::slot_of;
using detail::WindowSlot;

// Gives a null pointer for an unknown label, which the callers treat as a window that is gone. The
// result points into the map and must not be kept beyond the entry's life.
WindowSlot* detail::slot_of(AppCore& core, std::string_view label) {
  auto it = core.windows.find(label);
  return it == core.windows.end() ? nullptr : &it->second;
}

namespace {

// Runs the window's handlers for one event; answers whether one of them kept it open.
bool dispatch_window_event(AppCore& core, const std::string& label, WindowEventKind kind) {
  WindowSlot* slot = slot_of(core, label);
  // With no window there is nobody to object, so a close request goes ahead.
  if (slot == nullptr) return false;
  WindowEvent event{kind};
  Window window = *core.app().window(label);
  auto handlers = slot->handlers;  // a handler may register another
  for (auto& h : handlers)
    h(window, event);
  // One event object passes through all handlers, so a later handler sees what an earlier one set,
  // and a single objection is enough.
  return event.close_prevented;
}

// Origins are compared whole, so a test origin admits any path on it but not another port or
// scheme.
bool navigation_allowed(const AppCore& core, std::string_view uri) {
  if (is_own_uri(uri) || uri == "about:blank") return true;
  for (const std::string& o : core.test_origins)
    if (origin_of(uri) == o) return true;
  return false;
}

// TRUE tells WebKit the decision has been made here; FALSE leaves it to WebKit's default, which
// goes ahead. Requests for a new window are dropped whatever their address, and response decisions
// fall through to the default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto& core = *static_cast<AppCore*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    // The null test must come first, because a string_view cannot be built from a null pointer.
    if (uri == nullptr || !navigation_allowed(core, uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Camera, location, pointer lock and the rest: the page asks for none of them.
  webkit_permission_request_deny(request);
  // TRUE marks the request as answered, so WebKit's default handling does not run after the
  // denial.
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer data) {
  auto* slot = static_cast<WindowSlot*>(data);
  // In this signal TRUE suppresses the menu, so it appears only in windows configured with
  // developer tools.
  return slot->config.devtools ? FALSE : TRUE;
}

// Width in pixels of the strip along each edge that starts a resize.
constexpr int kResizeBorder = 6;

// Where an undecorated window is grabbed for resizing: near an edge, and only while it is
// neither maximized nor fixed in size.
std::optional<GdkWindowEdge> edge_at(WindowSlot& s, double x, double y) {
  GtkWindow* w = GTK_WINDOW(s.window);
  if (s.config.decorations || !gtk_window_get_resizable(w) || gtk_window_is_maximized(w))
    return std::nullopt;
  // The pointer handlers are connected to the view, so their coordinates are relative to it and
  // its size is the one to measure against.
  int width = gtk_widget_get_allocated_width(GTK_WIDGET(s.view));
  int height = gtk_widget_get_allocated_height(GTK_WIDGET(s.view));
  // With a width of 800, x from 0 up to but not including 6 is the left strip and x from 794 on is
  // the right one.
  bool left = x < kResizeBorder, right = x >= width - kResizeBorder;
  bool top = y < kResizeBorder, bottom = y >= height - kResizeBorder;
  // Corners are tested before plain edges; otherwise the top edge would claim a point at the top
  // left and the window would resize in one direction only.
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

// TRUE keeps a press on the border from the page; FALSE passes all other presses on to it.
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* slot = static_cast<WindowSlot*>(data);
  // A double click also arrives as an event of its own type, and the type test leaves that one
  // out.
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  // The press is stored before the edge test, so the slot holds it for presses inside the page
  // too. A window drag handed to the window manager needs exactly these values: button, root
  // position and time.
  slot->button = static_cast<int>(event->button);
  slot->root_x = static_cast<int>(event->x_root);
  slot->root_y = static_cast<int>(event->y_root);
  slot->time = event->time;
  if (auto edge = edge_at(*slot, event->x, event->y)) {
    gtk_window_begin_resize_drag(GTK_WINDOW(slot->window), *edge, slot->button, slot->root_x,
                                 slot->root_y, slot->time);
    return TRUE;
  }
  return FALSE;
}

// Shows the resize cursor over the same strips where on_button_press would start a resize, since
// both ask edge_at.
gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  auto* slot = static_cast<WindowSlot*>(data);
  static const std::map<GdkWindowEdge, const char*> kCursors = {
      {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize"}, {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize"},
      {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize"}, {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize"},
      {GDK_WINDOW_EDGE_NORTH, "n-resize"},       {GDK_WINDOW_EDGE_SOUTH, "s-resize"},
      {GDK_WINDOW_EDGE_WEST, "w-resize"},        {GDK_WINDOW_EDGE_EAST, "e-resize"},
  };
  auto edge = edge_at(*slot, event->x, event->y);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  // A widget has no GDK window until it is realized, so there is nothing to set a cursor on yet.
  if (gdk_window == nullptr) return FALSE;
  if (edge) {
    // The window takes its own reference to the cursor, so this one can be released at the end of
    // the block.
    GPtr<GdkCursor> cursor(
        gdk_cursor_new_from_name(gtk_widget_get_display(widget), kCursors.at(*edge)));
    gdk_window_set_cursor(gdk_window, cursor.get());
    return TRUE;
  }
  // Away from the edges the event goes on to the view, which picks the cursor for the content
  // under the pointer.
  return FALSE;
}

// TRUE stops GTK's default, which would destroy the window. If no handler objects, FALSE lets the
// close proceed.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* target = static_cast<BridgeTarget*>(data);
  return dispatch_window_event(*target->core, target->window, WindowEventKind::CloseRequested)
             ? TRUE
             : FALSE;
}

// GTK allocates more often than the size changes, so the last reported size is kept in the slot
// and repeats are dropped.
void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) {
  auto* target = static_cast<BridgeTarget*>(data);
  WindowSlot* slot = slot_of(*target->core, target->window);
  if (slot == nullptr) return;
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(slot->window), &w, &h);
  if (w == slot->last_width && h == slot->last_height) return;
  // The new size is stored before the handlers run, so an allocation they cause at the same size
  // is not reported a second time.
  slot->last_width = w;
  slot->last_height = h;
  dispatch_window_event(*target->core, target->window, WindowEventKind::Resized);
  json::Value size = json::Value::object();
  size["width"] = w;
  size["height"] = h;
  // The window's own handlers have run by now; this tells the listeners of the application event,
  // with the size as its payload.
  target->core->app().emit(ops::kEventWindowResized, size);
}

// The configured size, made smaller where the primary monitor's work area is (the panels
// left out), so that the whole window shows; never below the minimum.
std::pair<int, int> fitted_size(const WindowConfig& config) {
  // A configured 1200 by 900 on a work area of 1366 by 728 with a minimum height of 600 becomes
  // 1200 by 728. With a minimum height of 800 it becomes 800, although that exceeds the area.
  int width = config.width, height = config.height;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
  // Some display backends, Wayland among them, name no primary monitor, so the first one stands
  // in. With no monitor at all the configured size is returned as it is.
  if (monitor == nullptr && display != nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    // A work area reported as zero is ignored; taken at face value it would shrink the window to
    // its minimum.
    if (area.width > 0) width = std::max(std::min(width, area.width), config.min_width);
    if (area.height > 0) height = std::max(std::min(height, area.height), config.min_height);
  }
  return {width, height};
}

}  // namespace

// Builds from the inside out: scripts and message channel, then the view, then the GTK window
// around it. The page is loaded near the end, so scripts and handlers are in place before its
// first document starts.
void detail::make_window(AppCore& core, const WindowConfig& config) {
  auto [it, inserted] = core.windows.emplace(config.label, WindowSlot{});
  ORVALIN_ASSERT(inserted, "window labels are unique");
  // The address of this slot is given to several signal handlers below, so the entry must stay
  // where it is for as long as the view can emit signals.
  WindowSlot& slot = it->second;
  slot.config = config;
  // Handlers that receive this target get the core and the label instead of a slot pointer, and
  // can look the window up anew at each call.
  auto* target = new BridgeTarget{&core, config.label};

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::unique_ptr<WebKitUserScript, decltype(&webkit_user_script_unref)> page_script(
      webkit_user_script_new(detail::kPageBridgeScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
      webkit_user_script_unref);
  // This script runs in a script world of its own: it shares the document with the page but not
  // the page's JavaScript objects. The message handler is registered for that world alone, so page
  // code cannot post to it directly.
  std::unique_ptr<WebKitUserScript, decltype(&webkit_user_script_unref)> isolated_script(
      webkit_user_script_new_for_world(
          detail::kIsolatedBridgeScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, detail::kBridgeWorld, nullptr, nullptr),
      webkit_user_script_unref);
  // The manager takes its own reference to each script, so the smart pointers may release theirs
  // on return.
  webkit_user_content_manager_add_script(content, isolated_script.get());
  webkit_user_content_manager_add_script(content, page_script.get());
  // The signal is connected before the handler is registered, so no early message can be missed.
  // The part after the double colon must equal the registered handler name, or the callback is not
  // reached.
  g_signal_connect_data(content, "script-message-with-reply-received::orvalin",
                        G_CALLBACK(on_bridge_message), target, nullptr, G_CONNECT_DEFAULT);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, detail::kBridgeHandler, detail::kBridgeWorld);

  // Every blink of the caret repaints the page, which with a field focused is most of an
  // idle window's cost: it blinks three times slower than GTK's default (1.2 s a cycle).
  if (GtkSettings* gtk = gtk_settings_get_default())
    g_object_set(gtk, "gtk-cursor-blink-time", 3600, nullptr);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, config.devtools);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  // The content manager can be given only at construction, so the view is made through
  // g_object_new with its properties.
  slot.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                           "settings", settings, "web-context",
                                           webkit_web_context_get_default(), nullptr));
  // The view now holds its own references to both objects, so the local ones are dropped.
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(slot.view, "decide-policy", G_CALLBACK(on_decide_policy), &core);
  g_signal_connect(slot.view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* s = static_cast<WindowSlot*>(data);
                     // Only the first finished load counts; later navigations and reloads find the
                     // flag set and do nothing.
                     if (event != WEBKIT_LOAD_FINISHED || s->loaded) return;
                     s->loaded = true;
                     // The list is moved out before it is run, so a callback that adds to
                     // after_load does not change the vector being walked.
                     auto waiting = std::move(s->after_load);
                     for (auto& fn : waiting)
                       fn();
                   }),
                   &slot);
  // The variable only has to exist; its value is not looked at. Times are printed in seconds, from
  // a monotonic clock that counts microseconds.
  if (std::getenv("ORVALIN_SHELL_DEBUG")) {
    g_signal_connect(
        slot.view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
          std::fprintf(stderr, "[%.3f] load-changed %d %s\n", g_get_monotonic_time() / 1e6, int(e),
                       webkit_web_view_get_uri(v));
        }),
        nullptr);
    g_signal_connect(slot.view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, int r, gpointer) {
                       std::fprintf(stderr, "[%.3f] web process terminated %d\n",
                                    g_get_monotonic_time() / 1e6, r);
                     }),
                     nullptr);
  }
  g_signal_connect(slot.view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(slot.view, "context-menu", G_CALLBACK(on_context_menu), &slot);
  g_signal_connect(slot.view, "button-press-event", G_CALLBACK(on_button_press), &slot);
  g_signal_connect(slot.view, "motion-notify-event", G_CALLBACK(on_motion), &slot);
  // Files dropped on the window are refused: the page has no drop targets.
  gtk_drag_dest_unset(GTK_WIDGET(slot.view));

  // Created with the application, the window counts as one of its own, and GTK keeps the
  // application running while it has windows.
  slot.window = gtk_application_window_new(core.gapp);
  GtkWindow* w = GTK_WINDOW(slot.window);
  gtk_window_set_title(w, config.title.c_str());
  const auto [width, height] = fitted_size(config);
  gtk_window_set_default_size(w, width, height);
  // One positive minimum is enough to set the hint; the other dimension may then be zero, which
  // does not restrict it.
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(w, config.decorations);
  gtk_window_set_resizable(w, config.resizable);
  gtk_window_set_accept_focus(w, config.focused);
  const Icon& icon = core.ctx.default_window_icon;
  // Four bytes per pixel are expected: a 32 by 32 icon needs 4096. The product is formed in size_t
  // so that large dimensions do not wrap in a narrower type. An icon that does not fit is left out
  // without an error.
  if (icon.width > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
    // This pixbuf borrows the pixels and does not copy them, so the icon in the core's context
    // must stay unchanged while the window uses it.
    GPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
    gtk_window_set_icon(w, pixbuf.get());
  }
  gtk_container_add(GTK_CONTAINER(slot.window), GTK_WIDGET(slot.view));
  g_signal_connect(slot.window, "delete-event", G_CALLBACK(on_delete_event), target);
  g_signal_connect(slot.window, "size-allocate", G_CALLBACK(on_size_allocate), target);
  // Asked for before the window is shown, so it opens maximized and the size above is what it
  // returns to when restored.
  if (config.maximized) gtk_window_maximize(w);

  // "/index.html" and "index.html" lead to the same address, because one leading slash is removed
  // before one is added.
  std::string uri = std::string(detail::kOwnOrigin) + "/" +
                    (config.entry.starts_with("/") ? config.entry.substr(1) : config.entry);
  webkit_web_view_load_uri(slot.view, uri.c_str());
  // The view is marked visible even when the window stays hidden, so that showing the window later
  // is enough to show both.
  gtk_widget_show(GTK_WIDGET(slot.view));
  if (config.visible) gtk_widget_show(slot.window);
}

namespace {

// The label is captured by value and looked up inside the main-thread call. If there is no such
// window by then, the request does nothing and the caller is not told. A plain function pointer
// suffices, as the actions capture nothing.
void with_window(const std::shared_ptr<AppCore>& core, const std::string& label,
                 void (*fn)(GtkWindow*)) {
  on_main(core, [label, fn](AppCore& c) {
    if (WindowSlot* slot = slot_of(c, label)) fn(GTK_WINDOW(slot->window));
  });
}

}  // namespace

void Window::show() const {
  with_window(core_, label_, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}
void Window::hide() const {
  with_window(core_, label_, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}
void Window::unminimize() const {
  with_window(core_, label_, [](GtkWindow* w) { gtk_window_deiconify(w); });
}
// Presenting also shows a hidden window and restores a minimized one before asking for the focus.
void Window::focus() const {
  with_window(core_, label_, [](GtkWindow* w) { gtk_window_present(w); });
}

// The pixels are checked before anything is handed to the main thread, so a bad icon is reported
// to the caller. Success means the icon was acceptable, not that the window still existed.
Result<void, std::string> Window::set_icon(const Icon& icon) const {
  if (!icon_valid(icon)) return Err(std::string("icon pixels do not match its size"));
  on_main(core_, [label = label_, icon](AppCore& c) {
    if (WindowSlot* slot = slot_of(c, label)) {
      GPtr<GdkPixbuf> pixbuf(pixbuf_of(icon));
      gtk_window_set_icon(GTK_WINDOW(slot->window), pixbuf.get());
    }
  });
  return {};
}

void Window::on_event(std::function<void(const Window&, WindowEvent&)> handler) const {
  ORVALIN_ASSERT(App::on_main_thread(), "window handlers are registered on the main thread");
  // The slot is changed directly, without on_main, which is why the assertion above is needed.
  // Handlers run in the order they were added. For an unknown label the handler is dropped.
  if (WindowSlot* slot = slot_of(*core_, label_)) slot->handlers.push_back(std::move(handler));
}
}  // namespace orvalin::platform::shell
