// The GTK3 + WebKitGTK 4.1 implementation of the desktop shell (see shell.h).
#include "platform/shell/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/shell/main_loop.h"
#include "platform/shell/rules.h"
#include "util/json.h"
#include "util/json_reader.h"
#include "util/text.h"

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

std::vector<std::string> uri_list_paths(const gchar* const* uris) {
  std::vector<std::string> paths;
  for (; uris != nullptr && *uris != nullptr; ++uris) {
    if (gchar* path = g_filename_from_uri(*uris, nullptr, nullptr)) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  return paths;
}

// True when `dir` holds a GPU render node (a "renderD*" entry).
bool has_render_node(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

class GtkShell final : public DesktopShell, public Dialogs, public MainWindow {
 public:
  explicit GtkShell(ShellOptions options) : options_(std::move(options)), token_(new_bridge_token()) {}

  Result<void> prepare() {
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

  // ---- DesktopShell ----

  void set_dispatch(PageDispatch dispatch) override { dispatch_ = std::move(dispatch); }

  Result<void> create_main_window(bool autostart) override {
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
    g_signal_connect(
        view_, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }), nullptr);
    g_signal_connect(view_, "drag-motion", G_CALLBACK(&GtkShell::on_drag_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(&GtkShell::on_drag_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(&GtkShell::on_drag_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(&GtkShell::on_drag_data), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    fit_to_monitor();
    if (autostart) gtk_window_iconify(window_);
    gtk_widget_show_all(GTK_WIDGET(window_));
    if (autostart) gtk_window_iconify(window_);
    webkit_web_view_load_uri(view_, (std::string(kAppOrigin) + "/index.html").c_str());
    return {};
  }

  void run_loop() override {
    if (!quit_requested_) gtk_main();
  }

  int exit_code() const override { return exit_code_; }

  bool request_exit(int code) override {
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

  // ---- CommandHost ----

  void emit(std::string_view name, Json payload) override {
    bool post = false;
    {
      std::lock_guard lock(events_mu_);
      Json item = Json::array();
      item.push_back(std::string(name));
      item.push_back(std::move(payload));
      events_.push_back(std::move(item));
      post = !flush_posted_;
      flush_posted_ = true;
    }
    if (post) run_on_main([this] { flush_events(); });
  }

  Dialogs* dialogs() override { return this; }

  MainWindow* main_window() override { return this; }

  bool set_window_theme(WindowTheme theme) override {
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

  // ---- MainWindow (any thread; the work runs on the main loop and is awaited) ----

  std::optional<bool> visible() override {
    return on_main<bool>([this] { return window_ != nullptr && gtk_widget_get_visible(GTK_WIDGET(window_)); });
  }

  std::optional<bool> minimised() override {
    return on_main<bool>([this] {
      GdkWindow* w = window_ != nullptr ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
      return w != nullptr && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
  }

  void hide() override {
    on_main<bool>([this] {
      if (window_ == nullptr) return false;
      gtk_window_get_position(window_, &hidden_x_, &hidden_y_);
      gtk_widget_hide(GTK_WIDGET(window_));
      gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(window_)));  // gone from the screen before the capture
      return true;
    });
  }

  void show() override {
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

  // ---- Dialogs (any thread but the main one) ----

  Result<std::optional<ChosenLocation>> pick_folder(const std::string& title) override {
    auto chosen = ask({title, {}, false}, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, {});
    if (!chosen) return Err(std::move(chosen.error()));
    if (chosen->empty()) return std::nullopt;
    return std::move(chosen->front());
  }

  Result<std::optional<ChosenLocation>> save_file(const std::string& title, const std::string& default_name) override {
    auto chosen = ask({title, {}, false}, GTK_FILE_CHOOSER_ACTION_SAVE, default_name);
    if (!chosen) return Err(std::move(chosen.error()));
    if (chosen->empty()) return std::nullopt;
    return std::move(chosen->front());
  }

  Result<std::vector<ChosenLocation>> open_files(const OpenFilesRequest& request) override {
    return ask(request, GTK_FILE_CHOOSER_ACTION_OPEN, {});
  }

 private:
  // Runs `fn` on the main loop and waits for its answer; nullopt when the loop did not run it within
  // a few seconds (it has ended, or is stuck).
  template <class T, class Fn>
  std::optional<T> on_main(Fn fn) {
    if (g_main_context_is_owner(g_main_context_default())) return fn();
    auto answer = std::make_shared<std::promise<T>>();
    auto future = answer->get_future();
    run_on_main([answer, fn = std::move(fn)] { answer->set_value(fn()); });
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  struct DialogCall {
    OpenFilesRequest request;
    GtkFileChooserAction action;
    std::string default_name;
    std::promise<std::vector<ChosenLocation>> answer;
    GtkFileChooserNative* chooser = nullptr;
  };

  Result<std::vector<ChosenLocation>> ask(OpenFilesRequest request, GtkFileChooserAction action,
                                          std::string default_name) {
    if (g_main_context_is_owner(g_main_context_default())) {
      return Err(std::string("a file dialog was asked for on the main thread"));
    }
    auto call = std::make_shared<DialogCall>();
    call->request = std::move(request);
    call->action = action;
    call->default_name = std::move(default_name);
    auto answer = call->answer.get_future();
    run_on_main([this, call] { translate_then_show(call); });
    return answer.get();
  }

  // The dialog's title and filter names are the native side's Simplified Chinese texts; the page
  // knows the interface language and has the dictionary, so its own `tr` turns them into that
  // language first (the texts travel as JSON data). Without a page translation (none loaded, an error)
  // the texts stay as they are.
  void translate_then_show(const std::shared_ptr<DialogCall>& call) {
    if (view_ == nullptr) {
      show_dialog(call);
      return;
    }
    Json texts = Json::array();
    texts.push_back(call->request.title);
    for (const FileFilter& f : call->request.filters) texts.push_back(f.name);
    const std::string text = write_json_compact(texts);
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "texts", "s", text.c_str());
    auto* held = new std::pair<GtkShell*, std::shared_ptr<DialogCall>>(this, call);
    webkit_web_view_call_async_javascript_function(
        view_,
        "const list = JSON.parse(texts);"
        "return JSON.stringify(typeof tr === 'function' ? list.map((t) => tr(t)) : list);",
        -1, g_variant_dict_end(&dict), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::pair<GtkShell*, std::shared_ptr<DialogCall>>> taken(
              static_cast<std::pair<GtkShell*, std::shared_ptr<DialogCall>>*>(data));
          auto& [self, c] = *taken;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (value != nullptr) {
            if (jsc_value_is_string(value)) {
              gchar* json = jsc_value_to_string(value);
              apply_translation(*c, json != nullptr ? json : "");
              g_free(json);
            }
            g_object_unref(value);
          }
          self->show_dialog(c);
        },
        held);
  }

  // Takes the translated title and filter names from the page's JSON list, where it has them all.
  static void apply_translation(DialogCall& call, std::string_view json) {
    auto parsed = parse_json(json);
    if (!parsed || !parsed->is_array() || parsed->size() != 1 + call.request.filters.size()) return;
    for (const Json& t : *parsed) {
      if (!t.is_string()) return;
    }
    call.request.title = (*parsed)[0].get<std::string>();
    for (std::size_t i = 0; i < call.request.filters.size(); ++i) {
      call.request.filters[i].name = (*parsed)[i + 1].get<std::string>();
    }
  }

  void show_dialog(const std::shared_ptr<DialogCall>& call) {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(call->request.title.c_str(), window_, call->action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    if (call->action == GTK_FILE_CHOOSER_ACTION_SAVE && !call->default_name.empty()) {
      gtk_file_chooser_set_current_name(fc, call->default_name.c_str());
    }
    gtk_file_chooser_set_select_multiple(fc, call->request.multiple ? TRUE : FALSE);
    for (const FileFilter& f : call->request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
      gtk_file_chooser_add_filter(fc, filter);
    }
    call->chooser = chooser;
    auto* held = new std::shared_ptr<DialogCall>(call);
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
          auto& c = *static_cast<std::shared_ptr<DialogCall>*>(data);
          std::vector<ChosenLocation> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
            for (GSList* it = files; it != nullptr; it = it->next) {
              GFile* file = G_FILE(it->data);
              ChosenLocation location;
              gchar* uri = g_file_get_uri(file);
              location.uri = uri != nullptr ? uri : "";
              g_free(uri);
              if (gchar* path = g_file_get_path(file)) {
                location.path = std::string(path);
                g_free(path);
              }
              chosen.push_back(std::move(location));
            }
            g_slist_free_full(files, g_object_unref);
          }
          c->answer.set_value(std::move(chosen));
          g_object_unref(dialog);
        }),
        held, +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<DialogCall>*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  // ---- Window ----

  void fit_to_monitor() {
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
  void quit_after_round_trip() {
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

  static gboolean on_quit_signal(gpointer self) {
    static_cast<GtkShell*>(self)->quit_requested_ = true;
    if (gtk_main_level() > 0) gtk_main_quit();
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    static_cast<GtkShell*>(self)->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }

  // ---- Page files ----

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<std::string> path = asset_path_for(uri != nullptr ? uri : "");
    Result<std::string> bytes =
        path ? read_asset(self->options_.assets, *path) : Result<std::string>(Err(std::string("not a page address")));
    if (!bytes) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", bytes.error().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* owned = new std::string(std::move(*bytes));
    GBytes* data = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
    const std::string type(content_type_for(*path));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data);
  }

  // ---- Bridge ----
  //
  // No JavaScriptCore object is kept past the message's handling. The value of a page message lives in
  // the web engine's shared script context, which the engine drops after some seconds without a page
  // message; a reply built later in a kept context would be made in a dropped one, and letting go of
  // that context then tears down a script VM beside the engine's new one, which crashes the program.
  // So an answer ready while the message is handled is its reply (built in the message's own context);
  // any later answer is delivered to the page as data through the bridge's reply entry, by call number,
  // after the message was answered {"later": true} at once.

  // Whether the call is still inside its message's handling, and its answer if it came then.
  struct CallAnswer {
    std::mutex mu;
    bool handling = true;
    std::optional<Json> early;
  };

  static void return_value(WebKitScriptMessageReply* reply, JSCValue* message, const Json& envelope) {
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), write_json_compact(envelope).c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }

  // Main thread: the answer of call `call`, handed to the page's `window.__quillarkReply(id, reply)`.
  void deliver_reply(std::uint64_t call, const Json& envelope) {
    if (view_ == nullptr) return;
    const std::string text = write_json_compact(envelope);
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "id", "d", static_cast<double>(call));
    g_variant_dict_insert(&dict, "reply", "s", text.c_str());
    GVariant* args = g_variant_dict_end(&dict);
    webkit_web_view_call_async_javascript_function(view_,
                                                   "if (window.__quillarkReply) window.__quillarkReply(id, reply);", -1,
                                                   args, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    const char* shown = self->view_ != nullptr ? webkit_web_view_get_uri(self->view_) : nullptr;
    Result<BridgeMessage> message = Err(std::string("page message from outside the app's origin"));
    if (shown != nullptr && is_app_uri(shown) && jsc_value_is_string(value)) {
      // With its length: a NUL byte inside the text must reach the reader, not end the message.
      GBytes* bytes = jsc_value_to_string_as_bytes(value);
      gsize size = 0;
      const auto* data = bytes != nullptr ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
      message =
          read_bridge_message(std::string_view(data != nullptr ? data : "", data != nullptr ? size : 0), self->token_);
      if (bytes != nullptr) g_bytes_unref(bytes);
    }
    if (!message) {
      webkit_script_message_reply_return_error_message(reply, message.error().c_str());
      return TRUE;
    }
    switch (message->kind) {
      case BridgeKind::is_fullscreen:
        return_value(reply, value, Json{{"ok", self->fullscreen_}});
        return TRUE;
      case BridgeKind::set_fullscreen:
        if (message->on) {
          gtk_window_fullscreen(self->window_);
        } else {
          gtk_window_unfullscreen(self->window_);
        }
        return_value(reply, value, Json{{"ok", nullptr}});
        return TRUE;
      case BridgeKind::invoke:
        break;
    }
    // The answer may come from any thread: during the handling it is kept for the reply below, after
    // it it is handed to the main loop and delivered by call number.
    auto answer = std::make_shared<CallAnswer>();
    const std::uint64_t call = message->call;
    Responder responder([self, answer, call](Result<Json> result) {
      Json envelope = Json::object();
      if (result) {
        envelope["ok"] = std::move(*result);
      } else {
        envelope["err"] = std::move(result.error());
      }
      {
        std::lock_guard lock(answer->mu);
        if (answer->handling) {
          answer->early = std::move(envelope);
          return;
        }
      }
      run_on_main([self, call, envelope = std::move(envelope)] { self->deliver_reply(call, envelope); });
    });
    const std::string name = message->command;
    if (!self->dispatch_ || !self->dispatch_(name, std::move(message->args), responder)) {
      responder(Err(command_not_found(name)));
    }
    std::optional<Json> early;
    {
      std::lock_guard lock(answer->mu);
      answer->handling = false;
      early = std::move(answer->early);
    }
    return_value(reply, value, early ? *early : Json{{"later", true}});
    return TRUE;
  }

  void flush_events() {
    Json batch = Json::array();
    {
      std::lock_guard lock(events_mu_);
      for (auto& e : events_) batch.push_back(std::move(e));
      events_.clear();
      flush_posted_ = false;
    }
    if (view_ == nullptr || batch.empty()) return;
    // The batch travels as an argument (data), never spliced into the script's text.
    const std::string text = write_json_compact(batch);
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "batch", "s", text.c_str());
    GVariant* args = g_variant_dict_end(&dict);
    webkit_web_view_call_async_javascript_function(view_,
                                                   "if (window.__quillarkEvents) window.__quillarkEvents(batch);", -1,
                                                   args, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // ---- Navigation and links ----

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // The navigation check below lets inline frames load data:, blob: and about:srcdoc addresses
      // (it cannot tell the top frame from an inline one); the top frame's document itself must always
      // come from the app's origin. about:blank has no response to check, so it is refused there.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* raw = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (raw != nullptr && is_app_uri(raw)) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = raw != nullptr ? raw : "";
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (!new_window && (is_app_uri(uri) || is_inline_frame_uri(uri))) {
      return FALSE;  // the app's own pages and inline frames
    }
    // The opener rule: a left click on a link with target "_blank", or with Ctrl or Shift held (and no
    // Meta or Alt), whose address the system should open.
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    const bool left = webkit_navigation_action_get_mouse_button(action) <= 1;
    const bool ctrl_or_shift = (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    const bool meta_or_alt = (modifiers & (GDK_META_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK)) != 0;
    if (link && left && !meta_or_alt && (new_window || ctrl_or_shift) && opens_externally(uri) &&
        self->options_.open_external) {
      (void)self->options_.open_external(uri);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // The context menu keeps editing only: cut, copy, paste and select all, which the web view offers
  // where they apply (in text fields; copy on a selection). No navigation, link, image or inspector
  // items anywhere; a menu left empty is not shown.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* i = items; i != nullptr; i = i->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
      switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
          break;
        default:
          webkit_context_menu_remove(menu, item);
      }
    }
    g_list_free(items);
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
  }

  // The last guard of the top frame: a document from anywhere but the app's origin that got committed
  // there all the same (a navigation the checks above could not tell from an inline frame's, such as
  // about:srcdoc) is replaced by the app's page at once, bridge and all.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (uri != nullptr && is_app_uri(uri)) return;
    webkit_web_view_load_uri(view, (std::string(kAppOrigin) + "/index.html").c_str());
  }

  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    GtkWidget* box = gtk_message_dialog_new(
        self->window_, GTK_DIALOG_MODAL, confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
        confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), std::string(kWindowTitle).c_str());
    const gint response = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
    return TRUE;
  }

  // ---- Files dropped on the window ----

  static bool is_file_drag(GtkWidget* widget, GdkDragContext* context) {
    if (gtk_drag_get_source_widget(context) != nullptr) return false;  // a drag inside the page
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
      gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
      const bool uris = g_strcmp0(name, "text/uri-list") == 0;
      g_free(name);
      if (uris) return true;
    }
    (void)widget;
    return false;
  }

  static Json drag_payload(const std::vector<std::string>& paths, int x, int y) {
    Json payload = Json::object();
    payload["paths"] = Json::array();
    for (const auto& p : paths) payload["paths"].push_back(lossy_utf8(p));
    payload["position"] = Json{{"x", x}, {"y", y}};
    return payload;
  }

  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                 gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    if (!is_file_drag(widget, context)) return FALSE;
    g_signal_stop_emission_by_name(widget, "drag-motion");
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    self->drag_x_ = x;
    self->drag_y_ = y;
    if (!self->drag_known_ && !self->drag_asked_) {
      self->drag_asked_ = true;
      gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    } else if (self->drag_known_) {
      self->emit("drag-over", drag_payload(self->drag_paths_, x, y));
    }
    return TRUE;
  }

  static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    if (!is_file_drag(widget, context)) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK sends a leave before every drop too; the page then sees "drag-leave" followed by "drop".
    if (!self->dropping_) self->emit("drag-leave", nullptr);
    self->drag_known_ = self->drag_asked_ = false;
    self->drag_paths_.clear();
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                               gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    if (!is_file_drag(widget, context)) return FALSE;
    g_signal_stop_emission_by_name(widget, "drag-drop");
    self->dropping_ = true;
    self->drag_x_ = x;
    self->drag_y_ = y;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }

  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data, guint,
                           guint time, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    if (!is_file_drag(widget, context)) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    gchar** uris = gtk_selection_data_get_uris(data);
    std::vector<std::string> paths = uri_list_paths(uris);
    g_strfreev(uris);
    if (self->dropping_) {
      self->dropping_ = false;
      self->emit("drop", drag_payload(paths, self->drag_x_, self->drag_y_));
      gtk_drag_finish(context, TRUE, FALSE, time);
      self->drag_known_ = self->drag_asked_ = false;
      self->drag_paths_.clear();
      return;
    }
    self->drag_paths_ = std::move(paths);
    self->drag_known_ = true;
    self->emit("drag-over", drag_payload(self->drag_paths_, x, y));
  }

  ShellOptions options_;
  const std::string token_;
  PageDispatch dispatch_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  gboolean system_dark_ = FALSE;
  bool fullscreen_ = false;
  bool quit_requested_ = false;
  int exit_code_ = 0;
  int hidden_x_ = 0, hidden_y_ = 0;  // where the window was when it stepped aside (main thread)

  std::mutex events_mu_;
  std::vector<Json> events_;
  bool flush_posted_ = false;

  // Main-thread state of a file drag over the window.
  bool drag_known_ = false, drag_asked_ = false, dropping_ = false;
  std::vector<std::string> drag_paths_;
  int drag_x_ = 0, drag_y_ = 0;
};

}  // namespace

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
  if (!gtk_init_check(nullptr, nullptr)) return Err(std::string("cannot open the display"));
  use_simple_input_without_input_method();
  auto shell = std::make_unique<GtkShell>(std::move(options));
  if (auto ready = shell->prepare(); !ready) return Err(std::move(ready.error()));
  return std::unique_ptr<DesktopShell>(std::move(shell));
}

}  // namespace quillark
