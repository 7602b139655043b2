/*
 * POSIX file steps for downloads, ending in a rename meant to survive a crash. The companion names
 * build on each other: `state_path_of` and `meta_path_of` expect the path `part_path_of` returns,
 * not the destination. Failures come back as `errno` text, as an empty optional, or not at all.
 */
#include "download/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/file_read.h"
#include "util/text.h"

namespace quillark {
namespace fs = std::filesystem;

// Appends to the whole name instead of replacing the extension: "a.gguf" becomes "a.gguf.part",
// and its state file "a.gguf.part.json".
fs::path part_path_of(const fs::path& destination) { return fs::path(destination.native() + ".part"); }
fs::path state_path_of(const fs::path& part) { return fs::path(part.native() + ".json"); }
fs::path meta_path_of(const fs::path& part) { return fs::path(part.native() + ".meta"); }

std::optional<std::uint64_t> file_length(const fs::path& path) {
  struct stat st {};
  // `stat` follows symbolic links, so a link to a regular file gives the target's length; a
  // directory gives nothing.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

Result<void> truncate_file(const fs::path& path, std::uint64_t length) {
  if (::truncate(path.c_str(), static_cast<off_t>(length)) != 0) return Err(os_error_text(errno));
  return {};
}

Result<void> rename_replacing(const fs::path& from, const fs::path& to) {
  // The bytes reach the disk before the name does: after a crash or power loss a full-length file with
  // holes the system never wrote would otherwise count as present.
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(os_error_text(errno));
  if (::fsync(fd) != 0) {
    // Saved first, since `close` may overwrite `errno`.
    const int e = errno;
    ::close(fd);
    return Err(os_error_text(e));
  }
  ::close(fd);
  if (::rename(from.c_str(), to.c_str()) != 0) return Err(os_error_text(errno));
  // A bare file name has no parent path, so the current folder is flushed instead. Errors from
  // here on are ignored because the rename has already happened.
  const fs::path folder = to.has_parent_path() ? to.parent_path() : fs::path(".");
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

bool is_model_file_name(const fs::path& path) {
  std::string text = lossy_utf8(path.native());
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text.ends_with(".gguf") || text.ends_with(".safetensors");
}

}  // namespace quillark
