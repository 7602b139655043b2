// Part metadata: which total size a part file belongs to, how often a route disagreed with it, and
// which version of the file its bytes are (the validator the server gave, with the address it came
// from), so a later range request asks only for more of the same version ("If-Range").
//
// Stored beside the part file as "<part>.meta", compact JSON {"size":N,"mismatch":M}, and with a
// validator {"size":N,"mismatch":M,"validator":"…","url":"…"}. Reading accepts that object (`mismatch`,
// `validator` and `url` optional, unknown keys ignored, no key twice) or the array form [N] / [N, M];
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
  std::string validator;  // the strong ETag, else the Last-Modified date, as sent; empty: none
  std::string url;        // the address whose reply gave `validator`
  friend bool operator==(const PartMeta&, const PartMeta&) = default;
};

// The record's text and its strict reading (pure).
std::string write_part_meta_text(const PartMeta& meta);
std::optional<PartMeta> parse_part_meta(std::string_view text);

// `part` is the part file; the record lives at "<part>.meta".
std::optional<PartMeta> read_part_meta(const std::filesystem::path& part);
void write_part_meta(const std::filesystem::path& part, const PartMeta& meta);

}  // namespace quillark
