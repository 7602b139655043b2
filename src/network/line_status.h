// The line settings: what `set_accel_nodes` and `set_preferred_line` change, and `LineStatus`, the
// reply of both.
//
// The rules are pure functions over a `Settings` record: the commands (network_commands.h) run them
// on the record in AppState under the settings writer and save the file. Nothing here locks, blocks or
// touches the network; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "network/lines.h"
#include "settings/settings.h"
#include "util/json.h"

namespace quillark {

struct LineStatus {
  std::vector<DownloadLine> lines;  // `download_lines`: the preferred line first
  std::string preferred;            // `preferred_line` as stored
  std::string preferred_ip;         // `preferred_ip` as stored
};

LineStatus build_line_status(const Settings& settings);

// {"lines":[url,...],"nodes":[{"name","url"},...],"preferred":...,"preferred_ip":...}
Json line_status_json(const LineStatus& status);

// Stores the pushed nodes: names trimmed, URLs normalised as line URLs, only "https://" and "http://"
// URLs kept (case-sensitive), in order, duplicates kept. False, with nothing changed, when the result
// equals the stored list. Otherwise the preferred line is checked against the new line list: with no
// preferred line the pinned address is emptied; a preferred line that is no longer a line empties both.
bool apply_accel_nodes(Settings& settings, const std::vector<AccelNode>& nodes);

// Stores `url` normalised as the preferred line (not checked against the lines) and `ip` trimmed as its
// pinned address; an empty line, or no `ip`, stores an empty address.
void apply_preferred_line(Settings& settings, const std::string& url, const std::optional<std::string>& ip);

}  // namespace quillark
