/*
 * Turns GitHub release lists into names, digests and addresses an installer can use.
 * `engine_release_sources` gives each source a list address and an address builder;
 * `fetch_github_releases` GETs and parses such a list, and an asset's GitHub address then goes
 * through the source's builder. Parsing does not filter names, so callers must run
 * `keep_safe_releases` before a tag or asset name becomes a path. `resolve_download_servers` works
 * apart from this: it turns one address's host into pinned choices, or a single unpinned one when
 * fewer than two addresses come back.
 */
#include "engine/releases.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "hf/hub_urls.h"
#include "util/http.h"
#include "util/json_reader.h"
#include "util/text.h"

namespace quillark {

namespace {

// GitHub's `digest` is "sha256:<hex>" or null; anything else carries no usable digest.
ReadResult<std::optional<std::string>> read_digest(const Json& value) {
  // A value that is neither null nor a string is passed on as an error, while a string of another
  // form merely means no digest.
  if (value.is_null()) return std::optional<std::string>();
  auto text = read_string(value);
  if (!text) return tl::unexpected(std::move(text.error()));
  constexpr std::string_view kPrefix = "sha256:";
  const std::string_view digest(*text);
  if (!digest.starts_with(kPrefix)) return std::optional<std::string>();
  const std::string hex = ascii_lower(digest.substr(kPrefix.size()));
  // A SHA-256 is 32 bytes, so 64 hex digits. The text is already lower-cased, so upper-case input
  // passes and is stored in one form.
  if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(hex);
}

// Built on the first call and kept for the program's life, so the returned reference stays valid;
// C++ makes this initialisation thread-safe.
const RecordReader<Asset>& asset_reader() {
  static const RecordReader<Asset> reader("Asset",
                                          {
                                              required_field("name", &Asset::name),
                                              required_field("size", &Asset::size),
                                              required_field("browser_download_url", &Asset::browser_download_url),
                                              field("digest", &Asset::sha256, read_digest),
                                          });
  return reader;
}

// Calling `asset_reader()` inside the initialiser makes sure the nested reader exists first,
// whichever of the two is asked for first.
const RecordReader<Release>& release_reader() {
  static const RecordReader<Release> reader("Release",
                                            {
                                                required_field("tag_name", &Release::tag_name),
                                                required_field("assets", &Release::assets, list_of(asset_reader())),
                                            });
  return reader;
}

// Trailing slashes go because `mirror_prefix_builder` adds its own: " host// " becomes "host". A
// setting of slashes alone becomes empty, which leaves addresses unchanged.
std::string trim_mirror_prefix(std::string_view setting) {
  std::string_view prefix = trim(setting);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return std::string(prefix);
}

}  // namespace

Result<std::vector<Release>> parse_release_list(std::string_view text) {
  return read_json_text(text, list_of(release_reader()));
}

bool is_safe_tag(std::string_view tag) {
  // `all_of` is true for an empty range, so the empty tag needs its own refusal. The dot names
  // would pass the character test, yet they mean a folder itself and its parent.
  if (tag.empty() || tag == "." || tag == "..") return false;
  return std::all_of(tag.begin(), tag.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 is needed: built from the bare literal, the view would stop before the
  // NUL and leave it out of the search.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// A release whose assets are all dropped stays, with an empty asset list. The order of releases
// and assets is kept.
std::vector<Release> keep_safe_releases(std::vector<Release> releases) {
  std::erase_if(releases, [](const Release& r) { return !is_safe_tag(r.tag_name); });
  for (Release& r : releases) {
    std::erase_if(r.assets, [](const Asset& a) { return !is_plain_file_name(a.name); });
  }
  return releases;
}

AssetUrlBuilder mirror_prefix_builder(std::string prefix) {
  return [prefix = std::move(prefix)](const std::string& url) { return prefix.empty() ? url : prefix + "/" + url; };
}

AssetUrlBuilder line_gh_builder(std::string github_web, std::string line) {
  return [from = std::move(github_web), to = std::move(line) + "/gh"](const std::string& url) {
    // An empty `from` would match at every position without moving `at` forward, and the loop
    // below would not end.
    if (from.empty()) return url;
    std::string out;
    std::size_t at = 0;
    // The search runs over the original text, so inserted text is not searched again even if it
    // contains `from`. With `from` "G" and `to` "L/gh", "G/a?u=G/b" becomes "L/gh/a?u=L/gh/b".
    for (std::size_t hit; (hit = url.find(from, at)) != std::string::npos; at = hit + from.size()) {
      out.append(url, at, hit - at);
      out += to;
    }
    out.append(url, at, std::string::npos);
    return out;
  };
}

AssetUrlBuilder prefix_swap_builder(std::string from, std::string to) {
  return [from = std::move(from), to = std::move(to)](const std::string& url) {
    if (!url.starts_with(from)) return url;
    // The slash is put back here, so `from` has to end with one; otherwise the result would hold
    // two.
    return to + "/" + url.substr(from.size());
  };
}

std::string github_release_list_url(const ReleaseOrigins& origins, std::string_view repository) {
  return fmt::format("{}/repos/{}/releases?per_page=8", origins.github_api, repository);
}

std::vector<ReleaseSource> engine_release_sources(const Settings& settings, bool github_reachable,
                                                  std::string_view repository, const ReleaseOrigins& origins) {
  ReleaseSource github{github_release_list_url(origins, repository),
                       mirror_prefix_builder(trim_mirror_prefix(settings.github_mirror)), std::string(kGitHubLabel)};

  // "ggml-org/llama.cpp" gives the folder "llama.cpp"; a repository without a slash is used whole.
  const std::size_t slash = repository.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? repository : repository.substr(slash + 1);
  const std::string mirror_base =
      fmt::format("{}/models/{}/resolve/master/{}", origins.modelscope, kReleaseMirrorRepository, folder);
  // An address ending in "/releases/download/b1/x.zip" becomes `mirror_base` + "/b1/x.zip", so the
  // mirror has to keep its files as tag/name beside releases.json.
  ReleaseSource mirror{
      mirror_base + "/releases.json",
      prefix_swap_builder(fmt::format("{}/{}/releases/download/", origins.github_web, repository), mirror_base),
      std::string(kMirrorLabel)};

  std::vector<ReleaseSource> sources;
  // GitHub is added once, either here or after the lines below, so the list holds it even when it
  // counts as unreachable. This one is a copy because the other branch moves the original.
  if (github_reachable) sources.push_back(github);
  sources.push_back(std::move(mirror));
  for (const DownloadLine& line : download_lines(settings)) {
    sources.push_back({fmt::format("{}/api/gh/releases?repo={}", line.url, repository),
                       line_gh_builder(origins.github_web, line.url),
                       fmt::format("{} · {}", kLineLabelPrefix, line.name)});
  }
  if (!github_reachable) sources.push_back(std::move(github));
  return sources;
}

Result<std::vector<Release>> fetch_github_releases(const std::string& list_url, const ReleaseFetchOptions& options) {
  HttpClientOptions client_options;
  client_options.connect_timeout = options.connect_timeout;
  const HttpClient client(client_options);
  HttpRequest request;
  request.url = list_url;
  request.headers = {{"Accept", "application/vnd.github+json"}};
  request.timeout = options.request_timeout;
  // 32 << 20 is 33,554,432 bytes (32 MiB), the most of a reply that is accepted.
  request.max_body = 32u << 20;
  HttpResult<HttpResponse> reply = client.fetch(request);
  if (!reply) {
    // An oversized body means the server did answer, so it is reported as an unreadable list and
    // not as a failed connection.
    if (reply.error().kind == HttpErrorKind::BodyTooLarge) {
      return Err("解析版本信息失败：" + reply.error().text);
    }
    return Err("连接失败：" + reply.error().text);
  }
  if (reply->status < 200 || reply->status > 299) {
    // GitHub answers an exceeded rate limit with either of these codes. Other failures, such as
    // 500, give the bare "HTTP 500".
    const bool limited = reply->status == 403 || reply->status == 429;
    return Err(fmt::format("HTTP {}{}", reply->status, limited ? "（GitHub 接口访问次数超限）" : ""));
  }
  Result<std::vector<Release>> releases = parse_release_list(reply->body);
  if (!releases) return Err("解析版本信息失败：" + releases.error());
  return releases;
}

bool is_cudart_archive(const std::filesystem::path& path) {
  // A path that ends in a separator has no file name and counts as no runtime archive.
  if (!path.has_filename()) return false;
  return ascii_lower(lossy_utf8(path.filename().string())).starts_with("cudart");
}

void split_cudart_archives(std::vector<std::filesystem::path>& paths) {
  // `a` goes before `b` only when `a` is a main package and `b` a runtime one; all other pairs tie
  // and keep their order. So cudart-1, main-1, cudart-2, main-2 becomes main-1, main-2, cudart-1,
  // cudart-2.
  std::stable_sort(paths.begin(), paths.end(),
                   [](const auto& a, const auto& b) { return !is_cudart_archive(a) && is_cudart_archive(b); });
}

Result<std::vector<std::string>> system_resolve_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type. AF_UNSPEC
  // above asks for IPv4 and IPv6 alike.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), "443", &hints, &found);
  if (rc != 0) return Err(gai_strerror(rc));
  std::vector<std::string> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = a->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    // Entries of other families are left out, so a successful lookup can still return an empty
    // list.
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) && ::inet_ntop(a->ai_family, raw, text, sizeof text)) {
      addresses.emplace_back(text);
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

namespace {

// The address's family and bytes, so "::1" and "0:0::1" compare equal; none for a text that is no address.
std::optional<std::string> address_bytes(const std::string& text) {
  // Sixteen bytes hold an IPv6 address; IPv4 fills the first four. The leading "4" or "6" keeps
  // the two families apart in comparisons.
  unsigned char raw[16];
  if (::inet_pton(AF_INET, text.c_str(), raw) == 1)
    return std::string("4") + std::string(reinterpret_cast<char*>(raw), 4);
  if (::inet_pton(AF_INET6, text.c_str(), raw) == 1)
    return std::string("6") + std::string(reinterpret_cast<char*>(raw), 16);
  return std::nullopt;
}

// Runs the lookup on a thread of its own and waits for it at most `limit`; a late answer is dropped.
Result<std::vector<std::string>> resolve_within(const ServerResolveOptions& options, const std::string& host) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<std::vector<std::string>>> answer;
  };
  // Owned by both threads: after a timeout the caller returns while the lookup may still run, and
  // its late write needs live memory. The thread also takes its own copies of the resolver and the
  // host for this reason.
  auto shared = std::make_shared<Shared>();
  std::thread([shared, resolve = options.resolve, host] {
    // Preset to a failure so that a resolver that throws still delivers an answer; an exception
    // leaving the thread function would end the program.
    Result<std::vector<std::string>> answer = Err("lookup failed");
    try {
      answer = resolve(host);
    } catch (...) {
    }
    std::lock_guard lock(shared->mutex);
    shared->answer = std::move(answer);
    shared->done.notify_all();
  }).detach();
  std::unique_lock lock(shared->mutex);
  // The predicate covers an answer that arrives before the wait begins, as well as spurious
  // wake-ups.
  if (!shared->done.wait_for(lock, options.limit, [&] { return shared->answer.has_value(); })) {
    return Err("lookup timed out");
  }
  return std::move(*shared->answer);
}

}  // namespace

