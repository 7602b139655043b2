/*
 * Unpacks TAR.GZ and ZIP archives through libarchive and searches a folder tree for a file by
 * name. An entry's name is cut into parts and judged by the TAR or ZIP rule; the parts that
 * survive go to a DiskWriter, which walks down from one open root descriptor, builds files and
 * links under a temporary name and renames them into place. The writer holds the size totals and
 * the list of symbolic links for the whole archive. When the entry loop ends, with or without an
 * error, drop_escaped_links has to run, because a link is judged by its text alone when it is
 * made.
 */
#include "engine/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "util/fd.h"
#include "util/text.h"

namespace quillark {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyPiece = 8192;

std::string system_text(int error) { return os_error_text(error); }

using Components = std::vector<std::string>;

// An entry name cut at "/" and "\", with what stood before its first normal part.
struct SplitName {
  bool prefixed = false;  // a drive, UNC or root prefix
  Components parts;       // ".", ".." and normal names, in order (empty pieces dropped)
};

// Empty pieces vanish, so "a//b/" gives the parts "a" and "b". A prefix is reported, not refused:
// the TAR rule ignores it, the ZIP rule skips the entry.
SplitName split_entry_name(std::string_view name) {
  SplitName out;
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0;;) {
    const std::size_t sep = name.find_first_of("/\\", at);
    pieces.push_back(name.substr(at, sep == std::string_view::npos ? std::string_view::npos : sep - at));
    if (sep == std::string_view::npos) break;
    at = sep + 1;
  }
  std::size_t first = 0;
  if (pieces.size() >= 3 && pieces[0].empty() && pieces[1].empty()) {
    // "\\server\share\...": the server and the share belong to the prefix.
    out.prefixed = true;
    // "//server/share/x" has five pieces and starts at index 4, leaving "x". "//server" has three,
    // and the minimum keeps the start within the list, leaving no parts.
    first = std::min<std::size_t>(pieces.size(), 4);
  } else if (!pieces.empty() && pieces[0].empty() && pieces.size() > 1) {
    out.prefixed = true;
    first = 1;
  } else if (!pieces.empty() && pieces[0].size() >= 2 && pieces[0][1] == ':' &&
             ((pieces[0][0] >= 'a' && pieces[0][0] <= 'z') || (pieces[0][0] >= 'A' && pieces[0][0] <= 'Z'))) {
    out.prefixed = true;
    // In "C:lib/x" no separator follows the drive, so the rest of that piece is kept as the first
    // part: "lib", then "x".
    if (pieces[0].size() > 2) out.parts.emplace_back(pieces[0].substr(2));
    first = 1;
  }
  for (std::size_t i = first; i < pieces.size(); ++i) {
    if (!pieces[i].empty()) out.parts.emplace_back(pieces[i]);
  }
  return out;
}

// TAR: prefixes and "." dropped; none when any ".." occurs or nothing is left.
std::optional<Components> tar_target(std::string_view name) {
  SplitName split = split_entry_name(name);
  Components out;
  for (std::string& part : split.parts) {
    if (part == "..") return std::nullopt;
    if (part != ".") out.push_back(std::move(part));
  }
  // A name such as "./" ends here, so a returned list has at least one part, which parent_of
  // relies on.
  if (out.empty()) return std::nullopt;
  return out;
}

// ZIP: none for a NUL, a prefix, or a ".." above the top; "a/../b" gives "b".
std::optional<Components> zip_target(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  SplitName split = split_entry_name(name);
  if (split.prefixed) return std::nullopt;
  Components out;
  for (std::string& part : split.parts) {
    if (part == ".") continue;
    if (part == "..") {
      if (out.empty()) return std::nullopt;
      out.pop_back();
      continue;
    }
    out.push_back(std::move(part));
  }
  // Unlike the TAR rule, this can return an empty list, as for "a/.." or "./"; callers must test
  // for that before they use the last part.
  return out;
}

