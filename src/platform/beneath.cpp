/*
 * Wraps openat2 and a /proc link lookup, reporting failure by return value instead of throwing an
 * error of its own.
 */
#include "platform/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace quillark {

int open_beneath(int root, const std::string& path, int flags, mode_t mode, bool confined) {
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = confined ? (RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS) : 0;
  // The kernel answers ENOENT for an empty name, so an empty path opens `root` itself.
  const char* name = path.empty() ? "." : path.c_str();
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root, name, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // A rename elsewhere in the file system may make the kernel ask for a retry.
    if ((errno != EAGAIN && errno != EINTR) || attempt >= 1000) return -1;
  }
}

std::string descriptor_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // readlink neither terminates the text nor reports truncation, so a result that fills all 4096
  // bytes counts as unknown.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

}  // namespace quillark
