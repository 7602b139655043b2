// Whole-file reads: the counterpart of atomic_file.h for the small files the program reads whole
// (records, catalogs). Blocks on file I/O; never throws (beyond std::bad_alloc); no shared state, safe
// from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillark {

// The whole file as bytes, or nothing when it cannot be opened or read (missing, a folder, no access)
// or is longer than `max_bytes`.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes = UINT64_MAX);

}  // namespace quillark