// Compares part by part, not as text: "/data/engine2" is outside "/data/engine" although the
// strings start alike. The root itself counts as inside. Links must be resolved beforehand.
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) return true;  // root given with a trailing "/"
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The parts were cut at "/", so none is absolute and `/=` cannot replace the root. An empty root
// gives the relative path used in messages.
fs::path join(const fs::path& root, const Components& parts, std::size_t count) {
  fs::path out = root;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) out /= parts[i];
  return out;
}

// Writes entries below one destination folder, never through a link.
class DiskWriter {
 public:
  static Result<DiskWriter> open(const fs::path& destination, const UnpackLimits& limits) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return Err(system_text(ec.value()));
    DiskWriter writer;
    writer.max_bytes_ = limits.max_bytes;
    // Asked once, after the folder exists and before any file is written, so write_file compares
    // it with the running total, not with one file's size.
    if (limits.free_space) writer.free_bytes_ = limits.free_space(destination);
    writer.root_ = UniqueFd(::open(destination.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    if (writer.root_.get() < 0) return Err(system_text(errno));
    // Links in the destination's own path are resolved here, because `inside` compares this root
    // with resolved paths.
    writer.real_root_ = fs::canonical(destination, ec);
    if (ec) writer.real_root_ = fs::absolute(destination, ec);
    writer.shown_root_ = destination;
    return writer;
  }

  // The folder that holds the last part, made as needed.
  Result<UniqueFd> parent_of(const Components& parts) { return enter(parts, parts.size() - 1); }

  Result<void> make_folder(const Components& parts) {
    Result<UniqueFd> fd = enter(parts, parts.size());
    if (!fd) return Err(fd.error());
    return {};
  }

  // Streams `a`'s current entry into a fresh file renamed over the target. `declared` is the size the
  // archive gives for it (none when it gives none): the sizes declared so far must fit the limits
  // before anything is written, and the file must come out at exactly that size.
  Result<void> write_file(const Components& parts, archive* a, mode_t mode, const timespec* mtime,
                          std::optional<std::uint64_t> declared) {
    if (declared) {
      // With a limit of 100 and 70 declared so far, 30 is left: a file of 30 passes, one of 31 is
      // refused. Comparing with the remainder, not with a sum, keeps a huge declared size from
      // overflowing.
      if (*declared > max_bytes_ - std::min(max_bytes_, declared_)) return Err(unpacked_too_large_text(max_bytes_));
      declared_ += *declared;
      if (free_bytes_ && declared_ > *free_bytes_) return Err(unpack_no_room_text(declared_, *free_bytes_));
    }
    Result<UniqueFd> parent = parent_of(parts);
    if (!parent) return Err(parent.error());
    // The temporary file lies in the target's own folder, so the rename stays on one volume and
    // switches the name in one step.
    const std::string temp = fresh_name(parts.back());
    // O_EXCL turns a leftover of the same name into an error instead of writing into it. The mode
    // stays 0600 until the content is complete.
    UniqueFd out(::openat(parent->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return Err("解压失败：" + system_text(errno));
    // Callers build the text, errno included, before the call, so the close and unlink in here
    // cannot change the reported reason.
    auto fail = [&](std::string text) -> Result<void> {
      out.reset();
      ::unlinkat(parent->get(), temp.c_str(), 0);
      return Err(std::move(text));
    };
    char buffer[kCopyPiece];
    std::uint64_t written = 0;
    const std::string shown = join({}, parts, parts.size()).string();
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
      if (n < 0) return fail("解压失败：" + reader_text(a));
      if (n == 0) break;
      // `written` counts this file, `written_` the whole archive; the second is what bounds
      // entries that declare no size.
      written += static_cast<std::uint64_t>(n);
      written_ += static_cast<std::uint64_t>(n);
      // Tested before the piece is written: with 10000 declared, pieces of 8192 and 4000 bytes
      // fail at 12192, and the second never reaches the disk.
      if (declared && written > *declared) return fail(not_as_declared_text(shown, written, *declared));
      if (written_ > max_bytes_) return fail(unpacked_too_large_text(max_bytes_));
      if (const int error = write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(n))); error != 0) {
        return fail("解压失败：" + system_text(error));
      }
    }
    if (declared && written != *declared) return fail(not_as_declared_text(shown, written, *declared));
    // Set once the data is in, through the open descriptor, so a read-only mode does not hinder
    // the writing. Unlike the mode given to openat, this one is not cut by the umask.
    if (::fchmod(out.get(), mode) != 0) return fail("解压失败：" + system_text(errno));
    if (mtime) {
      // The access time is left as it is. A failure to set the times is ignored and the file is
      // kept.
      const timespec times[2] = {{0, UTIME_OMIT}, *mtime};
      ::futimens(out.get(), times);
    }
    out.reset();
    // The rename replaces a file or link of that name without following it. Where a folder has the
    // name it fails, and the temporary file is removed.
    if (::renameat(parent->get(), temp.c_str(), parent->get(), parts.back().c_str()) != 0) {
      return fail("解压失败：" + system_text(errno));
    }
    return {};
  }

