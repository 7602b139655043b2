/*
 * Turns a port number into a lock file inside a checked private folder and takes a lock on it
 * without waiting. The result has three outcomes callers must tell apart: an error when claims
 * cannot be used, an empty optional when the port is held elsewhere, and a claim that owns the
 * locked descriptor.
 */
#include "platform/port_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "platform/private_folder.h"
#include "util/text.h"

namespace quillark {

std::filesystem::path default_port_claim_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && std::filesystem::path(runtime).is_absolute()) {
    return std::filesystem::path(runtime) / "quillark-ports";
  }
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec || !temp.is_absolute()) temp = "/tmp";
  return temp / fmt::format("quillark-ports-{}", ::geteuid());
}

Result<std::optional<PortClaim>> claim_port(std::uint16_t port, const std::filesystem::path& folder) {
  Result<UniqueFd> dir = open_private_folder(folder);
  if (!dir) return Err(dir.error());
  const std::string name = fmt::format("port-{}.lock", port);
  // O_NOFOLLOW refuses a symbolic link under this name, and 0600 applies only when the file is
  // created.
  UniqueFd lock(::openat(dir->get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!lock.valid()) return Err(os_error_text(errno));
  // A signal only repeats the attempt.
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<PortClaim>();
    if (errno != EINTR) return Err(os_error_text(errno));
  }
  return std::optional<PortClaim>(PortClaim(port, std::move(lock)));
}

}  // namespace quillark
