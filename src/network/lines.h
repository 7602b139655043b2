// Network lines: the ordered list of download lines that hub API requests, file downloads, the catalog
// refresh and the line tests use.
//
// The list is built afresh from a settings snapshot by every user and never cached, so a change of
// `accel_lines`, `accel_nodes` or `preferred_line` is seen by the next request. Everything here is pure:
// no lock, no disk, no network; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"

namespace quillark {

// One download line: a display name and a base URL without trailing "/". Requests append paths such as
// "/ping", "/catalog.json", "/hf/..." or "/api/hf/..." to `url`.
struct DownloadLine {
  std::string name;
  std::string url;

  bool operator==(const DownloadLine&) const = default;
};

// A line URL as stored and compared: Unicode white space trimmed at both ends, then every trailing "/"
// removed. Nothing else changes (no case folding, no scheme check).
std::string normalise_line_url(std::string_view url);

// The lines in stored order: the normalised non-empty `accel_lines`, named "线路1", "线路2", ...; or,
// when `accel_lines` is exactly the two built-in lines in their order and `accel_nodes` is not empty,
// the nodes with their own names and their URLs without trailing "/" (not trimmed, an empty one kept).
std::vector<DownloadLine> build_line_list(const Settings& settings);

// `build_line_list` with every entry whose URL equals `preferred_line` byte for byte moved to the
// front, stably; unchanged when `preferred_line` is empty or matches nothing.
std::vector<DownloadLine> download_lines(const Settings& settings);

}  // namespace quillark
