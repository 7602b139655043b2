// Writes small TAR.GZ and ZIP archives for the extraction tests, entry names exactly as given (also
// names no well-behaved packer would write: "../x", "/abs", "C:\x", links pointing anywhere).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillark::testing {

// Describes archive entries as plain values and writes them with libarchive, in the order of the
// list, to a ZIP or a gzip-compressed TAR. The small builder functions fill in the kind and the
// mode, and write_archive turns each value into a header plus, for files, its content. Names and
// link targets are passed on without checks, and a failed open or header throws with libarchive's
// message.
struct ArchiveEntry {
  enum class Kind { file, folder, symlink, hardlink };
  Kind kind = Kind::file;
  std::string name;
  std::string data;  // file content, or the link's target
  int mode = 0644;
};

inline ArchiveEntry file_entry(std::string name, std::string data, int mode = 0644) {
  return {ArchiveEntry::Kind::file, std::move(name), std::move(data), mode};
}
inline ArchiveEntry folder_entry(std::string name) { return {ArchiveEntry::Kind::folder, std::move(name), {}, 0755}; }
inline ArchiveEntry link_entry(std::string name, std::string target) {
  return {ArchiveEntry::Kind::symlink, std::move(name), std::move(target), 0777};
}
// The target is the name of another entry as seen from the archive's root, while a symlink's
// target is relative to the link's own folder.
inline ArchiveEntry hardlink_entry(std::string name, std::string target) {
  return {ArchiveEntry::Kind::hardlink, std::move(name), std::move(target), 0644};
}

// `zip` false: a gzip-compressed POSIX TAR.
inline void write_archive(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries, bool zip) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    // The restricted form adds pax headers only where a plain ustar header cannot hold the values.
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  for (const ArchiveEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_copy_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    // A fixed time keeps the entries independent of the clock.
    archive_entry_set_mtime(entry, 1'700'000'000, 0);
    switch (e.kind) {
      case ArchiveEntry::Kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size belongs in the header, which is written ahead of the content, so it must be set
        // before archive_write_header.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::Kind::folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::Kind::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_copy_symlink(entry, e.data.c_str());
        break;
      case ArchiveEntry::Kind::hardlink:
        // A hard link is a regular file entry whose link name is set; no content follows it.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_copy_hardlink(entry, e.data.c_str());
        break;
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    // For links `data` holds the target, so only files may write it as content.
    if (e.kind == ArchiveEntry::Kind::file && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes the gzip stream; before that the file is
  // incomplete.
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace quillark::testing
