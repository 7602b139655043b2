// File steps that stay where the path was named: beneath the workspace for paths named inside it,
// as written for all others.
//
// A `FileAccess` holds the folder every step starts from: for a path named inside the workspace the
// workspace folder itself, and each step opens with openat2 RESOLVE_BENEATH from it, so neither a link
// met on the way nor one swapped in after the page's check can lead out (the step fails with EXDEV,
// which the tools report with `leaving_text`). For a path named outside the workspace the root is
// "/" (or the working folder for a relative path) and links are followed as usual.
//
// Files are opened O_NONBLOCK and only regular files are read or replaced, so a FIFO or a device
// never hangs a thread. Replacing a file writes a temporary file beside the target (after its links),
// keeps the target's mode, flushes and renames, so a failed write never truncates the user's file.
// Removal works on descriptors and never follows a link.
//
// Blocking file I/O; no shared state; safe from any thread; never throws beyond std::bad_alloc.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/workspace_paths.h"
#include "util/result.h"

namespace quillark {

// "{} 经过链接指向工作文件夹以外，请直接写它的真实路径"
std::string leaving_text(std::string_view shown);

// A failure of one step: errno, or "not a regular file", or "too large".
struct StepError {
  int error = 0;             // errno; 0 for the two below
  bool not_regular = false;  // the path names no regular file
  bool too_large = false;    // the file is larger than the caller's limit
};

// One directory entry as listed: its name, whether it is a folder (links followed, within the
// access's bounds) and its size without following links.
struct ListedEntry {
  std::string name;
  bool folder = false;
  std::uint64_t size = 0;
};

class FileAccess {
 public:
  // The access for `target`; fails with errno when the starting folder cannot be opened.
  static tl::expected<FileAccess, int> open(const WorkspaceTarget& target);
  FileAccess(FileAccess&&) noexcept;
  FileAccess& operator=(FileAccess&&) noexcept;
  ~FileAccess();

  bool confined() const { return confined_; }
  // The target's path relative to the root ("" for the root itself).
  const std::string& relative() const { return relative_; }

  // `relative` joined with `name`.
  static std::string join(const std::string& relative, std::string_view name);

  // A descriptor of `rel` (caller closes) or -1 with errno set.
  int open_at(const std::string& rel, int flags, mode_t mode = 0) const;
  // The metadata of `rel`, links followed (within bounds); errno on failure.
  tl::expected<struct stat, int> stat_at(const std::string& rel) const;
  // The entries of the folder `rel` in the order the file system gives them; errno when it cannot be
  // read. `.` and `..` are left out.
  tl::expected<std::vector<ListedEntry>, int> list(const std::string& rel) const;
  // The whole regular file `rel`, refused beyond `max_bytes`.
  tl::expected<std::string, StepError> read_regular(const std::string& rel, std::uint64_t max_bytes) const;
  // The file's first `max_bytes` (for a search), refused when it is no regular file.
  tl::expected<std::string, StepError> read_prefix(const std::string& rel, std::uint64_t max_bytes) const;
  // Creates the folder `rel` and every missing folder above it.
  tl::expected<void, int> make_dirs(const std::string& rel) const;
  // Replaces the file `rel` (after its links) with `bytes` through a temporary file beside it; a new
  // file gets mode 0666 less the umask. Refuses a target that exists and is no regular file.
  tl::expected<void, StepError> replace_file(const std::string& rel, std::string_view bytes) const;
  // Removes `rel`: a folder with everything in it, anything else alone; links are removed, never
  // followed.
  tl::expected<void, int> remove_all(const std::string& rel) const;
  // The real path of `rel` (links followed within bounds); empty when unknown.
  std::string real_path(const std::string& rel) const;

 private:
  FileAccess() = default;
  int root_ = -1;
  bool owns_root_ = false;
  bool confined_ = false;
  std::string relative_;
};

// True when the existing part of the target opens beneath the workspace without leaving it (always
// true for a target not named inside).
bool stays_beneath(const WorkspaceTarget& target);

// The system's text for a step failure: os_error_text, "不是普通文件", "文件太大（超过 60 MB）".
std::string step_error_text(const StepError& error);

}  // namespace quillark
