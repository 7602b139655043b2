/*
 * Turns plain inputs (sizes, addresses, environment values, message text, a style sheet) into
 * decisions the window code can act on. The address rules build on one origin check, which the
 * asset lookup runs before it looks at a path. A launch token is made here, written into the
 * injected script's settings, and demanded again from each message that is read. The font part
 * works as a chain: find the properties in use, find their declarations, split the lists, drop
 * what the system lacks.
 */
#include "platform/shell/rules.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "util/json_reader.h"
#include "util/text.h"

namespace quillark {
namespace {

constexpr double kMinScale = 0.5;
constexpr double kWidthFactor = 0.78, kHeightFactor = 0.82;
constexpr double kMinWidth = 860, kMaxWidth = 1240;
constexpr double kMinHeight = 560, kMaxHeight = 800;

// a when x is below a, b when x is above b, else x (b >= a here, so std::clamp fits).
double bound(double x, double a, double b) { return std::clamp(x, a, b); }

}  // namespace

// The window takes its share of the logical work area, is bounded, and is then cut to the work
// area, so a small monitor wins over the minimum. 1920 x 1080 at scale 1 gives 1497.6 x 885.6,
// bounded to 1240 x 800. At scale 2 the logical area is 960 x 540: the shares 748.8 x 442.8 rise
// to 860 x 560, and the height is cut back to 540.
WindowSize fit_window_size(double work_width, double work_height, double scale) {
  // The floor also keeps a scale of 0 from dividing by zero.
  const double s = std::max(scale, kMinScale);
  const double lw = work_width / s;
  const double lh = work_height / s;
  return {std::min(lw, bound(kWidthFactor * lw, kMinWidth, kMaxWidth)),
          std::min(lh, bound(kHeightFactor * lh, kMinHeight, kMaxHeight))};
}

bool has_autostart_arg(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--autostart"; });
}

bool has_autostart_arg() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return false;
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // The kernel ends each argument with a NUL, so "quillark\0--autostart\0" yields two entries and
  // no empty third. A last argument without its NUL is still taken, up to the end of the text.
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return has_autostart_arg(args);
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  // The table is in lower case, so "/LOGO.PNG" has to be lowered to find image/png.
  const std::string ext = ascii_lower(path.substr(dot));
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return type;
  }
  return "application/octet-stream";
}

bool is_app_uri(std::string_view uri) {
  if (uri.substr(0, kAppOrigin.size()) != kAppOrigin) return false;
  if (uri.size() == kAppOrigin.size()) return true;
  const char next = uri[kAppOrigin.size()];
  return next == '/' || next == '?' || next == '#';
}

std::optional<std::string> asset_path_for(std::string_view uri) {
  if (!is_app_uri(uri)) return std::nullopt;
  std::string_view path = uri.substr(kAppOrigin.size());
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") return std::string("/index.html");
  // Percent escapes are refused, not decoded; otherwise "%2e%2e" would pass the segment check
  // below as a plain name.
  if (path.find('%') != std::string_view::npos) return std::nullopt;
  // Every segment must be a plain name: no "." or "..", nothing empty inside.
  std::size_t start = 1;
  // The loop runs once more when `start` equals the size, which is how a trailing slash is caught:
  // "/js/" gives "js", then an empty segment, and is refused.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  return std::string(path);
}

bool is_inline_frame_uri(std::string_view uri) {
  if (uri == "about:srcdoc") return true;
  // An address without a colon has no scheme and is refused. Schemes ignore letter case, so
  // "DATA:" counts as "data:", while "about:srcdoc" above must match exactly.
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = ascii_lower(uri.substr(0, colon));
  return scheme == "data" || scheme == "blob";
}