std::vector<ServerChoice> resolve_download_servers(const std::string& url, const ServerResolveOptions& options) {
  const std::vector<ServerChoice> plain = {ServerChoice{}};
  const std::optional<std::string> host = url_host(url);
  // Without a host, or with an IP literal, there is nothing to look up, so no thread is started.
  if (!host || address_bytes(*host)) return plain;
  Result<std::vector<std::string>> found = resolve_within(options, *host);
  if (!found) return plain;
  std::vector<std::string> addresses;
  std::optional<std::string> previous;
  for (const std::string& address : *found) {
    std::optional<std::string> bytes = address_bytes(address);
    if (!bytes) continue;
    // Only neighbours are compared, by bytes and not by text: A, A, B gives A, B, while A, B, A
    // keeps all three. Entries that do not parse are skipped and do not break a run.
    if (previous && *previous == *bytes) continue;
    previous = bytes;
    addresses.push_back(address);
  }
  // With a single address a pin would offer no alternative, so the normal connection is used.
  if (addresses.size() < 2) return plain;
  std::vector<ServerChoice> choices;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    // The pin keeps the host name beside the address. Labels count from 1, so index 0 gives " ·
    // 服务器1".
    choices.push_back({RoutePin{*host, addresses[i]}, fmt::format(" · 服务器{}", i + 1)});
  }
  return choices;
}

}  // namespace quillark
