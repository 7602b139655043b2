// Part metadata: which total size a part file belongs to, and how often a route disagreed with it.
//
// Stored beside the part file as "<part>.meta", compact JSON {"size":N,"mismatch":M}. Reading accepts
// that object (`mismatch` optional, unknown keys ignored, no key twice) or the array form [N] / [N, M];
// anything else reads as no record. Writing replaces the file atomically and ignores failures: the next
// attempt then simply starts without a record. Blocking file I/O; no locks; never throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillark {

struct PartMeta {
  std::uint64_t size = 0;
  std::uint32_t mismatch = 0;
  friend bool operator==(const PartMeta&, const PartMeta&) = default;
};

// The record's text and its strict reading (pure).
std::string write_part_meta_text(const PartMeta& meta);
std::optional<PartMeta> parse_part_meta(std::string_view text);

// `part` is the part file; the record lives at "<part>.meta".
std::optional<PartMeta> read_part_meta(const std::filesystem::path& part);
void write_part_meta(const std::filesystem::path& part, const PartMeta& meta);

}  // namespace quillark
