// Whole-file writes that never leave a file half written, and files created new beside others.
//
// `write_file_atomic` is the one way the program replaces a file it writes whole (settings, autostart
// entry, records): the new bytes go to a fresh temporary file in the same folder, are flushed to the
// disk, and only then renamed over the target, so a crash or a full disk leaves either the old content
// or the new one (and, after a crash, a temporary file that `sweep_atomic_leftovers` removes at the
// next start). Blocks on file I/O; never throws; no shared state, safe from any thread (two writers
// of the same target must still be serialised by their caller, or the last rename wins).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "util/result.h"

namespace quillark {

// Creates or truncates `path` with permission bits `mode` (an existing file is set to `mode` as well),
// writes every byte and flushes it to the disk. The error is the system's text for the failed step, or
// "failed to write whole buffer" when the system accepts no more bytes.
Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Replaces `path` with `bytes` through a uniquely named temporary file beside it (flushed, then
// renamed). On failure `path` is untouched and the temporary file is removed; the error is the
// system's text for the failed step.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// The start-up step after a crash: removes from `folder` the temporary files `write_file_atomic` left
// when its process died before the rename ("{target}.XXXXXX"), for the targets `ours` accepts. A
// file a live writer still holds (it is locked until the rename) is left alone.
void sweep_atomic_leftovers(const std::filesystem::path& folder,
                            const std::function<bool(std::string_view target)>& ours);

// Creates a NEW file holding `bytes` at `wanted`, or, when that name is taken (by anything: a file, a
// folder, a link, a dangling link included), at the first free name of "{stem}-2{ext}",
// "{stem}-3{ext}", ... up to "-9999" ("a.png" → "a-2.png"). Nothing is ever replaced: each name is
// taken with O_CREAT | O_EXCL, which also refuses to follow a link in the last component, so two
// callers at once always get two files. Mode 0644 before the umask. Gives the path written; on failure
// no file is left behind and the error is the system's text for the failed step.
Result<std::filesystem::path> create_new_file(const std::filesystem::path& wanted, std::string_view bytes);
// The same with the content written by `write` on the new file's descriptor, for content made as it
// is written: `write` answers 0, or an errno value for the error text (the file is then removed).
Result<std::filesystem::path> create_new_file(const std::filesystem::path& wanted,
                                              const std::function<int(int fd)>& write);

}  // namespace quillark
