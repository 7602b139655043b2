// Opening paths that must stay under a folder: Linux openat2 with RESOLVE_BENEATH.
//
// `open_beneath` resolves `path` relative to the folder descriptor `root` and fails with EXDEV when
// any step would leave it: "..", an absolute path, or a symbolic link (absolute links always count
// as leaving; relative ones may wander as long as they stay under `root`). Magic links (/proc/self/fd)
// are refused. With `confined` false it is a plain openat (links followed anywhere).
//
// Thin system calls: no shared state, safe from any thread, never throw.
#pragma once

#include <sys/types.h>

#include <string>

namespace quillark {

// A descriptor (caller closes it), or -1 with errno set (EXDEV: the path leads out of `root`).
int open_beneath(int root, const std::string& path, int flags, mode_t mode, bool confined);

// The path the kernel records for an open descriptor (readlink of /proc/self/fd/N); empty when
// unknown.
std::string descriptor_path(int fd);

}  // namespace quillark
