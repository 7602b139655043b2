// The desktop shell's window (see gtk_shell.h): the web context, the window, its theme, hiding and
// showing it, and the exit.
#include "platform/shell/gtk_shell.h"

#include <glib-unix.h>
#include <malloc.h>

#include <csignal>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>

#include "platform/shell/font_families.h"

namespace quillark {

AssetTable shell_bridge_files();  // bridge/bridge.js, embedded by this folder's CMakeLists.txt

namespace {

constexpr const char* kHandler = "quillark";

// BCP 47 tags of the user's locale ("zh_CN.UTF-8" -> "zh-CN"), without "C" and "POSIX".
std::vector<std::string> preferred_languages() {
  std::vector<std::string> tags;
  for (const gchar* const* name = g_get_language_names(); *name != nullptr; ++name) {
    std::string tag(*name);
    if (tag == "C" || tag == "POSIX" || tag.find('.') != std::string::npos || tag.find('@') != std::string::npos) {
      continue;
    }
    for (char& c : tag) c = c == '_' ? '-' : c;
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
  }
  return tags;
}

// True when `dir` holds a GPU render node (a "renderD*" entry).
bool has_render_node(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// The rules that take the font families this system cannot serve out of the English page's font
// stacks (`english_font_overrides`); empty for a page without the product's style sheet.
std::string english_font_rules(AssetTable assets) {
  auto css = read_asset(assets, "/styles.css");
  if (!css) return {};
  return english_font_overrides(*css, [](std::string_view family) { return fontconfig_serves_family(family, "en"); });
}

}  // namespace

Result<void> GtkShell::prepare() {
  // Fontconfig's first use loads its caches (about 9 ms): done beside the window's making.
  font_rules_ = std::async(std::launch::async, english_font_rules, options_.assets);
  g_set_application_name(std::string(kWindowTitle).c_str());
  // A logout or `kill` (SIGTERM), Ctrl+C (SIGINT) and a closed terminal (SIGHUP) end the main loop
  // as a window close does, so the exit steps run and every child group is killed.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, &GtkShell::on_quit_signal, this);
  GtkSettings* settings = gtk_settings_get_default();
  if (settings != nullptr) g_object_get(settings, "gtk-application-prefer-dark-theme", &system_dark_, nullptr);

  const std::string data = options_.webview_dir.string();
  const std::string cache = (options_.webview_dir / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  // The page's languages from the user's locale, or the page sees only "C".
  std::vector<std::string> languages = preferred_languages();
  std::vector<const gchar*> list;
  for (const auto& l : languages) list.push_back(l.c_str());
  list.push_back(nullptr);
  if (languages.size() > 0) webkit_web_context_set_preferred_languages(context_, list.data());

  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &GtkShell::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Secure (clipboard, loopback fetch without mixed-content blocks) and CORS-enabled (fetch to the
  // local model server, which answers with CORS headers).
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandler, nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::quillark", G_CALLBACK(&GtkShell::on_message), this);
  auto bridge = read_asset(shell_bridge_files(), "/bridge.js");
  if (!bridge) return Err(std::move(bridge.error()));
  const std::string script = bridge_script(*bridge, token_, kHandler);
  const std::string pattern = std::string(kAppOrigin) + "/*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content_, user_script);
  webkit_user_script_unref(user_script);
  return {};
}

Result<void> GtkShell::create_main_window(bool autostart) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, std::string(kWindowTitle).c_str());
  gtk_window_set_default_size(window_, kWindowWidth, kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kWindowMinWidth;
  hints.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkShell::on_window_state), this);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (!has_render_node(options_.gpu_devices_dir)) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(&GtkShell::on_script_dialog), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkShell::on_context_menu), nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), nullptr);
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(&GtkShell::on_drag_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(&GtkShell::on_drag_leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(&GtkShell::on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(&GtkShell::on_drag_data), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  fit_to_monitor();
  if (autostart) gtk_window_iconify(window_);
  gtk_widget_show_all(GTK_WIDGET(window_));
  if (autostart) gtk_window_iconify(window_);
  add_english_font_rules();
  webkit_web_view_load_uri(view_, (std::string(kAppOrigin) + "/index.html").c_str());
  return {};
}

// The English font stacks as an author style sheet of the app's origin, before the page loads.
void GtkShell::add_english_font_rules() {
  if (!font_rules_.valid()) return;
  const std::string rules = font_rules_.get();
  if (rules.empty()) return;
  const std::string pattern = std::string(kAppOrigin) + "/*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(rules.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_STYLE_LEVEL_AUTHOR, allow, nullptr);
  webkit_user_content_manager_add_style_sheet(content_, sheet);
  webkit_user_style_sheet_unref(sheet);
}

void GtkShell::run_loop() {
  if (!quit_requested_) gtk_main();
}

bool GtkShell::request_exit(int code) {
  if (gtk_main_level() == 0) return false;
  exit_code_ = code;
  // The calling command answers after this returns: the idle source runs once it has.
  g_idle_add(
      +[](gpointer self) -> gboolean {
        static_cast<GtkShell*>(self)->quit_after_round_trip();
        return G_SOURCE_REMOVE;
      },
      this);
  return true;
}

bool GtkShell::set_window_theme(WindowTheme theme) {
  if (window_ == nullptr) return false;
  GtkSettings* settings = gtk_settings_get_default();
  if (settings != nullptr) {
    const gboolean dark = theme == WindowTheme::dark ? TRUE : theme == WindowTheme::light ? FALSE : system_dark_;
    gboolean current = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
    // Only a change is set, so a page that repeats its choice is not told of a change again.
    if (current != dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
  }
  return true;
}

std::optional<bool> GtkShell::visible() {
  return on_main<bool>([this] { return window_ != nullptr && gtk_widget_get_visible(GTK_WIDGET(window_)); });
}

std::optional<bool> GtkShell::minimised() {
  return on_main<bool>([this] {
    GdkWindow* w = window_ != nullptr ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
    return w != nullptr && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

void GtkShell::hide() {
  on_main<bool>([this] {
    if (window_ == nullptr) return false;
    gtk_window_get_position(window_, &hidden_x_, &hidden_y_);
    gtk_widget_hide(GTK_WIDGET(window_));
    gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(window_)));  // gone from the screen before the capture
    return true;
  });
}

void GtkShell::show() {
  on_main<bool>([this] {
    if (window_ == nullptr) return false;
    // Back where it was, and without the focus: the user's (or the model's) next keys belong to the
    // window that has it now.
    gtk_window_set_focus_on_map(window_, FALSE);
    gtk_window_move(window_, hidden_x_, hidden_y_);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_set_focus_on_map(window_, TRUE);
    gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(window_)));
    return true;
  });
}

void GtkShell::fit_to_monitor() {
  gtk_widget_realize(GTK_WIDGET(window_));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkMonitor* monitor = gdk_window != nullptr ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  // GDK reports the work area in logical pixels; the rule takes physical ones and the scale.
  const WindowSize size = fit_window_size(area.width * scale, area.height * scale, scale);
  const int w = static_cast<int>(std::lround(size.width));
  const int h = static_cast<int>(std::lround(size.height));
  gtk_window_resize(window_, w, h);
  gtk_window_move(window_, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
}

// Messages to the web process keep their order: once a script sent after the reply has answered, the
// page has its reply. A page that no longer answers holds the exit up for at most 2 s.
void GtkShell::quit_after_round_trip() {
  auto quit = +[](gpointer self) -> gboolean {
    static_cast<GtkShell*>(self)->quit_requested_ = true;
    if (gtk_main_level() > 0) gtk_main_quit();
    return G_SOURCE_REMOVE;
  };
  g_timeout_add(2000, quit, this);
  if (view_ == nullptr) {
    quit(this);
    return;
  }
  webkit_web_view_evaluate_javascript(
      view_, "0", -1, nullptr, nullptr, nullptr,
      +[](GObject*, GAsyncResult*, gpointer self) {
        static_cast<GtkShell*>(self)->quit_requested_ = true;
        if (gtk_main_level() > 0) gtk_main_quit();
      },
      this);
}

gboolean GtkShell::on_quit_signal(gpointer self) {
  static_cast<GtkShell*>(self)->quit_requested_ = true;
  if (gtk_main_level() > 0) gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

gboolean GtkShell::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<GtkShell*>(self)->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

namespace {

// Without an input method named by the session (no XMODIFIERS, no GTK_IM_MODULE) and none set by the
// desktop's settings, GTK picks its X input method for Chinese, Japanese and Korean locales; with no
// input-method server behind it, the web view stops drawing while a text field has the focus. GTK's
// simple context (compose keys, dead keys, Ctrl+Shift+U) is then used instead.
void use_simple_input_without_input_method() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  gchar* module = nullptr;
  g_object_get(settings, "gtk-im-module", &module, nullptr);
  const bool set_by_desktop = module != nullptr && *module != '\0';
  g_free(module);
  if (!input_method_configured(g_getenv("XMODIFIERS"), g_getenv("GTK_IM_MODULE")) && !set_by_desktop) {
    g_object_set(settings, "gtk-im-module", "gtk-im-context-simple", nullptr);
  }
}

}  // namespace

void clear_inspector_variables() {
  g_unsetenv("WEBKIT_INSPECTOR_SERVER");
  g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
}

Result<std::unique_ptr<DesktopShell>> DesktopShell::open(ShellOptions options) {
#ifdef NDEBUG
  // Release builds never honour the inspector variables; the web context and its helper processes
  // are made after this.
  clear_inspector_variables();
#endif
  // At most two malloc arenas, set before GTK and the web engine start their threads. glibc gives each
  // thread that allocates an arena of its own, up to eight per CPU, and keeps each with the free
  // memory inside it: at rest the window's process held 17 of 132 KiB, nearly all free (about 1 MiB
  // of its PSS). Two still let two threads allocate at once. The web engine's helper processes keep
  // their own default: capped too, they held the same within 0.2 MiB.
  mallopt(M_ARENA_MAX, 2);
  if (!gtk_init_check(nullptr, nullptr)) return Err(std::string("cannot open the display"));
  use_simple_input_without_input_method();
  auto shell = std::make_unique<GtkShell>(std::move(options));
  if (auto ready = shell->prepare(); !ready) return Err(std::move(ready.error()));
  return std::unique_ptr<DesktopShell>(std::move(shell));
}

}  // namespace quillark