  // A symbolic link whose target stays inside; others are skipped.
  Result<void> make_symlink(const Components& parts, const std::string& target) {
    if (target.empty() || target.front() == '/' || target.find('\0') != std::string::npos) return {};
    // Counts how many folders below the root the link lies. For "bin/x" it starts at 1: the target
    // "../lib/y" goes 0, 1, 2 and is kept, while "../../y" reaches -1 and is skipped without an
    // error.
    long depth = static_cast<long>(parts.size()) - 1;
    for (const std::string& part : split_entry_name(target).parts) {
      if (part == "..") {
        if (--depth < 0) return {};
      } else if (part != ".") {
        ++depth;
      }
    }
    if (split_entry_name(target).prefixed) return {};
    Result<UniqueFd> parent = parent_of(parts);
    if (!parent) return Err(parent.error());
    // symlinkat refuses a name that exists, so the link is made under a fresh name and renamed
    // over the old one.
    const std::string temp = fresh_name(parts.back());
    if (::symlinkat(target.c_str(), parent->get(), temp.c_str()) != 0) return Err("解压失败：" + system_text(errno));
    if (::renameat(parent->get(), temp.c_str(), parent->get(), parts.back().c_str()) != 0) {
      const int error = errno;
      ::unlinkat(parent->get(), temp.c_str(), 0);
      return Err("解压失败：" + system_text(error));
    }
    links_.push_back(parts);
    return {};
  }

  // A hard link to an entry already unpacked inside; anything else is skipped.
  Result<void> make_hardlink(const Components& parts, const Components& target) {
    if (target.empty()) return {};
    // `create` is false: a target below a missing folder was not unpacked, so the entry is skipped
    // and no folder is made for it.
    Result<UniqueFd> from = enter(target, target.size() - 1, false);
    if (!from) return {};
    Result<UniqueFd> parent = parent_of(parts);
    if (!parent) return Err(parent.error());
    const std::string temp = fresh_name(parts.back());
    if (::linkat(from->get(), target.back().c_str(), parent->get(), temp.c_str(), 0) != 0) return {};
    if (::renameat(parent->get(), temp.c_str(), parent->get(), parts.back().c_str()) != 0) {
      ::unlinkat(parent->get(), temp.c_str(), 0);
    }
    return {};
  }

  // Links that a later entry turned outward are removed.
  void drop_escaped_links() {
    // The depth count in make_symlink cannot see other links. "x" to "d/../f" counts 1, 0, 1 and
    // is kept, but if "d" becomes a link to ".", its ".." climbs above the root. Resolving on disk
    // after the last entry finds this.
    for (const Components& parts : links_) {
      std::error_code ec;
      const fs::path link = join(real_root_, parts, parts.size());
      const fs::path resolved = fs::weakly_canonical(link, ec);
      // Removes the link itself, not what it points to. A link that cannot be resolved, such as
      // one in a loop, goes too.
      if (ec || !inside(resolved, real_root_)) fs::remove(link, ec);
    }
  }

