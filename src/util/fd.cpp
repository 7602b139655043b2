/*
 * Closes a held descriptor when another takes its place, and repeats writes until the whole buffer
 * is out.
 */
#include "util/fd.h"

#include <unistd.h>

#include <cerrno>

namespace quillark {

void UniqueFd::reset(int fd) {
  // Resetting to the descriptor already held must not close it.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace quillark
