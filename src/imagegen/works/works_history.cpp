/*
 * Keeps the list of works in a JSON file and deletes works together with their files. A load
 * parses the text strictly and then drops records whose file is gone; a change takes the lock,
 * loads, edits the list, moves an unreadable file aside and saves. That order matters, because the
 * save replaces whatever has the history's name. Before a work's file is deleted, its path must
 * have been in the loaded history and pass two tests, one on the texts and one on the resolved
 * folders.
 */
#include "imagegen/works/works_history.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <system_error>

#include "settings/settings_dirs.h"
#include "util/atomic_file.h"
#include "util/file_read.h"
#include "util/json_reader.h"

namespace quillark {
namespace fs = std::filesystem;

namespace {

// Serialises every load-change-save of the history file in this process.
std::mutex& history_lock() {
  // The mutex is not recursive. Loading and saving do not take it and may run while it is held,
  // but a function that holds it must not call prepend_image_records or delete_image.
  static std::mutex lock;
  return lock;
}

// Ties each JSON key to its member. The keys must match those written by serialize_image_record,
// since one missing required key makes the whole history unparsable. A key given with `field` may
// be absent and then keeps the member's default, so a new key added that way still lets older
// files load.
const RecordReader<ImageRecord>& record_reader() {
  static const RecordReader<ImageRecord> reader("ImageRecord",
                                                {
                                                    required_field("path", &ImageRecord::path),
                                                    required_field("prompt", &ImageRecord::prompt),
                                                    field("negative_prompt", &ImageRecord::negative_prompt),
                                                    required_field("model", &ImageRecord::model),
                                                    required_field("width", &ImageRecord::width),
                                                    required_field("height", &ImageRecord::height),
                                                    required_field("steps", &ImageRecord::steps),
                                                    required_field("cfg_scale", &ImageRecord::cfg_scale, read_f32),
                                                    required_field("seed", &ImageRecord::seed),
                                                    required_field("time", &ImageRecord::time),
                                                    required_field("secs", &ImageRecord::secs),
                                                    field("kind", &ImageRecord::kind),
                                                    field("frames", &ImageRecord::frames),
                                                    field("fps", &ImageRecord::fps),
                                                });
  return reader;
}

// A load for a change: the pruned records, and whether a file stands there that could not be read.
struct LoadedHistory {
  std::vector<ImageRecord> records;
  // When true, `records` is empty. A file that does not exist is not damaged, just an empty
  // history.
  bool damaged = false;
};

// Keeps the order of the records. An error while looking for a file counts as absent, and a record
// dropped here leaves the history file at the next save.
std::vector<ImageRecord> pruned(std::vector<ImageRecord> records) {
  std::vector<ImageRecord> kept;
  kept.reserve(records.size());
  for (ImageRecord& record : records) {
    std::error_code ec;
    if (!record.path.empty() && fs::exists(fs::path(record.path), ec)) kept.push_back(std::move(record));
  }
  return kept;
}

LoadedHistory load_checked(const fs::path& file) {
  std::optional<std::string> text = read_whole_file(file);
  if (!text) {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as
    // something to move aside, while a name with no entry gives a plain empty history.
    return {{}, fs::exists(fs::symlink_status(file, ec))};
  }
  Result<std::vector<ImageRecord>> records = parse_image_history(*text);
  if (!records) return {{}, true};
  return {pruned(std::move(*records)), false};
}

// Moves a damaged history aside so that the save about to replace it keeps it for the user.
void set_aside_if_damaged(const fs::path& file, const LoadedHistory& loaded) {
  if (!loaded.damaged) return;
  std::error_code ec;
  // A rename replaces an earlier broken copy, so only the latest one is kept. If it fails, the
  // save goes on all the same.
  fs::rename(file, file.parent_path() / kBrokenImageHistoryFileName, ec);
}

// The components of a path text: '/' and '\' separate, empty and "." components dropped, a leading
// separator kept as the component "/". False when a ".." component appears.
bool components_of(std::string_view text, std::vector<std::string_view>& out) {
  // "/a//b/./c" gives "/", "a", "b" and "c". The parts are views into `text`, which must outlive
  // `out`.
  out.clear();
  if (!text.empty() && (text.front() == '/' || text.front() == '\\')) out.emplace_back("/");
  std::size_t start = 0;
  // `start` may equal the size: after the separator in "a/" it is 2, the empty last part is
  // dropped, and the next start of 3 ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return true;
}

// Whether `path` still lies inside `folder` once every link of its folder and of `folder` is resolved.
bool lies_inside_resolved(const fs::path& path, const fs::path& folder) {
  // Resolves the parent folder and not the file, so a link is judged by where it lies and not by
  // where it points. canonical needs existing folders; when either cannot be resolved the answer
  // is false, and nothing is deleted.
  std::error_code ec;
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return false;
  const fs::path real_parent = fs::canonical(path.parent_path(), ec);
  if (ec) return false;
  auto f = real_folder.begin();
  auto p = real_parent.begin();
  // Whole components are compared, so "/works2" does not pass for "/works" as it would with a text
  // prefix.
  for (; f != real_folder.end(); ++f, ++p) {
    if (p == real_parent.end() || *p != *f) return false;
  }
  return true;  // the file is an entry of the folder or of one of its sub-folders
}

}  // namespace

std::string default_image_kind() { return "image"; }

Json serialize_image_record(const ImageRecord& r) {
  Json out = Json::object();
  out["path"] = r.path;
  out["prompt"] = r.prompt;
  out["negative_prompt"] = r.negative_prompt;
  out["model"] = r.model;
  out["width"] = r.width;
  out["height"] = r.height;
  out["steps"] = r.steps;
  out["cfg_scale"] = json_f32(r.cfg_scale);
  out["seed"] = r.seed;
  out["time"] = r.time;
  out["secs"] = json_finite(r.secs);
  out["kind"] = r.kind;
  out["frames"] = r.frames;
  out["fps"] = r.fps;
  return out;
}

Json image_records_to_json(const std::vector<ImageRecord>& records) {
  Json out = Json::array();
  for (const ImageRecord& record : records) out.push_back(serialize_image_record(record));
  return out;
}

// The list is newest first, so the limit cuts off the oldest records.
std::string image_history_text(const std::vector<ImageRecord>& records) {
  Json out = Json::array();
  for (std::size_t i = 0; i < records.size() && i < kMaxImageRecords; ++i)
    out.push_back(serialize_image_record(records[i]));
  return write_json_compact(out);
}

Result<std::vector<ImageRecord>> parse_image_history(std::string_view text) {
  return read_json_text(text, list_of(record_reader()));
}

fs::path image_history_file() { return data_dir() / kImageHistoryFileName; }

std::vector<ImageRecord> load_image_history(const fs::path& file) { return load_checked(file).records; }

std::vector<ImageRecord> load_image_history() { return load_image_history(image_history_file()); }

void save_image_history(const fs::path& file, const std::vector<ImageRecord>& records) {
  (void)write_file_atomic(file, image_history_text(records), 0600);
}

void prepend_image_records(const fs::path& file, const std::vector<ImageRecord>& records) {
  std::lock_guard lock(history_lock());
  LoadedHistory loaded = load_checked(file);
  std::vector<ImageRecord> all = records;
  for (ImageRecord& record : loaded.records) {
    // The new records take their places first and the old ones fill the rest: 3 new records before
    // 1000 loaded ones leave room for 997, and the 3 oldest fall out.
    if (all.size() >= kMaxImageRecords) break;
    all.push_back(std::move(record));
  }
  set_aside_if_damaged(file, loaded);
  save_image_history(file, all);
}

void prepend_image_records(const std::vector<ImageRecord>& records) {
  prepend_image_records(image_history_file(), records);
}

bool path_lies_inside(std::string_view path, std::string_view folder) {
  std::vector<std::string_view> p, f;
  if (!components_of(path, p) || !components_of(folder, f)) return false;
  // An inside path needs at least one component more than the folder. "/w/img" has 3 and
  // "/w/img/a.png" has 4, so the latter can pass; the folder itself cannot.
  if (p.size() <= f.size()) return false;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (p[i] != f[i]) return false;
  }
  return true;
}

void delete_image(const fs::path& file, std::string_view path, const fs::path& works_folder) {
  // Set only by a match in the loaded list, so a path the history does not hold never leads to a
  // file being deleted.
  bool recorded = false;
  {
    std::lock_guard lock(history_lock());
    LoadedHistory loaded = load_checked(file);
    std::vector<ImageRecord> kept;
    kept.reserve(loaded.records.size());
    for (ImageRecord& record : loaded.records) {
      if (record.path == path) {
        recorded = true;
      } else {
        kept.push_back(std::move(record));
      }
    }
    set_aside_if_damaged(file, loaded);
    save_image_history(file, kept);
  }
  // The text test comes first because it needs no disk access and rejects "..". It cannot see
  // links, which is why the resolved test follows.
  if (!recorded || !path_lies_inside(path, works_folder.string())) return;
  const fs::path target(path);
  if (!lies_inside_resolved(target, works_folder)) return;
  struct stat info {};
  // lstat does not follow a link, so a link to a folder is not taken for a folder: the link itself
  // is removed and its target stays.
  if (::lstat(target.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return;
  ::unlink(target.c_str());
}

}  // namespace quillark