 private:
  DiskWriter() = default;

  std::string fresh_name(const std::string& name) { return fmt::format(".{}.unpack-{}", name, ++counter_); }

  std::string reader_text(archive* a) const {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
  }

  // Enters the first `count` parts from the root, making missing folders when `create`.
  Result<UniqueFd> enter(const Components& parts, std::size_t count, bool create = true) {
    // A duplicate, so that replacing `current` further down closes the copy and leaves root_ open
    // for later entries.
    UniqueFd current(::dup(root_.get()));
    if (current.get() < 0) return Err(system_text(errno));
    for (std::size_t i = 0; i < count; ++i) {
      const char* part = parts[i].c_str();
      // Opened relative to the folder already held, so a change to an earlier part of the path
      // cannot redirect the walk.
      int fd = ::openat(current.get(), part, O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT && create) {
        // EEXIST is accepted because another process may have made the folder since the first
        // open; the second open decides whether it can be entered.
        if (::mkdirat(current.get(), part, 0755) != 0 && errno != EEXIST) return Err(system_text(errno));
        fd = ::openat(current.get(), part, O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
        const int error = errno;
        struct stat st {};
        // The open error does not clearly tell a link from a plain file in the way, so the part
        // itself is examined. Both link cases are refused; where the link leads just picks the
        // message.
        if (::fstatat(current.get(), part, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          std::error_code ec;
          const fs::path resolved = fs::weakly_canonical(join(real_root_, parts, i + 1), ec);
          if (ec || !inside(resolved, real_root_)) {
            return Err(fmt::format("解压失败：trying to unpack outside of destination path: {}", shown_root_.string()));
          }
          return Err(fmt::format("解压失败：refusing to unpack through a link: {}", join({}, parts, i + 1).string()));
        }
        return Err("解压失败：" + system_text(error));
      }
      current = UniqueFd(fd);
    }
    return current;
  }

  UniqueFd root_;
  fs::path real_root_;
  fs::path shown_root_;
  std::vector<Components> links_;
  unsigned counter_ = 0;
  std::uint64_t max_bytes_ = kMaxUnpackedBytes;
  // None when the free space is unknown, which turns that test off.
  std::optional<std::uint64_t> free_bytes_;
  std::uint64_t declared_ = 0;  // the sizes the archive declared for the files so far
  std::uint64_t written_ = 0;   // the bytes written so far
};

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::string entry_name(archive_entry* entry) {
  const char* name = archive_entry_pathname_utf8(entry);
  if (!name) name = archive_entry_pathname(entry);
  return name ? name : "";
}

std::string link_name(const char* utf8, const char* plain) { return utf8 ? utf8 : plain ? plain : ""; }

// Only the owner's exec bit and a missing owner write bit are carried over.
mode_t file_mode(archive_entry* entry) {
  // 0555 becomes 0755 and then, without the owner's write bit, 0555; 0640 becomes 0644.
  const mode_t perm = archive_entry_perm(entry);
  mode_t mode = (perm & S_IXUSR) ? 0755 : 0644;
  if (!(perm & S_IWUSR)) mode &= ~mode_t(0222);
  return mode;
}

// An archive that is nothing but the end record of an empty central directory (libarchive finds no
// header in it).
bool is_empty_zip(const fs::path& archive_path) {
  std::string head(22, '\0');
  const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, head.data(), head.size());
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (n != 22 || !sized || head.compare(0, 4, "PK\x05\x06") != 0) return false;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
  // Both numbers are stored low byte first. The fixed record takes 22 bytes and the archive
  // comment follows it, so with a comment of 5 bytes the file must be exactly 27 long.
  const unsigned entries = byte(10) | (byte(11) << 8);
  const unsigned comment = byte(20) | (byte(21) << 8);
  return entries == 0 && static_cast<std::uint64_t>(st.st_size) == 22u + comment;
}

// Opens the file once just to report the system's reason in the user's wording, before the
// destination is touched.
Result<void> check_openable(const fs::path& archive_path) {
  const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(fmt::format("打不开 {}：{}", archive_path.string(), system_text(errno)));
  ::close(fd);
  return {};
}

// One entry after its name was judged; `parts` is where it goes.
Result<void> unpack_entry(DiskWriter& writer, archive* a, archive_entry* entry, const Components& parts, bool is_zip,
                          bool with_mtime) {
  // Tested before the file type, since a hard link entry can also be typed as a regular file and
  // would then be written out as one.
  const char* hard = archive_entry_hardlink(entry);
  if (hard) {
    std::optional<Components> target = is_zip ? zip_target(link_name(archive_entry_hardlink_utf8(entry), hard))
                                              : tar_target(link_name(archive_entry_hardlink_utf8(entry), hard));
    return target ? writer.make_hardlink(parts, *target) : Result<void>{};
  }
  switch (archive_entry_filetype(entry)) {
    case AE_IFDIR:
      return writer.make_folder(parts);
    case AE_IFLNK:
      return writer.make_symlink(parts, link_name(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry)));
    case AE_IFREG: {
      timespec mtime{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
      const bool has_mtime = with_mtime && archive_entry_mtime_is_set(entry);
      std::optional<std::uint64_t> declared;
      if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0) {
        declared = static_cast<std::uint64_t>(archive_entry_size(entry));
      }
      return writer.write_file(parts, a, file_mode(entry), has_mtime ? &mtime : nullptr, declared);
    }
    default:
      return {};  // devices, pipes and sockets are not engine files
  }
}

}  // namespace

