// The GTK3 + WebKitGTK 4.1 window of the desktop shell: the class behind `DesktopShell::open`, private
// to this folder's sources, which each hold one of its sections:
//
//   shell.cpp             the window: web context and window set-up, theme, hide and show, exit
//   shell_bridge.cpp      the page bridge: page files (the app's scheme), messages and replies, events
//   shell_dialogs.cpp     the native file dialogs, titled in the page's language
//   shell_navigation.cpp  navigation and links, the context menu, the page's alert and confirm
//   shell_drop.cpp        files dragged over and dropped on the window
//
// Everything but the `MainWindow`, `Dialogs` and `emit` entries runs on the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/main_loop.h"
#include "platform/shell/rules.h"
#include "platform/shell/shell.h"
#include "util/json.h"

namespace quillark {

class GtkShell final : public DesktopShell, public Dialogs, public MainWindow {
 public:
  explicit GtkShell(ShellOptions options) : options_(std::move(options)), token_(new_bridge_token()) {}

  // The web context, the app's scheme and the bridge script, before any window.
  Result<void> prepare();

  // ---- DesktopShell ----
  void set_dispatch(PageDispatch dispatch) override { dispatch_ = std::move(dispatch); }
  Result<void> create_main_window(bool autostart) override;
  void run_loop() override;
  int exit_code() const override { return exit_code_; }
  bool request_exit(int code) override;

  // ---- CommandHost ----
  void emit(std::string_view name, Json payload) override;
  Dialogs* dialogs() override { return this; }
  MainWindow* main_window() override { return this; }
  bool set_window_theme(WindowTheme theme) override;

  // ---- MainWindow (any thread; the work runs on the main loop and is awaited) ----
  std::optional<bool> visible() override;
  std::optional<bool> minimised() override;
  void hide() override;
  void show() override;

  // ---- Dialogs (any thread but the main one) ----
  Result<std::optional<ChosenLocation>> pick_folder(const std::string& title) override;
  Result<std::optional<ChosenLocation>> save_file(const std::string& title, const std::string& default_name) override;
  Result<std::vector<ChosenLocation>> open_files(const OpenFilesRequest& request) override;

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

  // Whether the call is still inside its message's handling, and its answer if it came then.
  struct CallAnswer {
    std::mutex mu;
    bool handling = true;
    std::optional<Json> early;
  };

  // Window
  void fit_to_monitor();
  void add_english_font_rules();
  void quit_after_round_trip();
  static gboolean on_quit_signal(gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);

  // Bridge
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr);
  static void return_value(WebKitScriptMessageReply* reply, JSCValue* message, const Json& envelope);
  void deliver_reply(std::uint64_t call, const Json& envelope);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self_ptr);
  void flush_events();

  // Dialogs
  Result<std::vector<ChosenLocation>> ask(OpenFilesRequest request, GtkFileChooserAction action,
                                          std::string default_name);
  void translate_then_show(const std::shared_ptr<DialogCall>& call);
  static void apply_translation(DialogCall& call, std::string_view json);
  void show_dialog(const std::shared_ptr<DialogCall>& call);

  // Navigation
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self_ptr);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self_ptr);

  // Drop
  static bool is_file_drag(GtkWidget* widget, GdkDragContext* context);
  static Json drag_payload(const std::vector<std::string>& paths, int x, int y);
  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                 gpointer self_ptr);
  static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer self_ptr);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                               gpointer self_ptr);
  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data, guint,
                           guint time, gpointer self_ptr);

  ShellOptions options_;
  const std::string token_;
  PageDispatch dispatch_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  // The English page's font stacks, worked out beside the window's making (`english_font_rules`).
  std::future<std::string> font_rules_;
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

}  // namespace quillark
