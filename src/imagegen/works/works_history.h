// Image and video model management: the works history, "images.json" in the data folder.
//
// The history is the list of every generated picture and video, newest first, kept only in the file:
// every operation loads it afresh (dropping the records whose file is gone), changes it in memory and
// saves it, and nothing stays in memory between calls. The file is one compact JSON array of at most
// 1000 records, each an object with the 14 keys of `ImageRecord` in their order.
//
// Safety. Every load-change-save (`prepend_image_records`, `delete_image`) runs under one process-wide
// lock, so two jobs ending together or a deletion during a job lose nothing. A save replaces the file
// through a temporary file and a rename, so a crash leaves the old or the new history, never a torn
// one. A file that cannot be read or parsed reads as an empty history and is moved aside to
// "images.broken.json" before the next save replaces it.
//
// Failures are silent: a load gives what it can (possibly nothing), a failed save is ignored. Nothing
// here throws (beyond std::bad_alloc); safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace quillark {

inline constexpr std::size_t kMaxImageRecords = 1000;
inline constexpr std::string_view kImageHistoryFileName = "images.json";
inline constexpr std::string_view kBrokenImageHistoryFileName = "images.broken.json";

// "image": the kind of a record that names none.
std::string default_image_kind();

// One generated work. Keys on reading: path, prompt, model, width, height, steps, cfg_scale, seed,
// time and secs are required; negative_prompt, kind, frames and fps default to the values below.
struct ImageRecord {
  std::string path;  // full path of the work's file
  std::string prompt;
  std::string negative_prompt;
  std::string model;  // the model (and quantisation) as the gallery shows it
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t steps = 0;
  float cfg_scale = 0;
  std::int64_t seed = 0;                    // the seed actually used
  std::int64_t time = 0;                    // milliseconds since 1970-01-01 00:00 UTC
  double secs = 0;                          // seconds the generation took
  std::string kind = default_image_kind();  // "image" or "video"
  std::uint32_t frames = 0;                 // video frames; 0 for a picture
  std::uint32_t fps = 0;                    // video frames per second; 0 for a picture

  bool operator==(const ImageRecord&) const = default;
};

// One record as a JSON object with the 14 keys in order (cfg_scale in the float's shortest form).
Json serialize_image_record(const ImageRecord& record);

// The records as a JSON array, in order: the reply form of `image_history` and of the generation
// commands.
Json image_records_to_json(const std::vector<ImageRecord>& records);

// The file text of the first min(n, 1000) records: compact, "[]" when there are none.
std::string image_history_text(const std::vector<ImageRecord>& records);

// The records of a file text, or the strict reader's error (a byte-order mark, anything but an array
// of record objects, a missing required key, a repeated key, a wrong type, trailing text). Unknown
// keys are skipped. Pure.
Result<std::vector<ImageRecord>> parse_image_history(std::string_view text);

// "images.json" in the data folder (`data_dir`, which creates the folder).
std::filesystem::path image_history_file();

// The history in `file`, pruned of records whose path names nothing on disk. Empty when the file is
// missing, unreadable or unparsable. Never writes.
std::vector<ImageRecord> load_image_history(const std::filesystem::path& file);
std::vector<ImageRecord> load_image_history();

// Writes the first 1000 `records` to `file` (atomically, see above). A failure is ignored. Callers
// that load first hold the history lock: use `prepend_image_records` or `delete_image`.
void save_image_history(const std::filesystem::path& file, const std::vector<ImageRecord>& records);

// Puts `records` in front of the history, in the order given, and saves it: the one way new works
// enter the history. Under the history lock.
void prepend_image_records(const std::filesystem::path& file, const std::vector<ImageRecord>& records);
void prepend_image_records(const std::vector<ImageRecord>& records);

// Whether `path` lies inside `folder`, compared component by component as texts: '/' and '\' both
// separate components, repeated separators and "." components do not count, letter case counts, and
// a path holding a ".." component is never inside. A path equal to the folder is not inside. Pure.
bool path_lies_inside(std::string_view path, std::string_view folder);

// Removes every record whose path equals `path` byte for byte and saves the history (also when none
// did). Then deletes the file at `path`, but only when a loaded record carried that path, it lies
// inside `works_folder` by `path_lies_inside`, and it still lies inside it with every link of both
// resolved; folders are never deleted. Under the history lock. Failures are ignored.
void delete_image(const std::filesystem::path& file, std::string_view path, const std::filesystem::path& works_folder);

}  // namespace quillark
