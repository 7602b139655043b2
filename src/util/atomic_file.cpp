#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "util/fd.h"
#include "util/text.h"

namespace quillark {
namespace fs = std::filesystem;

namespace {

// Writes, sets the mode and flushes an open descriptor, then closes it whatever happened.
Result<void> fill_and_close(int fd, std::string_view bytes, mode_t mode) {
  Result<void> result;
  if (const int error = write_all(fd, bytes); error != 0) result = Err(os_error_text(error));
  if (result && ::fchmod(fd, mode) != 0) result = Err(os_error_text(errno));
  if (result && ::fsync(fd) != 0) result = Err(os_error_text(errno));
  if (::close(fd) != 0 && result) result = Err(os_error_text(errno));
  return result;
}

}  // namespace

Result<void> write_whole_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Err(os_error_text(errno));
  return fill_and_close(fd, bytes, mode);
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  // mkstemp needs a writable template; the name stays beside the target so the rename cannot cross
  // file systems.
  std::string temp = path.string() + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Err(os_error_text(errno));
  Result<void> result = fill_and_close(fd, bytes, mode);
  if (result && ::rename(temp.c_str(), path.c_str()) != 0) result = Err(os_error_text(errno));
  if (!result) {
    ::unlink(temp.c_str());
    return result;
  }
  // Make the rename itself durable: flush the folder's entry list.
  fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<fs::path> create_new_file(const fs::path& wanted, std::string_view bytes) {
  return create_new_file(wanted, [bytes](int fd) { return write_all(fd, bytes); });
}

Result<fs::path> create_new_file(const fs::path& wanted, const std::function<int(int fd)>& write) {
  const std::string stem = wanted.stem().string();
  const std::string extension = wanted.extension().string();
  constexpr int kLastSuffix = 9999;
  for (int n = 1; n <= kLastSuffix; ++n) {
    fs::path path = n == 1 ? wanted : wanted.parent_path() / (stem + "-" + std::to_string(n) + extension);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Err(os_error_text(errno));
    }
    Result<void> written;
    if (const int error = write(fd); error != 0) written = Err(os_error_text(error));
    if (::close(fd) != 0 && written) written = Err(os_error_text(errno));
    if (!written) {
      ::unlink(path.c_str());
      return Err(written.error());
    }
    return path;
  }
  return Err(os_error_text(EEXIST));
}

}  // namespace quillark
