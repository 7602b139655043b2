/*
 * Reads a file in pieces until a read answers zero bytes, without asking for its size first.
 */
#include "util/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quillark {

std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Checked before the append: with a limit of 10, a 10-byte file passes and an 11-byte one
    // fails.
    if (n < 0 || bytes.size() + static_cast<std::uint64_t>(n) > max_bytes) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace quillark
