/*
 * Edits the line settings in a `Settings` record and renders the result as JSON. The two apply
 * functions normalise their input before storing it, so later comparisons with the line list can
 * be byte for byte. `build_line_status` then derives the reply from the edited record.
 */
#include "network/line_status.h"

#include <algorithm>

#include "util/text.h"

namespace quillark {

LineStatus build_line_status(const Settings& settings) {
  return {download_lines(settings), settings.preferred_line, settings.preferred_ip};
}

// Writes the same lines twice in the same order, as bare URLs and as name and URL pairs. "nodes"
// therefore shows the lines in use, not the stored `accel_nodes`.
Json line_status_json(const LineStatus& status) {
  Json urls = Json::array();
  std::vector<AccelNode> nodes;
  for (const DownloadLine& line : status.lines) {
    urls.push_back(line.url);
    nodes.push_back({line.name, line.url});
  }
  Json out = Json::object();
  out["lines"] = std::move(urls);
  out["nodes"] = write_accel_nodes(nodes);
  out["preferred"] = status.preferred;
  out["preferred_ip"] = status.preferred_ip;
  return out;
}

bool apply_accel_nodes(Settings& settings, const std::vector<AccelNode>& nodes) {
  std::vector<AccelNode> kept;
  for (const AccelNode& node : nodes) {
    AccelNode normalised{std::string(trim(node.name)), normalise_line_url(node.url)};
    if (normalised.url.starts_with("https://") || normalised.url.starts_with("http://")) {
      kept.push_back(std::move(normalised));
    }
  }
  if (kept == settings.accel_nodes) return false;
  settings.accel_nodes = std::move(kept);
  if (settings.preferred_line.empty()) {
    settings.preferred_ip.clear();
  } else {
    // Must follow the assignment above, because `build_line_list` reads `accel_nodes` from the
    // record.
    const auto lines = build_line_list(settings);
    const bool still_a_line = std::any_of(
        lines.begin(), lines.end(), [&](const DownloadLine& line) { return line.url == settings.preferred_line; });
    if (!still_a_line) {
      settings.preferred_line.clear();
      settings.preferred_ip.clear();
    }
  }
  return true;
}

void apply_preferred_line(Settings& settings, const std::string& url, const std::optional<std::string>& ip) {
  settings.preferred_line = normalise_line_url(url);
  // Tests the normalised line, so a `url` of only spaces or slashes also drops the given `ip`.
  settings.preferred_ip = settings.preferred_line.empty() || !ip ? std::string() : std::string(trim(*ip));
}

}  // namespace quillark
