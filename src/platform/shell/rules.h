// The desktop shell's rules, kept apart from GTK and WebKit so they are tested as tables: the window's
// size on a monitor, the `--autostart` switch, content types of the embedded files, which addresses
// belong to the app's own origin, which links the system opens, the English page's font stacks, and
// the reading of a page message.
//
// Pure functions (`has_autostart_arg()` without arguments reads /proc/self/cmdline); nothing here
// blocks, throws (beyond std::bad_alloc) or keeps state. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"
#include "util/version.h"

namespace quillark {

// ---- Window ----

// The app's one origin. It never changes: the page's local storage (chats, tasks, preferences) lives
// under it.
inline constexpr std::string_view kAppOrigin = "quillark://localhost";
inline constexpr std::string_view kAppScheme = "quillark";
inline constexpr std::string_view kWindowTitle = "Quillark";
// Configured inner size and the minimum size of the window, in logical pixels.
inline constexpr int kWindowWidth = 1120, kWindowHeight = 720;
inline constexpr int kWindowMinWidth = 860, kWindowMinHeight = 560;

struct WindowSize {
  double width = 0;
  double height = 0;
  bool operator==(const WindowSize&) const = default;
};

// The window's size in logical pixels for a monitor whose work area is `work_width` x `work_height`
// physical pixels at `scale`: scale at least 0.5; 0.78 of the logical width bounded to 860..1240 and
// 0.82 of the height bounded to 560..800, neither larger than the logical work area.
WindowSize fit_window_size(double work_width, double work_height, double scale);

// True when any argument, the program path included, is exactly "--autostart".
bool has_autostart_arg(std::span<const std::string> args);
// The same for this process's arguments, read anew from /proc/self/cmdline (false when unreadable).
bool has_autostart_arg();

// ---- Embedded files and addresses ----

// The content type for a page file by its extension ("text/html; charset=utf-8", ...);
// "application/octet-stream" for an unknown one.
std::string_view content_type_for(std::string_view path);

// The embedded file a request for `uri` names: "/index.html" for "quillark://localhost/index.html"
// (query and fragment dropped, "/" meaning "/index.html"); none when the address is not of the app's
// origin or its path holds a "." or ".." segment or a percent sign.
std::optional<std::string> asset_path_for(std::string_view uri);

// True when `uri` is of the app's own origin (exactly "quillark://localhost" followed by nothing, "/",
// "?" or "#").
bool is_app_uri(std::string_view uri);

// True for the addresses inline frames of the page may load besides the app's own: data: and blob:
// (their documents are checked again when they answer, where the top frame is told apart), and exactly
// "about:srcdoc" (a frame's srcdoc document). Never about:blank, which would replace the top frame's
// document without an answer to check; an inline frame refused it keeps its empty document anyway.
bool is_inline_frame_uri(std::string_view uri);

// The opener's link rule: true for an address whose scheme is http, https, mailto or tel (any letter
// case), which the system's default handler opens instead of the web view.
bool opens_externally(std::string_view uri);

// True when the user's session names an input method: `xmodifiers` (XMODIFIERS, e.g. "@im=fcitx") or
// `gtk_im_module` (GTK_IM_MODULE) is set and not empty. Null stands for an unset variable.
bool input_method_configured(const char* xmodifiers, const char* gtk_im_module);

// The terminal's line when the window cannot be made (no display): "启动失败: {reason}" in the
// language of the session's locale, the first set and non-empty of `lc_all` (LC_ALL), `lc_messages`
// (LC_MESSAGES) and `lang` (LANG), as the C library picks it; Traditional Chinese for zh_TW, zh_HK and
// zh_MO, Japanese, Korean, and English for any other locale or none. Null stands for an unset variable.
std::string start_failed_line(const char* lc_all, const char* lc_messages, const char* lang, std::string_view reason);

// ---- Font stacks ----

// The page's font stacks for English on a system that lacks some of the families they name (the
// Windows and macOS interface faces come first): ":root:lang(en) { --name: <stack>; ... }" for each
// custom property a `font-family: var(--name)` of the style sheet `css` uses, its declared list without
// the families `has_family` says the system cannot serve. Generic names (sans-serif, system-ui, ...)
// and var() references stay, and a stack left with nothing stays whole. Empty when no stack loses a
// family.
//
// The web engine tries each family of a stack in turn for every font variant the page uses and takes
// long to prove one absent; for English it then goes on to the next, so what is drawn does not change.
// For the CJK languages it takes the system's face of that language at the first family, so their
// stacks are left as they are.
std::string english_font_overrides(std::string_view css, const std::function<bool(std::string_view)>& has_family);

// ---- Page messages ----

// What the page asked for through its bridge.
enum class BridgeKind { invoke, is_fullscreen, set_fullscreen };

struct BridgeMessage {
  BridgeKind kind = BridgeKind::invoke;
  std::string command;         // invoke
  std::uint64_t call = 0;      // invoke: the page's number for the call (absent: 0)
  Json args = Json::object();  // invoke: the argument object as sent (absent: {})
  bool on = false;             // set_fullscreen
};

// Reads one message the page posted: a JSON object {"t": token, "k": kind, ...} with
//   "k": "invoke", "cmd": text, "args": any (optional), "id": unsigned integer (optional)  |
//   "k": "is_fullscreen"  |
//   "k": "set_fullscreen", "on": boolean.
// Refused (with a text naming the fault) when it holds a NUL byte, is not such an object or its "t" is
// not exactly `token`: a message without this launch's token came from somewhere other than the bridge
// script.
Result<BridgeMessage> read_bridge_message(std::string_view text, std::string_view token);

// A fresh token for one launch: 32 hex digits from the system's random source.
std::string new_bridge_token();

// The bridge script injected into the top frame of the app's origin: `source` (the function expression
// of bridge/bridge.js) called with {token, handler, version, origin} as a JSON object. It defines
// `window.quillark` (`invoke`, `listen`, `appVersion`, `isFullscreen`, `setFullscreen`) on the native
// message handler `handler`, holding `token` in its closure, and the event entry the shell calls with a
// JSON batch.
std::string bridge_script(std::string_view source, std::string_view token, std::string_view handler);

}  // namespace quillark
