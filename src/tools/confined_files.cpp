/*
 * Carries out listing, reading, writing and removal relative to one starting folder held as a
 * descriptor. `FileAccess::open` chooses that folder and the bounds, and `open_at` applies them
 * each time a step opens a path. Whatever was opened is then examined through its descriptor, so
 * the check and the use concern the same file. Replacing and removing work on a name within an
 * opened parent folder. Failures travel back as errno values, or as a `StepError` where a file's
 * kind or size can also be the reason.
 */
#include "tools/confined_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "platform/beneath.h"
#include "util/fd.h"
#include "util/text.h"

namespace quillark {
namespace {

// Closes a descriptor at the end of a scope.
tl::unexpected<int> fail_errno() { return tl::unexpected<int>(errno); }
tl::unexpected<StepError> step_errno(int e) { return tl::unexpected<StepError>(StepError{e}); }

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives the empty string, which stands for the
// starting folder.
std::string parent_of(const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return rel.substr(0, slash);
}

// A path that ends in a slash gives an empty name, which the callers refuse.
std::string name_of(const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// Reads up to `max_bytes` from an open regular file. `refuse_larger` decides what a longer file
// means: an error, or a result cut to the limit.
tl::expected<std::string, StepError> read_fd(int fd, std::uint64_t max_bytes, bool refuse_larger) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return step_errno(errno);
  if (!S_ISREG(st.st_mode)) return tl::unexpected(StepError{0, true});
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (refuse_larger && size > max_bytes) return tl::unexpected(StepError{0, false, true});
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min(size, max_bytes)));
  char buffer[65536];
  // When larger files are refused, the loop goes on at exactly `max_bytes` to learn whether
  // another byte follows.
  while (out.size() < max_bytes || refuse_larger) {
    // Asks for one byte beyond the limit, which is how an excess shows: with a limit of 10, an
    // 11th byte leads to the refusal or is cut off again.
    const std::size_t want = std::min<std::uint64_t>(sizeof buffer, max_bytes + 1 - out.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return step_errno(errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) {
      // The file grew past the limit while it was read.
      if (refuse_larger) return tl::unexpected(StepError{0, false, true});
      out.resize(static_cast<std::size_t>(max_bytes));
      break;
    }
  }
  return out;
}

// The process id separates processes, and the counter separates threads that read the same clock
// tick. `O_EXCL` at the creation catches a name that exists all the same.
std::string temp_name() {
  static std::atomic<std::uint64_t> counter{0};
  const auto tick = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return fmt::format(".quillark-{}-{:x}-{}.tmp", ::getpid(), tick, counter.fetch_add(1));
}

// Removes the entry `name` of the folder `dir` and, for a folder, everything in it; never follows a
// link.
int remove_entry(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  // A link is no folder under `AT_SYMLINK_NOFOLLOW`, so the link itself is unlinked and its target
  // stays.
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name, 0) == 0 ? 0 : errno;
  // `O_NOFOLLOW` makes this fail if the folder was swapped for a link after the check above.
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    // `close` may overwrite errno. The descriptor is still ours here, because `fdopendir` takes it
    // over only on success.
    const int e = errno;
    ::close(fd);
    return e;
  }
  int first_error = 0;
  // The names are gathered first, so that deleting entries doesn't disturb the running `readdir`.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(listing)) {
    const std::string_view n = entry->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  for (const auto& n : names) {
    const int e = remove_entry(fd, n.c_str());
    // One failure doesn't stop the rest: the other entries are still removed and the first error
    // is reported.
    if (e != 0 && first_error == 0) first_error = e;
  }
  ::closedir(listing);
  if (first_error != 0) return first_error;
  return ::unlinkat(dir, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

std::string leaving_text(std::string_view shown) {
  return fmt::format("{} 经过链接指向工作文件夹以外，请直接写它的真实路径", shown);
}

std::string step_error_text(const StepError& error) {
  // The flags come first, since `error` is 0 when one of them is set.
  if (error.not_regular) return "不是普通文件";
  if (error.too_large) return "文件太大（超过 60 MB）";
  return os_error_text(error.error);
}

// Picks the starting folder in three cases: the workspace, confined; "/" for an absolute path, so
// "/tmp/x" becomes "tmp/x"; or the working folder for anything else. `O_PATH` is enough, because
// the descriptor serves only as the base for later opens.
tl::expected<FileAccess, int> FileAccess::open(const WorkspaceTarget& target) {
  FileAccess access;
  if (target.named_inside) {
    access.root_ = ::open(target.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (access.root_ < 0) return fail_errno();
    access.owns_root_ = true;
    access.confined_ = true;
    access.relative_ = target.relative;
  } else if (!target.shown.empty() && target.shown.front() == '/') {
    access.root_ = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (access.root_ < 0) return fail_errno();
    access.owns_root_ = true;
    access.relative_ = target.shown.substr(1);
  } else {
    // `AT_FDCWD` is a marker and no open descriptor, so `owns_root_` stays false and nothing
    // closes it.
    access.root_ = AT_FDCWD;
    access.relative_ = target.shown;
  }
  return access;
}

// The source gives up ownership, so the descriptor is closed once, by the new holder.
FileAccess::FileAccess(FileAccess&& other) noexcept
    : root_(std::exchange(other.root_, -1)),
      owns_root_(std::exchange(other.owns_root_, false)),
      confined_(other.confined_),
      relative_(std::move(other.relative_)) {}

FileAccess& FileAccess::operator=(FileAccess&& other) noexcept {
  if (this != &other) {
    if (owns_root_ && root_ >= 0) ::close(root_);
    root_ = std::exchange(other.root_, -1);
    owns_root_ = std::exchange(other.owns_root_, false);
    confined_ = other.confined_;
    relative_ = std::move(other.relative_);
  }
  return *this;
}

FileAccess::~FileAccess() {
  if (owns_root_ && root_ >= 0) ::close(root_);
}

std::string FileAccess::join(const std::string& relative, std::string_view name) {
  if (relative.empty()) return std::string(name);
  if (relative.back() == '/') return relative + std::string(name);
  return relative + "/" + std::string(name);
}

// The methods reach their paths through here, which keeps the bounds in one place. A new step that
// opened a path directly would bypass `confined_`.
int FileAccess::open_at(const std::string& rel, int flags, mode_t mode) const {
  return open_beneath(root_, rel, flags, mode, confined_);
}

tl::expected<struct stat, int> FileAccess::stat_at(const std::string& rel) const {
  // `O_PATH` needs no read permission on the file and doesn't wait on a FIFO.
  UniqueFd fd(open_at(rel, O_PATH));
  if (fd.get() < 0) return fail_errno();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno();
  return st;
}

tl::expected<std::vector<ListedEntry>, int> FileAccess::list(const std::string& rel) const {
  const int fd = open_at(rel, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fail_errno();
  // From here the listing owns `fd`, and `closedir` closes it.
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int e = errno;
    ::close(fd);
    return tl::unexpected<int>(e);
  }
  std::vector<ListedEntry> out;
  while (dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat own {};
    if (::fstatat(fd, entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ListedEntry item{std::string(name), S_ISDIR(own.st_mode), static_cast<std::uint64_t>(own.st_size)};
    // A link counts as a folder when its target is one. A broken link, or one that leads out of a
    // confined access, fails in `stat_at` and is listed as a plain entry with the link's own size.
    if (S_ISLNK(own.st_mode)) {
      auto target = stat_at(join(rel, name));
      item.folder = target && S_ISDIR(target->st_mode);
    }
    out.push_back(std::move(item));
  }
  ::closedir(listing);
  return out;
}

tl::expected<std::string, StepError> FileAccess::read_regular(const std::string& rel, std::uint64_t max_bytes) const {
  // `O_NONBLOCK` lets the open of a FIFO return at once so that `read_fd` can refuse it;
  // `O_NOCTTY` keeps a terminal from becoming the controlling one.
  UniqueFd fd(open_at(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return step_errno(errno);
  return read_fd(fd.get(), max_bytes, true);
}

tl::expected<std::string, StepError> FileAccess::read_prefix(const std::string& rel, std::uint64_t max_bytes) const {
  UniqueFd fd(open_at(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return step_errno(errno);
  return read_fd(fd.get(), max_bytes, false);
}

// Creates one level at a time, opening each parent through `open_at` so that the bounds hold at
// every level. "a//b" creates "a" and then "a/b", as empty parts are skipped.
tl::expected<void, int> FileAccess::make_dirs(const std::string& rel) const {
  std::string prefix;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    const std::string part = rel.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    UniqueFd parent(open_at(prefix, O_PATH | O_DIRECTORY));
    if (parent.get() < 0) return fail_errno();
    // An existing entry is accepted, also one that another process made just now. If it is a file,
    // the next open with `O_DIRECTORY` fails.
    if (::mkdirat(parent.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return fail_errno();
    prefix = join(prefix, part);
  }
  UniqueFd made(open_at(prefix, O_PATH | O_DIRECTORY));
  if (made.get() < 0) return fail_errno();
  return {};
}

// Finds the folder and name of the final file, writes a temporary file there and renames it over
// the target. Until the rename the old content stays in place.
tl::expected<void, StepError> FileAccess::replace_file(const std::string& rel, std::string_view bytes) const {
  std::string dir_rel;
  std::string name;
  std::optional<mode_t> mode;
  {
    // Opened with links followed, so that a link keeps pointing at its file and only that file is
    // replaced.
    UniqueFd target(open_at(rel, O_PATH));
    if (target.get() >= 0) {
      struct stat st {};
      if (::fstat(target.get(), &st) != 0) return step_errno(errno);
      if (S_ISDIR(st.st_mode)) return step_errno(EISDIR);
      if (!S_ISREG(st.st_mode)) return tl::unexpected(StepError{0, true});
      mode = st.st_mode & 07777;
      // The file the links lead to, found through the open descriptor.
      const std::string real = descriptor_path(target.get());
      if (real.empty()) return step_errno(ENOENT);
      if (confined_) {
        const std::string root_real = descriptor_path(root_);
        if (!path_is_within(real, root_real) || real == root_real) return step_errno(EXDEV);
        // Turns the real path back into one relative to the root: root "/ws" and "/ws/a/b.txt"
        // give "a/b.txt". With "/" as the root only the one slash is cut.
        std::string under = real.substr(root_real == "/" ? 1 : root_real.size() + 1);
        dir_rel = parent_of(under);
        name = name_of(under);
      } else {
        dir_rel = parent_of(real);
        name = name_of(real);
      }
    } else if (errno == ENOENT) {
      dir_rel = parent_of(rel);
      name = name_of(rel);
    } else {
      return step_errno(errno);
    }
  }
  if (name.empty() || name == "." || name == "..") return step_errno(EISDIR);
  // The temporary file and the rename share this descriptor, so both stay in the same folder even
  // if its path changes meanwhile.
  UniqueFd dir(open_at(dir_rel, O_PATH | O_DIRECTORY));
  if (dir.get() < 0) return step_errno(errno);
  const std::string temp = temp_name();
  UniqueFd out(
      ::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode.value_or(0666)));
  if (out.get() < 0) return step_errno(errno);
  int error = 0;
  // The umask trims the mode given at creation: 0664 under a umask of 022 would come out as 0644.
  // This restores the target's mode.
  if (mode && ::fchmod(out.get(), *mode) != 0) error = errno;
  if (error == 0) error = write_all(out.get(), bytes);
  // Flushed before the rename, so that after a crash the name doesn't lead to content that never
  // reached the disk.
  if (error == 0 && ::fsync(out.get()) != 0) error = errno;
  // `close` can report a late write error, so it counts as a step. `release` gives up the
  // descriptor first, which prevents a second close.
  if (::close(out.release()) != 0 && error == 0) error = errno;
  if (error == 0 && ::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) error = errno;
  // Covers a failure at any step since the creation, so no temporary file is left beside the
  // target.
  if (error != 0) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return step_errno(error);
  }
  return {};
}

tl::expected<void, int> FileAccess::remove_all(const std::string& rel) const {
  const std::string name = name_of(rel);
  // The starting folder itself has an empty name and is refused, as is a path that ends in a
  // slash.
  if (name.empty()) return tl::unexpected<int>(EBUSY);
  // Links on the way to the parent are followed within the bounds; the last name is handed to
  // `remove_entry`, which doesn't follow it.
  UniqueFd parent(open_at(parent_of(rel), O_PATH | O_DIRECTORY));
  if (parent.get() < 0) return fail_errno();
  // The parent must be a real folder descriptor for the *at calls below; O_PATH serves them.
  const int e = remove_entry(parent.get(), name.c_str());
  if (e != 0) return tl::unexpected<int>(e);
  return {};
}

std::string FileAccess::real_path(const std::string& rel) const {
  UniqueFd fd(open_at(rel, O_PATH));
  if (fd.get() < 0) return {};
  return descriptor_path(fd.get());
}

// Tries ever longer prefixes, for "a/b/c" first "a", then "a/b", then the whole, and lets the
// first that fails to open decide. The answer holds for that moment only; the bounds in `open_at`
// still apply to each later step.
bool stays_beneath(const WorkspaceTarget& target) {
  if (!target.named_inside) return true;
  UniqueFd root(::open(target.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // A root that can't be opened is no sign of leaving it; `FileAccess::open` reports that error.
  if (root.get() < 0) return true;
  std::string prefix;
  std::size_t start = 0;
  const std::string& rel = target.relative;
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    const std::string part = rel.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    prefix = FileAccess::join(prefix, part);
    UniqueFd step(open_beneath(root.get(), prefix, O_PATH, 0, true));
    if (step.get() >= 0) continue;
    // `EXDEV` means the path leads out and `ELOOP` that its links can't be followed. Another
    // error, such as a part that doesn't exist yet, counts as staying inside.
    return errno != EXDEV && errno != ELOOP;
  }
  return true;
}

}  // namespace quillark
