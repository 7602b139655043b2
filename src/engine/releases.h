// Engine releases: the release records, the places that serve them, and the download addresses.
//
// A release list is GitHub's JSON array of releases (the mirror and the download lines serve the same
// shape). It is read strictly: `tag_name` and `assets`, and per asset `name`, `size` (an unsigned
// integer) and `browser_download_url` are required, none may appear twice, other keys are ignored.
// GitHub's optional `digest` ("sha256:<hex>") is kept when it names a SHA-256.
//
// The names that later become folder and file names are checked here, before anything uses them: a
// release whose tag is not `[A-Za-z0-9._-]+` (or is "." or "..") and an asset whose name is not one
// plain file name are dropped (`keep_safe_releases`).
//
// `engine_release_sources` orders the sources (GitHub, the ModelScope mirror, one per download line),
// each with its list address, its address builder and its label. `fetch_github_releases` and
// `resolve_download_servers` block their thread (HTTP, name lookup); everything else is pure. Nothing
// holds a lock; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/records.h"
#include "network/lines.h"
#include "settings/settings.h"
#include "util/result.h"

namespace quillark {

inline constexpr std::string_view kLlamaRepository = "ggml-org/llama.cpp";
inline constexpr std::string_view kReleaseMirrorRepository = "varnostel/llama.cpp-releases";

struct Asset {
  std::string name;
  std::uint64_t size = 0;
  std::string browser_download_url;
  std::optional<std::string> sha256;  // lower-case hex, from `digest` when it is "sha256:<64 hex>"

  bool operator==(const Asset&) const = default;
};

struct Release {
  std::string tag_name;
  std::vector<Asset> assets;

  bool operator==(const Release&) const = default;
};

// Reads a release list (see above); the error is the JSON reader's text.
Result<std::vector<Release>> parse_release_list(std::string_view text);

// A tag that may name a folder: `[A-Za-z0-9._-]+`, not "." or "..".
bool is_safe_tag(std::string_view tag);
// One plain file name: not empty, not "." or "..", no "/", "\" or NUL.
bool is_plain_file_name(std::string_view name);
// The releases with a safe tag, each without the assets whose name is not plain.
std::vector<Release> keep_safe_releases(std::vector<Release> releases);

// Turns an asset's GitHub download address into the address a source serves it from.
using AssetUrlBuilder = std::function<std::string(const std::string&)>;

// "" keeps the address; otherwise `prefix` + "/" + address.
AssetUrlBuilder mirror_prefix_builder(std::string prefix);
// Every occurrence of `github_web` replaced by `line` + "/gh".
AssetUrlBuilder line_gh_builder(std::string github_web, std::string line);
// An address beginning with `from` becomes `to` + "/" + the rest; others stay.
AssetUrlBuilder prefix_swap_builder(std::string from, std::string to);

struct ReleaseSource {
  std::string list_url;
  AssetUrlBuilder asset_url;
  std::string label;
};

inline constexpr std::string_view kGitHubLabel = "GitHub 官方";
inline constexpr std::string_view kMirrorLabel = "国内源（免费）";
inline constexpr std::string_view kLineLabelPrefix = "镜像";

// The public origins the release sources use (scheme and host, no trailing "/").
struct ReleaseOrigins {
  std::string github_api;
  std::string github_web;
  std::string modelscope;
};

// The ordered sources for `repository` ("owner/name"): GitHub first when `github_reachable`, else last;
// the mirror; one per download line of `settings`. Never empty.
std::vector<ReleaseSource> engine_release_sources(const Settings& settings, bool github_reachable,
                                                  std::string_view repository, const ReleaseOrigins& origins);

// The GitHub API's release list address of `repository`.
std::string github_release_list_url(const ReleaseOrigins& origins, std::string_view repository);

struct ReleaseFetchOptions {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds request_timeout{20000};
};

// GETs a release list: "连接失败：{}", "HTTP {}" (with "（GitHub 接口访问次数超限）" for 403 and 429) or
// "解析版本信息失败：{}". Blocks.
Result<std::vector<Release>> fetch_github_releases(const std::string& list_url,
                                                   const ReleaseFetchOptions& options = {});

// The file name of `path`, ASCII lower-cased, begins with "cudart".
bool is_cudart_archive(const std::filesystem::path& path);
// Stable: main packages first, runtime packages after, each group in its order.
void split_cudart_archives(std::vector<std::filesystem::path>& paths);

// One server behind a download line's host: the pin and the route label's suffix.
struct ServerChoice {
  std::optional<RoutePin> pin;
  std::string suffix;  // " · 服务器N", empty without a pin

  friend bool operator==(const ServerChoice& a, const ServerChoice& b) {
    if (a.suffix != b.suffix || a.pin.has_value() != b.pin.has_value()) return false;
    return !a.pin || (a.pin->host == b.pin->host && a.pin->address == b.pin->address);
  }
};

// The system resolver: every address of `host` (port 443) in the resolver's order, as text.
using HostResolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;
Result<std::vector<std::string>> system_resolve_host(const std::string& host);

struct ServerResolveOptions {
  HostResolver resolve = system_resolve_host;
  std::chrono::milliseconds limit{8000};
};

// One choice per address behind the address's host (adjacent repeats dropped) when there are two or
// more; otherwise the plain choice. An IP literal is not looked up. Never fails; blocks up to `limit`.
std::vector<ServerChoice> resolve_download_servers(const std::string& url, const ServerResolveOptions& options = {});

}  // namespace quillark