std::optional<std::uint64_t> UnpackLimits::volume_free_space(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
  // give 4096000 bytes.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::string unpacked_too_large_text(std::uint64_t max_bytes) {
  return fmt::format("解压失败：压缩包解开后超过 {:g} GB，不像是引擎发布包",
                     static_cast<double>(max_bytes) / (1 << 30));
}

std::string unpack_no_room_text(std::uint64_t need, std::uint64_t free) {
  constexpr double kGiB = 1073741824.0;
  return fmt::format("解压失败：硬盘空间不够：解开需要 {:.1f} GB，引擎目录所在盘只剩 {:.1f} GB",
                     static_cast<double>(need) / kGiB, static_cast<double>(free) / kGiB);
}

std::string not_as_declared_text(std::string_view name, std::uint64_t written, std::uint64_t declared) {
  return fmt::format("解压失败：{} 解开的大小和压缩包里写的不一样（{}/{} 字节）", name, written, declared);
}

Result<void> extract_archive(const fs::path& archive_path, const fs::path& destination, const UnpackLimits& limits) {
  const std::string name = ascii_lower(lossy_utf8(archive_path.string()));
  if (name.ends_with(".tar.gz") || name.ends_with(".tgz")) return extract_tar_gz(archive_path, destination, limits);
  return extract_zip(archive_path, destination, limits);
}

namespace {

Result<void> unpack_tar_entries(archive* a, DiskWriter& writer) {
  // Folders come last, as their entries may be read-only.
  std::vector<Components> folders;
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // libarchive's codes are negative and fall with severity, so a mere warning passes and its
    // entry is still unpacked.
    if (rc < ARCHIVE_WARN) {
      const char* text = archive_error_string(a);
      return Err("解压失败：" + std::string(text ? text : "unknown error"));
    }
    std::optional<Components> parts = tar_target(entry_name(entry));
    if (!parts) continue;
    if (archive_entry_filetype(entry) == AE_IFDIR && !archive_entry_hardlink(entry)) {
      folders.push_back(std::move(*parts));
      continue;
    }
    if (auto ok = unpack_entry(writer, a, entry, *parts, false, true); !ok) return ok;
  }
  for (const Components& folder : folders) {
    if (auto ok = writer.make_folder(folder); !ok) return ok;
  }
  return {};
}

