/*
 * Turns a workspace text and a path into reads and changes on disk, with replies worded for the
 * model. Every tool first calls `locate`, which resolves the path and opens one `FileAccess`; the
 * tool's later steps go through that access with its relative path, while replies show the UTF-8
 * form. A failed step comes back as an error text, and a confined step that would cross a link out
 * of the workspace gets the same `leaving_text` in each tool. Tools check first and change last,
 * so a refused edit or delete touches nothing. Line splitting is shared by read, write and search,
 * so their line counts agree.
 */
#include "tools/workspace_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "tools/confined_files.h"
#include "tools/workspace_paths.h"
#include "util/text.h"
#include "util/text_decode.h"
#include "util/text_limits.h"
#include "util/unicode_case.h"

namespace quillark {
namespace {

// 60 MiB, that is 62,914,560 bytes; both reading and editing pass this limit to `read_regular`.
constexpr std::uint64_t kMaxReadBytes = 60ull << 20;
// Counts entries over the whole tree, not per folder. The number is also written out in the reply
// of `agent_list_files`, so the two must change together.
constexpr std::size_t kMaxTreeEntries = 400;
constexpr std::uint64_t kSearchMaxFileBytes = 2'000'000;
// The search reply also spells out this number, so change both together.
constexpr std::size_t kMaxSearchHits = 200;

// Names are compared exactly, with case. The listing shows such a folder but does not open it, and
// the search passes over it; a start folder named by the caller is not checked against this list.
constexpr std::string_view kSkippedFolders[] = {".git",  "dist",   "venv",   "build",   ".venv",       ".idea",
                                                ".next", "target", ".cache", ".vscode", "__pycache__", "node_modules"};

bool skipped_folder(std::string_view name) {
  return std::find(std::begin(kSkippedFolders), std::end(kSkippedFolders), name) != std::end(kSkippedFolders);
}

// A resolved tool path and the access every step on it goes through.
struct Located {
  // Keeps the exact bytes, since `shown` may differ from the name on disk when that is not valid
  // UTF-8.
  std::string raw;    // the resolved path as bytes
  std::string shown;  // the same as valid UTF-8, as replies show it
  FileAccess access;
};

// Resolves the path once and opens the access that fits it: confined to the workspace when the
// target is named inside, otherwise as written. `shown` is made before `raw` is moved from.
Located locate(std::string_view ws, std::string_view path) {
  std::string raw = resolved_location(ws, path);
  WorkspaceTarget target = workspace_target(ws, raw);
  auto access = FileAccess::open(target);
  if (!access) {
    // The workspace folder cannot be opened (it does not exist): nothing lies beneath it to guard.
    target.named_inside = false;
    access = FileAccess::open(target);
  }
  std::string shown = lossy_utf8(raw);
  // Opening "/" or the working folder does not fail in practice; should it, every step fails with it.
  return Located{std::move(raw), std::move(shown), std::move(*access)};
}

// The failure text of a step: a way out through a link, or `lead` with the system's text.
std::string step_failure(const Located& at, std::string_view lead, const StepError& error) {
  // Only a confined access reads these two codes as a way out of the workspace. For a path outside
  // it, ELOOP is an ordinary link loop and keeps the system's text.
  if (at.access.confined() && (error.error == EXDEV || error.error == ELOOP)) return leaving_text(at.shown);
  return fmt::format("{}{}", lead, step_error_text(error));
}

// For steps such as `make_dirs` and `remove_all`, which report a bare errno value; wrapping it
// gives them the same link check.
std::string errno_failure(const Located& at, std::string_view lead, int error) {
  return step_failure(at, lead, StepError{error});
}

// Appends one line per entry, depth first, so a folder's contents follow directly after its own
// line. `count` is shared by reference through the recursion, which makes the entry limit hold for
// the whole tree.
void list_tree(const FileAccess& access, const std::string& rel, std::size_t level, std::uint64_t depth,
               std::vector<std::string>& lines, std::size_t& count) {
  auto entries = access.list(rel);
  // A folder that cannot be listed adds no lines, and the rest of the tree is still shown.
  if (!entries) return;
  std::vector<std::pair<DirEntrySortKey, ListedEntry*>> sorted;
  sorted.reserve(entries->size());
  // The pointers refer into `entries`, which must not grow or shrink while `sorted` is in use.
  // Each key is computed once here instead of at every comparison.
  for (ListedEntry& e : *entries) sorted.emplace_back(dir_entry_sort_key(e.name, e.folder), &e);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::string indent(level * 2, ' ');
  for (const auto& [key, entry] : sorted) {
    if (count >= kMaxTreeEntries) return;
    ++count;
    const std::string name = lossy_utf8(entry->name);
    if (entry->folder && skipped_folder(entry->name)) {
      lines.push_back(fmt::format("{}{}/  （已跳过）", indent, name));
    } else if (entry->folder) {
      lines.push_back(fmt::format("{}{}/", indent, name));
      // Levels count from 0: with depth 2, entries at levels 0 and 1 are listed, and folders at
      // level 1 appear without their contents.
      if (level + 1 < depth) list_tree(access, FileAccess::join(rel, entry->name), level + 1, depth, lines, count);
    } else {
      lines.push_back(fmt::format("{}{}  ({})", indent, name, format_size(entry->size)));
    }
  }
}

bool has_nul(std::string_view bytes, std::size_t within) {
  return bytes.substr(0, within).find('\0') != std::string_view::npos;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Lower case for searching: ASCII text takes the fast way, which gives the same result.
std::string search_lower(std::string_view text) { return is_ascii(text) ? ascii_lower(text) : unicode_lower(text); }

std::string first_chars(std::string_view text, std::size_t n) {
  std::string out = truncate_chars(std::string(text), n);
  if (out.size() > text.size()) out.resize(out.size() - truncation_note(n).size());
  return out;
}

// (device, inode) of the folders a search has entered, so a link back up is entered once.
using FolderId = std::pair<dev_t, ino_t>;

}  // namespace

// The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": after the
// last break `start` equals the size, so no empty line is added.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    // `end > start` keeps the look back within the current line, and on an empty first line keeps
    // it from reading before the text.
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

std::vector<std::string> parse_file_types(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // With no separator left, `end` becomes the size and `start` goes one past it, which ends the
  // loop. A trailing separator yields one more empty piece, dropped below.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = trim(text.substr(start, end - start));
    start = end + 1;
    while (piece.starts_with("*.")) piece.remove_prefix(2);
    while (piece.starts_with(".")) piece.remove_prefix(1);
    std::string lower = unicode_lower(piece);
    if (lower.empty() || lower == "*") continue;
    out.push_back(std::move(lower));
  }
  return out;
}

std::string relative_display_path(std::string_view root, std::string_view path) {
  std::string_view base = root;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // A path equal to the root has nothing left to show and is returned whole. With root "/w/src/",
  // "/w/src/a.cpp" gives "a.cpp", while "/w/srcs/a.cpp" stays whole.
  if (path_is_within(path, root) && path.size() > base.size()) {
    std::string_view rest = path.substr(base.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return lossy_utf8(rest);
  }
  return lossy_utf8(path);
}

DirEntrySortKey dir_entry_sort_key(std::string_view name, bool folder) {
  // `not_folder` is false for folders, and false sorts before true.
  return DirEntrySortKey{!folder, unicode_lower(lossy_utf8(name))};
}

std::string file_extension(std::string_view name) {
  if (name == "..") return {};
  const std::size_t dot = name.rfind('.');
  // ".bashrc" has its only dot at position 0 and gives none, while "a.tar.GZ" gives "gz".
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return {};
  return unicode_lower(ext);
}

Result<std::string> agent_list_files(std::string_view ws, std::string_view path, std::uint64_t depth) {
  Located at = locate(ws, path);
  const std::string& rel = at.access.relative();
  auto st = at.access.stat_at(rel);
  // Under a confined access EXDEV means the path leads out through a link, so it is told apart
  // from a path that is missing or not a folder.
  if (!st && at.access.confined() && st.error() == EXDEV) return Err(leaving_text(at.shown));
  if (!st || !S_ISDIR(st->st_mode)) return Err(fmt::format("{} 不是文件夹", at.shown));
  // A depth of 0 becomes 1, and anything above 6 becomes 6.
  depth = std::clamp<std::uint64_t>(depth, 1, 6);
  std::vector<std::string> lines;
  std::size_t count = 0;
  list_tree(at.access, rel, 0, depth, lines, count);
  if (lines.empty()) return fmt::format("{} 是空文件夹", at.shown);
  if (count >= kMaxTreeEntries) lines.emplace_back("……项目太多，只列出前 400 项，可以指定子文件夹再看");
  return fmt::format("{}：\n{}", at.shown, fmt::join(lines, "\n"));
}

// Reads the whole file, then picks the way by content and extension: documents and binaries go to
// `read_document`, other bytes are decoded and cut to the asked window of numbered lines.
Result<std::string> agent_read_file(std::string_view ws, std::string_view path, std::uint64_t start_line,
                                    std::uint64_t max_lines, const DocumentReader& read_document) {
  Located at = locate(ws, path);
  const std::string& rel = at.access.relative();
  auto st = at.access.stat_at(rel);
  // A folder is answered with its listing, two levels deep, instead of an error.
  if (st && S_ISDIR(st->st_mode)) return agent_list_files(ws, path, 2);
  if (!st) {
    if (at.access.confined() && st.error() == EXDEV) return Err(leaving_text(at.shown));
    return Err(fmt::format("文件不存在：{}", at.shown));
  }
  auto bytes = at.access.read_regular(rel, kMaxReadBytes);
  if (!bytes) {
    // The size text stands by itself, without the read-failure lead.
    if (bytes.error().too_large) return Err(step_error_text(bytes.error()));
    return Err(step_failure(at, "读取失败：", bytes.error()));
  }
  static constexpr std::string_view kDocuments[] = {"pdf", "doc", "xls", "docx", "pptx", "xlsx"};
  const std::size_t slash = at.raw.rfind('/');
  const std::string ext = file_extension(slash == std::string::npos ? at.raw : at.raw.substr(slash + 1));
  // Either sign is enough: a NUL in the first 8000 bytes marks a file as binary whatever its name,
  // and a listed extension sends it to the reader even when no NUL is found.
  if (has_nul(*bytes, 8000) || std::find(std::begin(kDocuments), std::end(kDocuments), ext) != std::end(kDocuments)) {
    return read_document(at.shown);
  }
  const std::string text = decode_text_bytes(*bytes);
  const std::vector<std::string_view> lines = text_lines(text);
  const std::uint64_t n = lines.size();
  const std::uint64_t start = start_line == 0 ? 1 : start_line;
  const std::uint64_t limit = max_lines == 0 ? 2000 : std::min<std::uint64_t>(max_lines, 5000);
  const std::uint64_t last = start > UINT64_MAX - limit ? UINT64_MAX : start + limit - 1;
  const std::uint64_t end = std::min(last, n);
  std::string body;
  for (std::uint64_t k = start; k <= end; ++k) body += fmt::format("{:>5}│{}\n", k, lines[k - 1]);
  std::string header = start > 1 || end < n
                           ? fmt::format("{}（共 {} 行，显示第 {}-{} 行）：\n", at.shown, n, start, end)
                           : fmt::format("{}（共 {} 行）：\n", at.shown, n);
  // The limit covers header and body together, so long lines can cut the reply before `end` is
  // reached.
  return truncate_chars(header + body, 40'000);
}

Result<std::string> agent_write_file(std::string_view ws, std::string_view path, std::string_view content) {
  Located at = locate(ws, path);
  const std::string& rel = at.access.relative();
  auto st = at.access.stat_at(rel);
  if (!st && at.access.confined() && st.error() == EXDEV) return Err(leaving_text(at.shown));
  // Taken before the write, since afterwards the file exists in both cases and the reply could not
  // tell creating from overwriting.
  const bool existed = st.has_value();
  if (st && S_ISDIR(st->st_mode)) return Err(fmt::format("{} 是文件夹", at.shown));
  const std::size_t slash = rel.rfind('/');
  if (slash != std::string::npos) {
    // For a file directly under "/", cutting at the slash would leave an empty parent, so "/" is
    // named itself.
    const std::string parent = slash == 0 ? std::string("/") : rel.substr(0, slash);
    if (auto made = at.access.make_dirs(parent); !made) return Err(errno_failure(at, "创建文件夹失败：", made.error()));
  }
  if (auto written = at.access.replace_file(rel, content); !written) {
    return Err(step_failure(at, "写入失败：", written.error()));
  }
  return fmt::format("已{} {}（{} 行）", existed ? "覆盖" : "创建", at.shown, text_lines(content).size());
}

// Works on the file's raw bytes and replaces literal text, not a pattern. The match must be unique
// unless `replace_all` is set, and the new content is built in full before the file is replaced.
Result<std::string> agent_edit_file(std::string_view ws, std::string_view path, std::string_view old_text,
                                    std::string_view new_text, bool replace_all) {
  Located at = locate(ws, path);
  const std::string& rel = at.access.relative();
  auto bytes = at.access.read_regular(rel, kMaxReadBytes);
  if (!bytes) {
    if (bytes.error().too_large) return Err(step_error_text(bytes.error()));
    return Err(step_failure(at, fmt::format("读取 {} 失败：", at.shown), bytes.error()));
  }
  // Other encodings are refused, not decoded as in `agent_read_file`: the untouched parts are
  // written back byte for byte, and a decoded copy would change them.
  if (!is_valid_utf8(*bytes)) return Err(fmt::format("读取 {} 失败：stream did not contain valid UTF-8", at.shown));
  const std::string& text = *bytes;
  // An empty search text would also match at every position without moving `pos` forward, so the
  // loop below would never end.
  if (old_text.empty()) return Err(std::string("old_text 不能为空；要新建文件请用 write_file"));
  std::string from(old_text);
  std::string to(new_text);
  // Line ends in a CRLF file are invisible in what the model copies from a read, so a bare "\n" in
  // its text would not match. Here "a\nb" is sought as "a\r\nb", and the new text is converted
  // too, so its lines keep the file's line ends.
  if (text.find("\r\n") != std::string::npos && from.find("\r\n") == std::string::npos) {
    auto crlf = [](const std::string& s) {
      std::string out;
      for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
      }
      return out;
    };
    from = crlf(from);
    to = crlf(to);
  }
  std::vector<std::size_t> at_positions;
  // Matches do not overlap, since the next search starts behind the last one: "aa" in "aaaa" is
  // found at 0 and 2.
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + from.size())) {
    at_positions.push_back(pos);
  }
  if (at_positions.empty()) {
    return Err(
        fmt::format("在 {} 里没找到要替换的原文。请先用 read_file 看准原文（注意空格和缩进），再重试", at.shown));
  }
  if (at_positions.size() > 1 && !replace_all) {
    return Err(fmt::format("要替换的原文在 {} 里出现了 {} 次。请多带几行上下文让它唯一，或者设置 replace_all=true",
                           at.shown, at_positions.size()));
  }
  std::string result;
  result.reserve(text.size());
  std::size_t last = 0;
  // Copies the gap before each match, then the new text. Replacing "x" by "yy" in "x=1;x=2" has
  // positions 0 and 4 and gives "yy=1;yy=2". Positions refer to the old text, so a changed length
  // does not shift them.
  for (std::size_t pos : at_positions) {
    result.append(text, last, pos - last);
    result += to;
    last = pos + from.size();
  }
  result.append(text, last);
  if (auto written = at.access.replace_file(rel, result); !written) {
    return Err(step_failure(at, "写入失败：", written.error()));
  }
  return fmt::format("已修改 {}（替换了 {} 处）", at.shown, replace_all ? at_positions.size() : 1);
}

