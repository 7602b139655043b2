// Where a path the agent's model names lands: the workspace path rules.
//
// Paths use "/" as their only separator (a back-slash is an ordinary name character). A tool path is
// resolved against the workspace the page sends with every call (`resolve_workspace_path`):
// surrounding white space and double quotes are dropped, an absolute path stands alone, anything else
// is joined to the workspace, and the result is normalised lexically (`normalize_path`).
//
// Inside: a path lies inside the workspace when it is named under it (by its normalised or its
// canonical form, `path_is_within`, case-sensitive) and, as far as it exists, opening it beneath the
// workspace folder never leaves it: a link on the way that points out (an absolute link, or one whose
// target climbs above the workspace) makes the path outside, also when its last part does not exist
// yet. The tools then take every step on such a path beneath the workspace (confined_files.h).
//
// `normalize_path` and `path_is_within` are pure; the others read the file system (metadata, realpath,
// openat2) but keep no state. All are safe from any thread and never throw beyond std::bad_alloc.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillark {

// The answer of `agent_resolve`; members in the order of its JSON reply.
struct ResolvedPath {
  std::string path;     // normalised, "/" separated
  bool inside = false;  // the workspace itself or under it
  bool exists = false;  // something exists there (links followed)
};

// Lexical normalisation: "." dropped, ".." removes the last collected component (never climbing
// above the root or the start of a relative path), doubled and trailing separators dropped. A root
// stays "/"; a relative path stays relative (possibly empty).
std::string normalize_path(std::string_view path);

// True when `path` equals `base` or lies under it by whole components. Trailing "/" of the base are
// ignored; an empty base (or one of only "/") contains exactly the paths beginning with "/" and the
// empty path.
bool path_is_within(std::string_view path, std::string_view base);

// The path after trimming white space and every leading and trailing double quote; "." when nothing
// is left.
std::string clean_tool_path(std::string_view path);

// The resolved location of `path` in the workspace `ws`, normalised, as raw bytes (the `path` of
// `resolve_workspace_path` before its conversion to valid UTF-8).
std::string resolved_location(std::string_view ws, std::string_view path);

// Resolves `path` against the workspace `ws` (see the header comment). Never fails.
ResolvedPath resolve_workspace_path(std::string_view ws, std::string_view path);

// How a tool reaches a resolved path.
struct WorkspaceTarget {
  std::string shown;          // the resolved path, as every reply shows it
  bool named_inside = false;  // named under the workspace: every step goes beneath `root`
  std::string root;           // named_inside: the workspace folder as it is opened
  std::string relative;       // named_inside: the part under `root` ("" for the workspace itself)
};

// The target of the resolved path `resolved` in workspace `ws` (the workspace text as received).
WorkspaceTarget workspace_target(std::string_view ws, const std::string& resolved);

// The refusal of a path holding a NUL character, which the system would cut there ("keep.txt\0.jpg"
// would name keep.txt): "路径里不能有空字符（NUL）：{path, each NUL shown as \0}". Nothing for any other
// path (pure).
std::optional<std::string> nul_path_refusal(std::string_view path);

// The canonical form of `path` (realpath), or empty when it cannot be made (it does not exist).
std::string canonical_path(const std::string& path);

}  // namespace quillark
