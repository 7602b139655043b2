/*
 * Writes and reads the metadata record kept beside a part file. Reading runs from the file through
 * a UTF-8 check to the record reader, and a failure at any step gives nullopt, so callers cannot
 * tell a missing record from a malformed one.
 */
#include "download/part_meta.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "download/files.h"
#include "util/atomic_file.h"
#include "util/json.h"
#include "util/json_reader.h"
#include "util/text.h"

namespace quillark {

std::string write_part_meta_text(const PartMeta& meta) {
  // Without a validator the form written before validators were kept, byte for byte.
  if (meta.validator.empty()) return fmt::format(R"({{"size":{},"mismatch":{}}})", meta.size, meta.mismatch);
  // The strings go through the JSON writer for quoting and escaping, as an ETag contains quotes
  // itself. `url` is written only together with a validator.
  return fmt::format(R"({{"size":{},"mismatch":{},"validator":{},"url":{}}})", meta.size, meta.mismatch,
                     write_json_compact(Json(meta.validator)), write_json_compact(Json(meta.url)));
}

// The field order is part of the format, since the array form is matched by position: [1000, 2]
// reads as size 1000, mismatch 2.
std::optional<PartMeta> parse_part_meta(std::string_view text) {
  // The object form and the by-position array form [size] / [size, mismatch].
  static const RecordReader<PartMeta> reader(
      "PartMeta", {required_field("size", &PartMeta::size), field("mismatch", &PartMeta::mismatch),
                   field("validator", &PartMeta::validator), field("url", &PartMeta::url)});
  auto meta = read_json_text(text, reader);
  if (!meta) return std::nullopt;
  return *meta;
}

std::optional<PartMeta> read_part_meta(const std::filesystem::path& part) {
  const auto text = read_whole_file(meta_path_of(part));
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return parse_part_meta(*text);
}

void write_part_meta(const std::filesystem::path& part, const PartMeta& meta) {
  (void)write_file_atomic(meta_path_of(part), write_part_meta_text(meta), 0644);
}

}  // namespace quillark
