/*
 * Writes whole files in three ways that share the same error style: in place, by replacing through
 * a temporary file, or under a name not yet taken. The replacing writer holds a lock on its
 * temporary file until the rename is done, and the sweep tests that same lock to tell a crashed
 * writer's leftover from a file still in use.
 */
#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "util/fd.h"
#include "util/text.h"

namespace quillark {
namespace fs = std::filesystem;

namespace {

// Writes, sets the mode and flushes an open descriptor.
Result<void> fill(int fd, std::string_view bytes, mode_t mode) {
  if (const int error = write_all(fd, bytes); error != 0) return Err(os_error_text(error));
  // The mode given at opening is cut by the umask and ignored for an existing file, and mkostemp
  // creates with 0600, so the wanted bits are set explicitly.
  if (::fchmod(fd, mode) != 0) return Err(os_error_text(errno));
  if (::fsync(fd) != 0) return Err(os_error_text(errno));
  return {};
}

// `fill`, then closes the descriptor whatever happened.
Result<void> fill_and_close(int fd, std::string_view bytes, mode_t mode) {
  Result<void> result = fill(fd, bytes, mode);
  // A close error is reported only when nothing failed earlier, so the first cause is kept.
  if (::close(fd) != 0 && result) result = Err(os_error_text(errno));
  return result;
}

constexpr std::size_t kTempSuffix = 7;  // ".XXXXXX"

bool is_temp_suffix(std::string_view suffix) {
  if (suffix.size() != kTempSuffix || suffix[0] != '.') return false;
  for (char c : suffix.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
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
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return Err(os_error_text(errno));
  // Held until the rename: the start-up sweep leaves a file a live writer holds alone.
  ::flock(fd.get(), LOCK_EX);
  // `fill_and_close` would not do here: closing the descriptor drops the lock while the file still
  // has its temporary name.
  Result<void> result = fill(fd.get(), bytes, mode);
  if (result && ::rename(temp.c_str(), path.c_str()) != 0) result = Err(os_error_text(errno));
  if (::close(fd.release()) != 0 && result) result = Err(os_error_text(errno));
  if (!result) {
    ::unlink(temp.c_str());
    return result;
  }
  // Make the rename itself durable: flush the folder's entry list.
  fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // The target is already replaced at this point, so a folder that cannot be opened or flushed
  // does not turn the result into a failure.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

void sweep_atomic_leftovers(const fs::path& folder, const std::function<bool(std::string_view target)>& ours) {
  std::error_code ec;
  // Names are collected first and removed after the walk, so the folder is not changed while it is
  // being read.
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A name of just the suffix length has no target before it and is skipped; "a.json.Ab12Cd"
    // passes, and `ours` is asked about "a.json".
    if (name.size() <= kTempSuffix || !is_temp_suffix(std::string_view(name).substr(name.size() - kTempSuffix)))
      continue;
    if (!ours(std::string_view(name).substr(0, name.size() - kTempSuffix))) continue;
    std::error_code kind_ec;
    if (fs::is_regular_file(it->symlink_status(kind_ec))) leftovers.push_back(it->path());
  }
  for (const fs::path& path : leftovers) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // The lock attempt does not wait: a file held by a writer fails it at once and stays.
    if (fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
  }
}

Result<fs::path> create_new_file(const fs::path& wanted, std::string_view bytes) {
  return create_new_file(wanted, [bytes](int fd) { return write_all(fd, bytes); });
}

Result<fs::path> create_new_file(const fs::path& wanted, const std::function<int(int fd)>& write) {
  const std::string stem = wanted.stem().string();
  const std::string extension = wanted.extension().string();
  constexpr int kLastSuffix = 9999;
  for (int n = 1; n <= kLastSuffix; ++n) {
    // Only the last extension is split off, so a taken "a.tar.gz" is followed by "a.tar-2.gz".
    fs::path path = n == 1 ? wanted : wanted.parent_path() / (stem + "-" + std::to_string(n) + extension);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      // Only a taken name moves on to the next number; another error, such as a missing folder,
      // would repeat for each name and ends the search.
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
