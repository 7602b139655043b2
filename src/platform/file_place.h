// Placing a file under a new name without ever showing a partial file there.
//
// `place_file_copy` gives `target` the bytes of `source` while `source` stays: a hard link (link(2))
// when allowed, else, and on EXDEV or EPERM, a copy (copy_file_range, read/write where the kernel
// cannot), flushed to the disk. Either goes to a fresh temporary name in the target's folder first and
// is renamed onto `target` only when complete: with `replace` false by renameat2(RENAME_NOREPLACE) (or
// link + unlink where the file system lacks it), so an existing target is never replaced; with
// `replace` true by rename(2), which points the name at the new file, so a target that is a hard link
// to someone else's file is never written through. A failed step removes the temporary name, so no
// failure leaves a file behind that blocks a retry.
//
// `move_file` renames `source` to `target` without replacing anything; across volumes it copies as
// above and then unlinks the source.
//
// Thin system calls: no shared state, safe from any thread, never throw (beyond std::bad_alloc).
// They block on file I/O for as long as a copy takes.
#pragma once

#include <filesystem>
#include <string>

namespace quillark {

// A failed step: the errno value (EEXIST when the target was taken) and the system's text of it.
struct FileError {
  int code = 0;
  std::string message;
};

// How `target` came to be.
enum class Placed { linked, copied, moved };

struct PlaceResult {
  bool ok = false;
  Placed how = Placed::copied;
  FileError error;  // when !ok
};

struct PlaceOptions {
  bool replace = false;    // an existing target is replaced (else the call fails with EEXIST)
  bool allow_link = true;  // a hard link may stand in for a copy
};

PlaceResult place_file_copy(const std::filesystem::path& source, const std::filesystem::path& target,
                            const PlaceOptions& options = {});

// Renames `source` to `target` (never replacing it); across volumes copies and then unlinks the
// source (a failed unlink is ignored: the target is complete all the same).
PlaceResult move_file(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace quillark
