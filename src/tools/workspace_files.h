// The agent's seven workspace file tools: list, read, write, edit, make a folder, delete, search.
//
// Each takes the workspace text as the page sent it (untrimmed) and its own arguments, resolves its
// path with `resolve_workspace_path`, and answers one Chinese text for the model, or a failure text.
// A path named inside the workspace is worked on beneath it (confined_files.h): a link that leads out
// fails with `leaving_text`; a path named outside is acted on as written (the page asked the user).
// Only regular files are read or written; a write goes through a temporary file and a rename, so a
// failed write leaves the old file whole.
//
// Blocking file I/O: callers run the tools on the runtime's pool for blocking work. No shared state;
// safe from any thread; never throw beyond std::bad_alloc.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quillark {

// Reads a file that is no plain text (a document, a binary) for the model: `read_file_as_text`.
using DocumentReader = std::function<Result<std::string>(const std::string& path)>;

Result<std::string> agent_list_files(std::string_view ws, std::string_view path, std::uint64_t depth);
Result<std::string> agent_read_file(std::string_view ws, std::string_view path, std::uint64_t start_line,
                                    std::uint64_t max_lines, const DocumentReader& read_document);
Result<std::string> agent_write_file(std::string_view ws, std::string_view path, std::string_view content);
Result<std::string> agent_edit_file(std::string_view ws, std::string_view path, std::string_view old_text,
                                    std::string_view new_text, bool replace_all);
Result<std::string> agent_make_dir(std::string_view ws, std::string_view path);
Result<std::string> agent_delete_path(std::string_view ws, std::string_view path);
Result<std::string> agent_search_files(std::string_view ws, std::string_view pattern, std::string_view path,
                                       std::string_view file_types);

// The lines of a text as the tools count them: cut after each "\n", which goes with one "\r" before
// it; a last piece without "\n" is a line when not empty (and keeps a final "\r").
std::vector<std::string_view> text_lines(std::string_view text);

// The search's type filter: pieces between "," and blanks, trimmed, without leading "*." and ".",
// lower-cased; empty pieces and "*" dropped. "*.RS, .ts py" gives rs, ts, py.
std::vector<std::string> parse_file_types(std::string_view text);

// How a search hit names its file: the part of `path` after `root` when it lies under it by whole
// components, else `path` whole.
std::string relative_display_path(std::string_view root, std::string_view path);

// A tree entry's sort key: folders first, then the name lower-cased (full Unicode), byte by byte.
struct DirEntrySortKey {
  bool not_folder = true;
  std::string lower_name;
  friend bool operator<(const DirEntrySortKey& a, const DirEntrySortKey& b) {
    if (a.not_folder != b.not_folder) return !a.not_folder;
    return a.lower_name < b.lower_name;
  }
};
DirEntrySortKey dir_entry_sort_key(std::string_view name, bool folder);

// The extension of a file name, lower-cased: after its last "."; none (empty) for a name without a
// dot, one whose only dot is its first character, and "..".
std::string file_extension(std::string_view name);

}  // namespace quillark
