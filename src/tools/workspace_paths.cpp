/*
 * Decides by name where a tool path points and whether that counts as inside the workspace.
 * `resolved_location` cleans the path, joins it to the workspace and normalises it as text;
 * `workspace_target` then splits the result into a root and a relative part, consulting the disk
 * only when the names alone do not place it inside. `resolve_workspace_path` adds the check on
 * links.
 */
#include "tools/workspace_paths.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "tools/confined_files.h"
#include "util/text.h"

namespace quillark {
namespace {

// Empty pieces are dropped, so "/a//b/" gives "a" and "b". The views point into `path`.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t slash = path.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > i) out.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// `path` with `base` removed from its front, when path_is_within(path, base) holds.
std::string relative_to(std::string_view path, std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string_view rest = path.substr(base.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

bool exists_following_links(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Works on the text alone and follows no links. "/a/./b/../c" becomes "/a/c", and ".." at the top
// of a rooted path is dropped, so "/../x" becomes "/x".
std::string normalize_path(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  for (std::string_view part : components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out;
}

bool path_is_within(std::string_view path, std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // A base of "/" is empty by now and holds every rooted path. An empty base acts the same, so
  // callers must rule it out first.
  if (base.empty()) return path.empty() || path.front() == '/';
  if (path == base) return true;
  // The slash test keeps to whole components: "/work2" is not within "/work".
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

std::string clean_tool_path(std::string_view path) {
  path = trim(path);
  while (!path.empty() && path.front() == '"') path.remove_prefix(1);
  while (!path.empty() && path.back() == '"') path.remove_suffix(1);
  // The result is never empty, which `resolved_location` relies on when it calls `front()`.
  return path.empty() ? std::string(".") : std::string(path);
}

std::string canonical_path(const std::string& path) {
  if (path.empty()) return {};
  char buffer[PATH_MAX];
  // `realpath` needs the whole path to exist; an empty result means it could not be resolved.
  if (::realpath(path.c_str(), buffer) == nullptr) return {};
  return buffer;
}

WorkspaceTarget workspace_target(std::string_view ws, const std::string& resolved) {
  WorkspaceTarget target;
  target.shown = resolved;
  const std::string workspace = normalize_path(trim(ws));
  if (trim(ws).empty()) return target;
  if (path_is_within(resolved, workspace)) {
    target.named_inside = true;
    target.root = workspace;
    target.relative = relative_to(resolved, workspace);
    return target;
  }
  // Catches a workspace reached through a link: if "/home/u/w" links to "/data/w", the path
  // "/data/w/a" is inside. Root and relative part are then both canonical, so they fit together.
  const std::string canonical_ws = canonical_path(workspace);
  const std::string canonical = canonical_path(resolved);
  if (!canonical_ws.empty() && !canonical.empty() && path_is_within(canonical, canonical_ws)) {
    target.named_inside = true;
    target.root = canonical_ws;
    target.relative = relative_to(canonical, canonical_ws);
  }
  return target;
}

std::string resolved_location(std::string_view ws, std::string_view path) {
  const std::string workspace = normalize_path(trim(ws));
  const std::string cleaned = clean_tool_path(path);
  // An absolute path ignores the workspace, and ".." may climb out of it: "/w" with "../x" gives
  // "/x".
  if (cleaned.front() == '/' || workspace.empty()) return normalize_path(cleaned);
  return normalize_path(workspace + "/" + cleaned);
}

ResolvedPath resolve_workspace_path(std::string_view ws, std::string_view path) {
  const std::string result = resolved_location(ws, path);
  ResolvedPath out;
  out.path = lossy_utf8(result);
  out.exists = exists_following_links(result);
  const WorkspaceTarget target = workspace_target(ws, result);
  // Being named inside is not enough, since a link on the way can still lead out.
  out.inside = target.named_inside && stays_beneath(target);
  return out;
}

std::optional<std::string> nul_path_refusal(std::string_view path) {
  // C path calls stop at the first NUL, so such a path would act on a shorter name than the one
  // shown.
  if (path.find('\0') == std::string_view::npos) return std::nullopt;
  std::string shown;
  for (char c : path) c == '\0' ? shown += "\\0" : shown += c;
  return fmt::format("路径里不能有空字符（NUL）：{}", lossy_utf8(shown));
}

}  // namespace quillark
