/*
 * Turns the line settings into the ordered list of download lines. `build_line_list` picks either
 * the user's own lines or the nodes, and `download_lines` reorders that list around the preferred
 * line.
 */
#include "network/lines.h"

#include <algorithm>

#include "util/text.h"

namespace quillark {

namespace {

// Returns a view into `text`, so the source must outlive it. "///" becomes empty.
std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Order counts: the same two lines swapped are treated as custom, and the nodes are then ignored.
bool is_builtin_pair(const std::vector<std::string>& lines) {
  return lines.size() == 2 && lines[0] == kDefaultAccelLines[0] && lines[1] == kDefaultAccelLines[1];
}

}  // namespace

std::string normalise_line_url(std::string_view url) { return std::string(without_trailing_slashes(trim(url))); }

std::vector<DownloadLine> build_line_list(const Settings& settings) {
  std::vector<std::string> lines;
  for (const std::string& entry : settings.accel_lines) {
    std::string url = normalise_line_url(entry);
    if (!url.empty()) lines.push_back(std::move(url));
  }
  std::vector<DownloadLine> out;
  if (is_builtin_pair(lines) && !settings.accel_nodes.empty()) {
    for (const AccelNode& node : settings.accel_nodes) {
      out.push_back({node.name, std::string(without_trailing_slashes(node.url))});
    }
    return out;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Numbers follow the filtered list: entries "a", "/" and "b" give 线路1 for "a" and 线路2 for "b".
    out.push_back({"线路" + std::to_string(i + 1), std::move(lines[i])});
  }
  return out;
}

std::vector<DownloadLine> download_lines(const Settings& settings) {
  std::vector<DownloadLine> lines = build_line_list(settings);
  if (settings.preferred_line.empty()) return lines;
  // With lines A, B, C and C preferred, the result is C, A, B.
  std::stable_partition(lines.begin(), lines.end(),
                        [&](const DownloadLine& line) { return line.url == settings.preferred_line; });
  return lines;
}

}  // namespace quillark