bool opens_externally(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = ascii_lower(uri.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

bool input_method_configured(const char* xmodifiers, const char* gtk_im_module) {
  const auto named = [](const char* value) { return value != nullptr && *value != '\0'; };
  return named(xmodifiers) || named(gtk_im_module);
}

std::string start_failed_line(const char* lc_all, const char* lc_messages, const char* lang, std::string_view reason) {
  std::string_view locale;
  // An empty variable counts as unset, so the search goes on to the next one.
  for (const char* v : {lc_all, lc_messages, lang}) {
    if (v != nullptr && *v != '\0') {
      locale = v;
      break;
    }
  }
  // The window is not there to ask the page's choice: the terminal speaks the session's language.
  std::string_view lead = "Start failed: ";
  // The regional prefixes must be tested before plain "zh", which matches them too: "zh_TW.UTF-8"
  // stops here, "zh_CN.UTF-8" falls to the next branch.
  if (locale.starts_with("zh_TW") || locale.starts_with("zh_HK") || locale.starts_with("zh_MO")) {
    lead = "啟動失敗: ";  // i18n-ignore: the terminal, not the page
  } else if (locale.starts_with("zh")) {
    lead = "启动失败: ";  // i18n-ignore: the terminal, not the page
  } else if (locale.starts_with("ja")) {
    lead = "起動に失敗しました: ";  // i18n-ignore: the terminal, not the page
  } else if (locale.starts_with("ko")) {
    lead = "시작 실패: ";
  }
  return std::string(lead) + std::string(reason);
}

// The checks run from the outside in: raw text, JSON, object, token, kind, and then the fields of
// that kind. Nothing about the request is read before the token has matched, and the first failure
// ends the reading with its own text. Keys that are not asked for are ignored.
Result<BridgeMessage> read_bridge_message(std::string_view text, std::string_view token) {
  // Read whole, with its length: text after a NUL byte must not hide behind a valid message.
  if (text.find('\0') != std::string_view::npos) return Err(std::string("page message holds a NUL byte"));
  auto parsed = parse_json(text);
  if (!parsed) return Err("page message is not JSON: " + parsed.error());
  const Json& m = *parsed;
  if (!m.is_object()) return Err(std::string("page message is not an object"));
  auto t = m.find("t");
  // An empty expected token refuses everything, so a message with an empty "t" cannot match by
  // accident.
  if (t == m.end() || !t->is_string() || token.empty() || t->get_ref<const std::string&>() != token) {
    return Err(std::string("page message without this window's token"));
  }
  auto k = m.find("k");
  if (k == m.end() || !k->is_string()) return Err(std::string("page message without a kind"));
  const std::string& kind = k->get_ref<const std::string&>();
  BridgeMessage message;
  if (kind == "invoke") {
    auto cmd = m.find("cmd");
    if (cmd == m.end() || !cmd->is_string()) return Err(std::string("invoke without a command name"));
    message.kind = BridgeKind::invoke;
    message.command = cmd->get<std::string>();
    if (auto args = m.find("args"); args != m.end()) message.args = *args;
    if (auto id = m.find("id"); id != m.end()) {
      // Values such as -1, 1.5 or "3" are refused here; a missing id leaves `call` at 0.
      if (!id->is_number_unsigned()) return Err(std::string("invoke with an id that is not a whole number"));
      message.call = id->get<std::uint64_t>();
    }
    return message;
  }
  if (kind == "is_fullscreen") {
    message.kind = BridgeKind::is_fullscreen;
    return message;
  }
  if (kind == "set_fullscreen") {
    auto on = m.find("on");
    if (on == m.end() || !on->is_boolean()) return Err(std::string("set_fullscreen without a boolean `on`"));
    message.kind = BridgeKind::set_fullscreen;
    message.on = on->get<bool>();
    return message;
  }
  return Err(fmt::format("unknown page message kind `{}`", kind));
}

std::string new_bridge_token() {
  std::array<unsigned char, 16> bytes{};
  bool filled = false;
  if (int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC); fd >= 0) {
    // A short read counts as a failure, and the fallback then overwrites all 16 bytes, so no
    // partly filled token is used.
    filled = ::read(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
  }
  if (!filled) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string out;
  // The fixed width of two digits keeps leading zeros (10 becomes "0a"), so the token is 32
  // characters long whatever the bytes are.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string bridge_script(std::string_view source, std::string_view token, std::string_view handler) {
  // The settings enter as one JSON object: data, never spliced into the script's code.
  const Json config{{"token", std::string(token)},
                    {"handler", std::string(handler)},
                    {"version", std::string(kAppVersion)},
                    {"origin", std::string(kAppOrigin)}};
  std::string script(source);
  while (!script.empty() && (script.back() == '\n' || script.back() == ' ')) script.pop_back();
  // The parenthesis is attached straight to the function expression to call it, so `source` must
  // end as an expression, without a closing semicolon.
  return script + "(" + config.dump() + ");\n";
}

namespace {

// CSS names of font families that the browser resolves itself.
bool is_generic_family(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kGeneric = {
      "serif",         "sans-serif",   "monospace",  "cursive", "fantasy", "system-ui", "ui-serif",
      "ui-sans-serif", "ui-monospace", "ui-rounded", "emoji",   "math",    "fangsong"};
  return std::find(kGeneric.begin(), kGeneric.end(), ascii_lower(name)) != kGeneric.end();
}

// The entries of a comma-separated list, split outside quotes and parentheses, each trimmed.
std::vector<std::string_view> split_list(std::string_view list) {
  std::vector<std::string_view> items;
  int depth = 0;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    // One step past the end acts as a comma, which pushes the last entry without separate code
    // after the loop.
    const char c = i < list.size() ? list[i] : ',';
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      items.push_back(trim(list.substr(start, i - start)));
      start = i + 1;
    }
  }
  return items;
}

// The family an entry of a font list names: the unquoted name, or none for a generic name or a var().
std::optional<std::string> named_family(std::string_view entry) {
  // Quotes are tested first because in CSS a quoted "serif" names a real family, not the generic
  // one. The size check keeps a lone quote character from serving as both ends.
  if (entry.size() >= 2 && (entry.front() == '"' || entry.front() == '\'') && entry.back() == entry.front()) {
    return std::string(entry.substr(1, entry.size() - 2));
  }
  if (entry.starts_with("var(") || is_generic_family(entry)) return std::nullopt;
  return std::string(entry);
}

// The custom properties the style sheet's `font-family: var(--name)` declarations use, in order, once.
std::vector<std::string> font_stack_properties(std::string_view css) {
  std::vector<std::string> names;
  constexpr std::string_view kUse = "font-family:";
  for (std::size_t at = css.find(kUse); at != std::string_view::npos; at = css.find(kUse, at + 1)) {
    std::string_view rest = trim_start(css.substr(at + kUse.size()));
    if (!rest.starts_with("var(--")) continue;
    const std::size_t end = rest.find_first_of(",)");
    if (end == std::string_view::npos) continue;
    // Skips the four characters of "var(" and keeps the dashes: in "var(--sans)" the end is at 10,
    // so six characters remain, "--sans". Stopping at a comma leaves out a fallback value.
    std::string name(rest.substr(4, end - 4));
    if (!holds_text(names, name)) names.push_back(std::move(name));
  }
  return names;
}

// The value declared for custom property `name` ("--sans") in the style sheet: its first declaration,
// up to the semicolon; none when it is not declared.
std::optional<std::string_view> declared_value(std::string_view css, std::string_view name) {
  const std::string key = std::string(name) + ":";
  for (std::size_t at = css.find(key); at != std::string_view::npos; at = css.find(key, at + 1)) {
    // Looking for "--sans:" also hits the tail of "--ui--sans:"; the character before a real
    // declaration is a brace, a semicolon or white space, or there is none.
    if (at > 0 && css[at - 1] != '{' && css[at - 1] != ';' &&
        !is_white_space(static_cast<unsigned char>(css[at - 1]))) {
      continue;  // the end of a longer name
    }
    const std::size_t begin = at + key.size();
    // The last declaration of a block may lack its semicolon, so the closing brace ends the value
    // too.
    const std::size_t end = css.find_first_of(";}", begin);
    if (end == std::string_view::npos) return std::nullopt;
    return trim(css.substr(begin, end - begin));
  }
  return std::nullopt;
}

}  // namespace

