/*
 * Builds download addresses by filling one template per source, with a base in front and the
 * encoded file path at the end. Only the hub form passes its base through `hub_base_url`; the
 * others use theirs exactly as given, so a trailing "/" there would be doubled. Paths go through
 * `encode_path_segment`, because `percent_encode` alone would also escape the separators.
 */
#include "hf/hub_urls.h"

#include <fmt/format.h>

#include "util/http.h"
#include "util/text.h"

namespace quillark {

std::string hub_base_url(std::string_view custom_mirror, const HubOrigins& origins) {
  std::string_view base = trim(custom_mirror);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Tested after the slashes are gone, so a setting of "///" also falls back to the hub.
  if (base.empty()) return origins.hub;
  if (base.starts_with("http://") || base.starts_with("https://")) return std::string(base);
  return "https://" + std::string(base);
}

std::string percent_encode(std::string_view text) { return url_escape(text); }

std::string encode_path_segment(std::string_view path) {
  std::string out;
  for (;;) {
    const std::size_t slash = path.find('/');
    // Without a further "/" this takes the whole rest: "a b/c#1.gguf" becomes "a%20b/c%231.gguf".
    out += percent_encode(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    out += '/';
    path.remove_prefix(slash + 1);
  }
}

std::string hub_file_url(std::string_view custom_mirror, const HubOrigins& origins, std::string_view repo,
                         std::string_view path) {
  return fmt::format("{}/{}/resolve/main/{}", hub_base_url(custom_mirror, origins), repo, encode_path_segment(path));
}

std::string mirror_file_url(const HubOrigins& origins, std::string_view repo, std::string_view path) {
  return fmt::format("{}/{}/resolve/main/{}", origins.mirror, repo, encode_path_segment(path));
}

std::string line_file_url(std::string_view line, std::string_view repo, std::string_view path) {
  return fmt::format("{}/hf/{}/resolve/main/{}", line, repo, encode_path_segment(path));
}

std::string modelscope_file_url(const HubOrigins& origins, std::string_view repo, std::string_view path) {
  return fmt::format("{}/models/{}/resolve/master/{}", origins.modelscope, repo, encode_path_segment(path));
}

}  // namespace quillark