Result<std::string> agent_make_dir(std::string_view ws, std::string_view path) {
  Located at = locate(ws, path);
  if (auto made = at.access.make_dirs(at.access.relative()); !made) {
    return Err(errno_failure(at, "创建文件夹失败：", made.error()));
  }
  return fmt::format("已创建文件夹 {}", at.shown);
}

Result<std::string> agent_delete_path(std::string_view ws, std::string_view path) {
  Located at = locate(ws, path);
  const std::string& rel = at.access.relative();
  auto st = at.access.stat_at(rel);
  if (!st) {
    // A link that leads out of the workspace still exists as itself; removing it stays inside.
    const bool link_out = at.access.confined() && st.error() == EXDEV;
    if (!link_out) return Err(fmt::format("不存在：{}", at.shown));
  }
  // The workspace and every folder above it, in every form it can be named: trimmed and normalised,
  // and canonical (a linked workspace, or a target named through a link).
  const std::string workspace = normalize_path(trim(ws));
  const std::string ws_forms[] = {workspace, canonical_path(workspace), std::string(ws)};
  const std::string target_forms[] = {at.raw, canonical_path(at.raw)};
  for (const std::string& w : ws_forms) {
    for (const std::string& t : target_forms) {
      // The question is whether the workspace lies within the target, not the reverse: for
      // workspace "/home/u/p", deleting "/home/u/p" or "/home/u" is refused, "/home/u/p/a" is not.
      // Empty forms, such as a failed canonical path, are left out because an empty base would
      // count as "/".
      if (!w.empty() && !t.empty() && path_is_within(w, t)) {
        return Err(std::string("不能删除工作文件夹本身或它的上级文件夹"));
      }
    }
  }
  if (auto removed = at.access.remove_all(rel); !removed) return Err(errno_failure(at, "删除失败：", removed.error()));
  return fmt::format("已删除 {}", at.shown);
}

