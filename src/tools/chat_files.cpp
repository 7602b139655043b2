/*
 * Lists a folder, reads a file and writes a text file for the chat, answering each with one
 * finished text or a failure message. A path is first checked for NUL, then trimmed, and the
 * system calls see the trimmed form. Reading hands a folder path on to the listing and leaves
 * decoding to `load_attachment`. Writing opens one `FileAccess` and uses it first for the parent
 * folders, then for the file.
 */
#include "tools/chat_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "attach/attachment.h"
#include "tools/confined_files.h"
#include "tools/workspace_paths.h"
#include "util/text.h"
#include "util/text_limits.h"

namespace quillark {

Result<std::string> describe_folder(std::string_view path) {
  if (std::optional<std::string> refused = nul_path_refusal(path)) return Err(*refused);
  const std::string folder(trim(path));
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return Err(fmt::format("打不开文件夹：{}", os_error_text(errno)));
  std::vector<std::string> folders;
  std::vector<std::string> files;
  while (dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat own {};
    // An entry that vanished since `readdir` is skipped, so it is neither listed nor counted.
    if (::fstatat(::dirfd(listing), entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(own.st_mode)) {
      folders.push_back(fmt::format("[文件夹] {}", lossy_utf8(name)));
    } else {
      files.push_back(fmt::format("{}  ({})", lossy_utf8(name), format_size(static_cast<std::uint64_t>(own.st_size))));
    }
  }
  ::closedir(listing);
  std::sort(folders.begin(), folders.end());
  std::sort(files.begin(), files.end());
  // Counted before the lists are moved from and cut: with 620 entries the reply says 620, shows
  // 500 lines and reports 120 left out.
  const std::size_t n = folders.size() + files.size();
  std::vector<std::string> lines = std::move(folders);
  lines.insert(lines.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
  if (lines.size() > 500) {
    lines.resize(500);
    lines.push_back(fmt::format("……还有 {} 项没列出", n - 500));
  }
  return fmt::format("{} 里有 {} 项：\n{}", lossy_utf8(folder), n, fmt::join(lines, "\n"));
}

Result<std::string> read_file_as_text(std::string_view path) {
  if (std::optional<std::string> refused = nul_path_refusal(path)) return Err(*refused);
  const std::string file(trim(path));
  struct stat st {};
  // A failed `stat` is not reported here; `load_attachment` then supplies the error text.
  if (::stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return describe_folder(path);
  const Attachment loaded = load_attachment(file);
  if (!loaded.error.empty()) return Err(loaded.error);
  if (loaded.kind == "image") {
    return fmt::format("{} 是一张图片（{} 字节）。图片内容需要用户在对话里上传后才能看。", path, loaded.bytes);
  }
  // The cap covers the heading and the content together, so the heading uses up part of the 20,000
  // characters.
  return truncate_chars(
      fmt::format("文件 {} 的内容{}：\n\n{}", path, loaded.truncated ? "（太长，已截断）" : "", loaded.data), 20'000);
}

Result<std::string> write_text_file(std::string_view path, std::string_view content) {
  if (std::optional<std::string> refused = nul_path_refusal(path)) return Err(*refused);
  const std::string file(trim(path));
  WorkspaceTarget target;
  target.shown = file;
  auto access = FileAccess::open(target);
  if (!access) return Err(fmt::format("写入失败：{}", os_error_text(access.error())));
  const std::string& rel = access->relative();
  const std::size_t slash = rel.rfind('/');
  // For "a/b/c.txt" this creates "a/b". A bare name, or a slash only at the front, has no folder
  // to create.
  if (slash != std::string::npos && slash > 0) {
    if (auto made = access->make_dirs(rel.substr(0, slash)); !made) {
      return Err(fmt::format("创建文件夹失败：{}", os_error_text(made.error())));
    }
  }
  if (auto written = access->replace_file(rel, content); !written) {
    return Err(fmt::format("写入失败：{}", step_error_text(written.error())));
  }
  return fmt::format("已写入 {}（{} 字）", lossy_utf8(file), count_chars(content));
}

}  // namespace quillark