// `entry` and `rc` come from the first header, which extract_zip has already read, so the loop
// handles that entry before it asks for the next.
Result<void> unpack_zip_entries(archive* a, archive_entry* entry, int rc, DiskWriter& writer) {
  auto reader_text = [&] {
    const char* text = archive_error_string(a);
    return std::string(text ? text : "unknown error");
  };
  for (; rc != ARCHIVE_EOF; rc = archive_read_next_header(a, &entry)) {
    if (rc < ARCHIVE_WARN) return Err("invalid Zip archive: " + reader_text());
    if (archive_entry_is_encrypted(entry)) return Err("unsupported Zip archive: Password required to decrypt file");
    const std::string name = entry_name(entry);
    std::optional<Components> parts = zip_target(name);
    if (!parts) continue;
    // A trailing separator marks a folder even when the entry's type says otherwise, "\" included.
    const bool folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
    if (parts->empty()) continue;  // the destination itself
    if (folder || archive_entry_filetype(entry) == AE_IFDIR) {
      if (auto ok = writer.make_folder(*parts); !ok) return ok;
      continue;
    }
    if (auto ok = unpack_entry(writer, a, entry, *parts, true, false); !ok) return ok;
  }
  return {};
}

}  // namespace

// The destination is made before libarchive opens the archive, so it can exist even when the
// archive turns out unreadable.
Result<void> extract_tar_gz(const fs::path& archive_path, const fs::path& destination, const UnpackLimits& limits) {
  if (auto ok = check_openable(archive_path); !ok) return ok;
  Result<DiskWriter> writer = DiskWriter::open(destination, limits);
  if (!writer) return Err(writer.error());
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return Err("解压失败：" +
               std::string(archive_error_string(a.get()) ? archive_error_string(a.get()) : "unknown error"));
  }
  // Links turned outward go also when the archive is refused half-way.
  Result<void> done = unpack_tar_entries(a.get(), *writer);
  writer->drop_escaped_links();
  return done;
}

// Reads the first header before the writer is opened, so a broken ZIP is refused without creating
// the destination.
Result<void> extract_zip(const fs::path& archive_path, const fs::path& destination, const UnpackLimits& limits) {
  if (auto ok = check_openable(archive_path); !ok) return ok;
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip_seekable(a.get());
  auto reader_text = [&] {
    const char* text = archive_error_string(a.get());
    return std::string(text ? text : "unknown error");
  };
  archive_entry* entry = nullptr;
  int rc = archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024);
  if (rc == ARCHIVE_OK) rc = archive_read_next_header(a.get(), &entry);
  // libarchive does not recognise a ZIP without entries; anything else unreadable here has no central
  // directory.
  if (rc < ARCHIVE_WARN && !is_empty_zip(archive_path))
    return Err("zip 文件损坏：invalid Zip archive: " + reader_text());
  // An empty ZIP is treated as already at its end: the entry loop does not run and the null
  // `entry` is not used.
  if (rc < ARCHIVE_WARN) rc = ARCHIVE_EOF;
  Result<DiskWriter> writer = DiskWriter::open(destination, limits);
  if (!writer) return Err(writer.error());
  Result<void> done = unpack_zip_entries(a.get(), entry, rc, *writer);
  writer->drop_escaped_links();
  return done;
}

std::optional<fs::path> find_engine_executable(const fs::path& root, std::string_view file_name) {
  const std::string wanted = ascii_lower(file_name);
  std::vector<fs::path> stack = {root};
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // One folder that cannot be listed ends the whole search, even if others are still on the
    // stack.
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path path = it->path();
      std::error_code kind_ec;
      const fs::file_status own = it->symlink_status(kind_ec);
      if (!kind_ec && fs::is_directory(own)) {
        stack.push_back(path);
        continue;
      }
      // A link to a folder is passed over even if its name matches; a link to a file can still be
      // the result.
      if (!kind_ec && fs::is_symlink(own) && fs::is_directory(fs::status(path, kind_ec))) continue;
      const std::string name = path.filename().string();
      if (name.size() == wanted.size() && ascii_lower(name) == wanted) return path;
    }
  }
  return std::nullopt;
}

}  // namespace quillark