// Each property appears once in the list of names, so it gets at most one override. With `--sans:
// "Segoe UI", sans-serif` and no Segoe UI on the system, the first entry is dropped and the line
// written is `--sans: sans-serif;`.
std::string english_font_overrides(std::string_view css, const std::function<bool(std::string_view)>& has_family) {
  std::string rules;
  for (const std::string& name : font_stack_properties(css)) {
    const std::optional<std::string_view> value = declared_value(css, name);
    if (!value) continue;
    std::vector<std::string> kept;
    bool dropped = false;
    for (std::string_view entry : split_list(*value)) {
      const std::optional<std::string> family = named_family(entry);
      if (family && !has_family(*family)) {
        dropped = true;
      } else {
        // Entries are kept as written, with their quotes, so they can be joined back into a valid
        // list.
        kept.emplace_back(entry);
      }
    }
    // A stack that lost nothing needs no rule, and an emptied one would declare no family at all;
    // in both cases the style sheet's own declaration stays in force.
    if (dropped && !kept.empty()) rules += fmt::format("  {}: {};\n", name, join_texts(kept, ", "));
  }
  // The added language condition makes this selector more specific than a plain `:root`, so it
  // overrides such a rule wherever it stands, and only while the root's language is English.
  return rules.empty() ? std::string() : ":root:lang(en) {\n" + rules + "}\n";
}

}  // namespace quillark
