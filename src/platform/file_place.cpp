#include "platform/file_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include <fmt/format.h>

#include "util/text.h"

namespace quillark {
namespace fs = std::filesystem;

namespace {

FileError error_of(int code) { return {code, os_error_text(code)}; }

PlaceResult failed(int code) {
  PlaceResult result;
  result.error = error_of(code);
  return result;
}

PlaceResult done(Placed how) {
  PlaceResult result;
  result.ok = true;
  result.how = how;
  return result;
}

// A name in the target's folder that nobody else uses: hidden, with a random suffix.
fs::path temporary_name(const fs::path& target) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return target.parent_path() / fmt::format(".{}.{:016x}.placing", target.filename().string(), generator());
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports a failed close (the last chance to hear of a write error).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Copies the rest of `in` to `out` through the buffer; 0 or the errno value.
int copy_by_read_write(int in, int out) {
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t written = 0; written < n;) {
      const ssize_t w = ::write(out, buffer.data() + written, static_cast<std::size_t>(n - written));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      written += w;
    }
  }
}

// Copies all of `in` to `out`: in the kernel where it can, else through a buffer. 0 or the errno value.
int copy_contents(int in, int out) {
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // Kernels and file systems that cannot copy this pair in the kernel: the file positions stand where
    // the kernel stopped, so the buffered copy goes on from there.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return copy_by_read_write(in, out);
    return errno;
  }
}

// A complete, flushed copy of `source` under the fresh name `temporary`; 0 or the errno value (the
// temporary file is gone then).
int copy_to_temporary(const fs::path& source, const fs::path& temporary) {
  Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return errno;
  Descriptor out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (out.get() < 0) return errno;
  int code = copy_contents(in.get(), out.get());
  if (code == 0 && ::fsync(out.get()) != 0) code = errno;
  if (out.close() != 0 && code == 0) code = errno;
  if (code != 0) ::unlink(temporary.c_str());
  return code;
}

// Renames `from` onto `to`, refusing an existing `to` unless `replace`; 0 or the errno value.
int rename_onto(const fs::path& from, const fs::path& to, bool replace) {
  if (replace) {
    if (::rename(from.c_str(), to.c_str()) != 0) return errno;
    // Two names of one file: rename(2) leaves both in place, and the target already is that file.
    ::unlink(from.c_str());
    return 0;
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// Makes `temporary` a hard link to `source`; 0 or the errno value.
int link_to_temporary(const fs::path& source, const fs::path& temporary) {
  return ::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

}  // namespace

PlaceResult place_file_copy(const fs::path& source, const fs::path& target, const PlaceOptions& options) {
  Placed how = Placed::copied;
  fs::path temporary;
  int code = 0;
  bool linked = false;
  if (options.allow_link) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      temporary = temporary_name(target);
      code = link_to_temporary(source, temporary);
      if (code != EEXIST) break;
    }
    linked = code == 0;
  }
  if (linked) {
    how = Placed::linked;
  } else {
    for (int attempt = 0; attempt < 8; ++attempt) {
      temporary = temporary_name(target);
      code = copy_to_temporary(source, temporary);
      if (code != EEXIST) break;
    }
    if (code != 0) return failed(code);
  }
  code = rename_onto(temporary, target, options.replace);
  if (code != 0) {
    ::unlink(temporary.c_str());
    return failed(code);
  }
  return done(how);
}

PlaceResult move_file(const fs::path& source, const fs::path& target) {
  int code = ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  if (code == EINVAL || code == ENOSYS) {
    code = ::link(source.c_str(), target.c_str()) == 0 ? 0 : errno;
    if (code == 0) ::unlink(source.c_str());
  }
  if (code == 0) return done(Placed::moved);
  if (code != EXDEV) return failed(code);
  PlaceResult copied = place_file_copy(source, target, {.replace = false, .allow_link = false});
  if (copied.ok) ::unlink(source.c_str());
  return copied;
}

}  // namespace quillark
