/*
 * Turns configuration text into server records sorted by name, and derives the transport and the
 * request time-out from a record. A broken outer shape, or a server with neither command nor url,
 * fails the whole text, while an optional member of the wrong type is read as if it were absent.
 * The key-sorting JSON writer at the end also serves the parser, which uses it to give non-string
 * arguments and values a stable text.
 */
#include "mcp/mcp_config.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/file_read.h"
#include "util/json_reader.h"
#include "util/text.h"

namespace quillark {
namespace {

// The text of an `args` item or an `env`/`headers` value: strings as they are, anything else as its
// compact JSON text.
std::string item_text(const Json& value) {
  // The number 8080 becomes the text 8080 and true becomes true, so unquoted values in the file
  // still work as arguments, variables and headers.
  return value.is_string() ? value.get<std::string>() : compact_sorted(value);
}

std::map<std::string, std::string> text_map(const Json& entry, const char* key) {
  std::map<std::string, std::string> out;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_object()) return out;
  for (const auto& [name, value] : it->items()) out[name] = item_text(value);
  return out;
}

std::string text_member(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

McpServerConfig read_entry(const std::string& name, const Json& entry) {
  McpServerConfig c;
  c.name = name;
  c.command = text_member(entry, "command");
  if (auto it = entry.find("args"); it != entry.end() && it->is_array()) {
    for (const Json& item : *it) c.args.push_back(item_text(item));
  }
  c.env = text_map(entry, "env");
  c.cwd = text_member(entry, "cwd");
  c.url = text_member(entry, "url");
  // `serverUrl` is the fallback when `url` is missing, empty or not a string; a non-empty `url`
  // wins.
  if (c.url.empty()) c.url = text_member(entry, "serverUrl");
  c.headers = text_map(entry, "headers");
  if (auto it = entry.find("disabled"); it != entry.end() && it->is_boolean()) c.disabled = it->get<bool>();
  if (auto it = entry.find("autoApprove"); it != entry.end()) {
    if (it->is_boolean()) {
      c.auto_approve = it->get<bool>();
    } else if (it->is_array()) {
      for (const Json& item : *it) {
        if (item.is_string()) c.auto_approve_tools.push_back(item.get<std::string>());
      }
    }
  }
  if (auto it = entry.find("timeout"); it != entry.end()) {
    // A negative number, a fraction or a string passes neither test and leaves the time-out unset,
    // so request_timeout uses its fallback. Zero is kept and later raised to the floor.
    if (it->is_number_unsigned()) {
      c.timeout = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      c.timeout = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  return c;
}

}  // namespace

bool same_launch_fields(const McpServerConfig& a, const McpServerConfig& b) {
  return a.name == b.name && a.command == b.command && a.args == b.args && a.env == b.env && a.cwd == b.cwd &&
         a.url == b.url && a.headers == b.headers && a.disabled == b.disabled;
}

Result<std::vector<McpServerConfig>> parse_mcp_config(std::string_view text) {
  const std::string_view body = trim(text);
  if (body.empty()) return std::vector<McpServerConfig>{};
  // Leading blank lines stay in what is parsed, so the fault's line number is the editor's.
  const std::size_t lead = static_cast<std::size_t>(body.data() - text.data());
  // JSON allows only these four characters as blanks. If trim removed anything else in front,
  // parsing starts at the trimmed body instead, since the parser would stop at that character.
  const bool json_blank_lead = text.substr(0, lead).find_first_not_of(" \t\r\n") == std::string_view::npos;
  Result<Json> root = parse_json(json_blank_lead ? text.substr(0, lead + body.size()) : body);
  if (!root) return Err(fmt::format("配置不是合法的 JSON：{}", root.error()));
  // Without either wrapper key the root object itself is taken as the map of servers; `mcpServers`
  // wins over `servers` when both are present.
  const Json* map = &*root;
  if (root->is_object()) {
    if (auto it = root->find("mcpServers"); it != root->end()) {
      map = &*it;
    } else if (auto it2 = root->find("servers"); it2 != root->end()) {
      map = &*it2;
    }
  }
  if (!map->is_object()) return Err(std::string("配置里要有 \"mcpServers\": { … }"));
  // The pointers refer into `root`, which must stay alive and unchanged until the loop below has
  // read them.
  std::vector<std::pair<std::string, const Json*>> members;
  for (const auto& [name, value] : map->items()) members.emplace_back(name, &value);
  std::stable_sort(members.begin(), members.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<McpServerConfig> out;
  for (const auto& [name, value] : members) {
    if (!value->is_object()) return Err(fmt::format("服务「{}」的配置要是一个 {{ … }} 对象", name));
    McpServerConfig c = read_entry(name, *value);
    if (c.command.empty() && c.url.empty()) {
      return Err(fmt::format("服务「{}」要写 \"command\"（本机程序）或 \"url\"（网络服务）", name));
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string transport_kind(const McpServerConfig& config) {
  if (config.url.empty()) return "stdio";
  // Trailing slashes are ignored, so a path ending in /sse/ still counts as "sse", while /sse?x=1
  // does not end in /sse and gives "http".
  std::string_view u = config.url;
  while (!u.empty() && u.back() == '/') u.remove_suffix(1);
  return u.size() >= 4 && u.ends_with("/sse") ? "sse" : "http";
}

std::chrono::milliseconds request_timeout(const McpServerConfig& config, const RequestTimeoutRule& rule) {
  if (!config.timeout) return rule.fallback;
  constexpr std::uint64_t kMaxSeconds = 1'000'000'000;  // far above any ceiling; keeps the product in range
  // The cap comes before the multiplication, which could otherwise overflow. With the default rule
  // 5 seconds become 5,000 ms and rise to 10,000, and 7,200 seconds become 7,200,000 ms and fall
  // to 3,600,000.
  const auto asked = std::chrono::milliseconds(std::min(*config.timeout, kMaxSeconds) * 1000);
  return std::clamp(asked, rule.floor, rule.ceiling);
}

std::string read_mcp_config(const std::filesystem::path& file) {
  std::optional<std::string> text = read_whole_file(file);
  if (!text || !is_valid_utf8(*text)) return {};
  return *text;
}

Json sorted_json(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    // Array order carries meaning and is kept; only objects inside the items are sorted.
    for (const Json& item : value) out.push_back(sorted_json(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::pair<std::string, const Json*>> members;
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::stable_sort(members.begin(), members.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  Json out = Json::object();
  for (const auto& [key, member] : members) out[key] = sorted_json(*member);
  return out;
}

std::string compact_sorted(const Json& value) { return write_json_compact(sorted_json(value)); }

}  // namespace quillark