// Walks the folders with an explicit stack, handling a folder's files before any of its
// subfolders. A file can give a hit for its name and one for each matching line.
Result<std::string> agent_search_files(std::string_view ws, std::string_view pattern, std::string_view path,
                                       std::string_view file_types) {
  Located root = locate(ws, path);
  const std::string needle = unicode_lower(pattern);
  // The trim only tests for a blank pattern; blanks around a real one stay in `needle` and must
  // match.
  if (trim(needle).empty()) return Err(std::string("搜索内容不能为空"));
  const std::vector<std::string> filter = parse_file_types(file_types);
  const FileAccess& access = root.access;

  std::vector<std::string> hits;
  std::size_t searched = 0;
  std::set<FolderId> visited;
  std::vector<std::string> stack{access.relative()};
  auto enter = [&](const std::string& rel) {
    auto st = access.stat_at(rel);
    // `insert` reports false for a folder already seen, so a link loop ends and a folder reachable
    // by two ways is searched once.
    return st && S_ISDIR(st->st_mode) && visited.insert({st->st_dev, st->st_ino}).second;
  };
  if (!enter(stack.front())) stack.clear();
  const std::string& base = access.relative();
  auto display = [&](const std::string& rel) {
    // Swaps the access's relative start for the resolved one. With root "/w/src" and base "src",
    // "src/a/b.cpp" leaves "/a/b.cpp" and is shown as "a/b.cpp". With an empty base there is no
    // leading slash, so one is put in.
    const std::string under = rel.substr(std::min(rel.size(), base.size()));
    return relative_display_path(root.raw, root.raw + (under.starts_with('/') ? "" : "/") + under);
  };
  while (!stack.empty() && hits.size() < kMaxSearchHits) {
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    auto entries = access.list(folder);
    if (!entries) continue;
    for (const ListedEntry& entry : *entries) {
      if (hits.size() >= kMaxSearchHits) break;
      const std::string rel = FileAccess::join(folder, entry.name);
      if (entry.folder) {
        if (!skipped_folder(entry.name) && enter(rel)) stack.push_back(rel);
        continue;
      }
      if (!filter.empty() && std::find(filter.begin(), filter.end(), file_extension(entry.name)) == filter.end()) {
        continue;
      }
      if (entry.size > kSearchMaxFileBytes) continue;
      // Asking for one byte more than the limit exposes a file that is larger than its listed
      // size, for instance one that grew since the listing.
      auto bytes = access.read_prefix(rel, kSearchMaxFileBytes + 1);
      if (!bytes || bytes->size() > kSearchMaxFileBytes) continue;
      if (has_nul(*bytes, 4000)) continue;
      // Counts files whose content was examined, whether or not they match; those dropped by type,
      // size, read failure or NUL are left out.
      ++searched;
      const std::string text = decode_text_bytes(*bytes);
      const std::string shown = display(rel);
      if (search_lower(entry.name).find(needle) != std::string::npos) {
        hits.push_back(fmt::format("{}（文件名匹配）", shown));
      }
      const std::string lower = search_lower(text);
      // Testing the whole text first spares files without a match the splitting into lines.
      if (lower.find(needle) == std::string::npos) continue;
      // Lower-casing keeps every line break, so the lines of both copies correspond one to one.
      const std::vector<std::string_view> lines = text_lines(text);
      const std::vector<std::string_view> lower_lines = text_lines(lower);
      // Matching uses the lowered line, while the hit shows the original one. The limit is tested
      // again here because one file can fill the list.
      for (std::size_t i = 0; i < lines.size() && i < lower_lines.size() && hits.size() < kMaxSearchHits; ++i) {
        if (lower_lines[i].find(needle) == std::string_view::npos) continue;
        hits.push_back(fmt::format("{}:{}: {}", shown, i + 1, first_chars(trim(lines[i]), 200)));
      }
    }
  }
  if (hits.empty()) return fmt::format("在 {} 的 {} 个文件里没找到「{}」", root.shown, searched, pattern);
  const bool full = hits.size() >= kMaxSearchHits;
  return truncate_chars(fmt::format("在 {} 里找到 {} 处「{}」{}：\n{}", root.shown, hits.size(), pattern,
                                    full ? "（只显示前 200 处）" : "", fmt::join(hits, "\n")),
                        20'000);
}

}  // namespace quillark
