/*
 * Fills a string from getrandom, looping because one call may deliver fewer bytes than asked.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "util/text.h"

namespace quillark {

Result<std::string> system_random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0) {
      // A signal interrupted the call before it delivered anything, so it is repeated.
      if (errno == EINTR) continue;
      return Err(os_error_text(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace quillark
