// The linked ComfyUI folder: its models folder and the index of the model files it holds.
//
// The index maps each lower-cased file name (Unicode lower-casing) to the full path of the first file
// found under that name in the sub-folders `COMFY_INDEX_FOLDERS` of the ComfyUI models folder, each
// searched down to three levels below it. Building it lists folders, so it is kept in one slot per
// process for 60 seconds; `reset_comfy_index` empties that slot so the next lookup scans again.
//
// Every function here is safe from any thread. The slot's lock is held for the whole check-and-rebuild
// (a second caller waits and then receives the fresh index). Callers share one read-only index: a
// rebuild or reset replaces the slot's index and leaves the one a caller holds intact. None of
// these functions takes the settings lock: callers pass the `comfy_dir` text from a settings snapshot.
// Where a caller holds both, the settings come first and the index second. Nothing here reports an
// error: a missing or unreadable folder contributes nothing.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillark {

// Lower-cased file name -> full path (its native text) of the first file found under that name. Paths
// are kept as text: the index may hold tens of thousands of entries, and a path object splits itself
// into one allocation per component.
using ComfyIndex = std::map<std::string, std::string>;

// One built index shared read-only by every caller; null where no ComfyUI models folder is linked.
using SharedComfyIndex = std::shared_ptr<const ComfyIndex>;

// The indexed sub-folders of the ComfyUI models folder, in the order they are scanned.
inline constexpr std::array<std::string_view, 7> COMFY_INDEX_FOLDERS = {
    "diffusion_models", "unet", "checkpoints", "text_encoders", "clip", "vae", "loras"};

// The ComfyUI models folder of the `comfy_dir` setting: the text trimmed of Unicode white space; then
// <dir>/models when that is a folder (links followed), else <dir> when it is a folder, else none (also
// for a blank text).
std::optional<std::filesystem::path> comfy_models_dir(std::string_view comfy_dir);

// Adds the model files (".gguf", ".safetensors", ".ckpt", ".pt", any case) of `folder` to `index`,
// descending into sub-folders (links followed) while `depth` is below 3; a name already in the index
// keeps its first path. An entry whose type cannot be read is judged by its name alone.
void scan_model_files(const std::filesystem::path& folder, int depth, ComfyIndex& index);

// The index of one ComfyUI models folder, freshly scanned.
ComfyIndex build_comfy_index(const std::filesystem::path& models_folder);

// One cached index with the folder it was built for and when its scan finished. The clock is
// injectable so tests need not wait a minute.
class ComfyIndexSlot {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ComfyIndexSlot(
      Clock now = [] { return std::chrono::steady_clock::now(); },
      std::chrono::steady_clock::duration max_age = std::chrono::seconds(60));
  ComfyIndexSlot(const ComfyIndexSlot&) = delete;
  ComfyIndexSlot& operator=(const ComfyIndexSlot&) = delete;

  // The index of `comfy_dir`'s models folder: the cached one when it was built for the same folder
  // (compared component by component) less than `max_age` ago (a clock reading earlier than the stored
  // time counts as no time passed), else a fresh scan that replaces it. Null when no ComfyUI models
  // folder is linked; the slot is then left alone.
  SharedComfyIndex index(std::string_view comfy_dir);

  // Drops folder, time and index.
  void reset();

 private:
  struct Content {
    std::filesystem::path folder;
    std::chrono::steady_clock::time_point built;
    SharedComfyIndex index;
  };

  Clock now_;
  std::chrono::steady_clock::duration max_age_;
  std::mutex mutex_;
  std::optional<Content> content_;
};

// The process's slot, empty at start.
ComfyIndexSlot& comfy_index_slot();

// `comfy_index_slot().index(comfy_dir)`.
SharedComfyIndex comfy_index(std::string_view comfy_dir);

// Empties the process's slot, so that the next lookup rescans the ComfyUI folders.
void reset_comfy_index();

// The path of the first of `candidates` (each lower-cased) found in the process's index; none when
// nothing is linked or no candidate is indexed.
std::optional<std::filesystem::path> comfy_index_lookup(std::string_view comfy_dir,
                                                        const std::vector<std::string>& candidates);

// The same lookup in a given index (for callers that look up many names in one index).
std::optional<std::filesystem::path> lookup_in_comfy_index(const ComfyIndex& index,
                                                           const std::vector<std::string>& candidates);

// The lower-cased base name of a companion part -> other names ComfyUI installations commonly hold it
// under, tried in order after the part's own base name.
struct ComfyPartAlternates {
  std::string_view part;
  std::vector<std::string_view> alternates;
};
const std::vector<ComfyPartAlternates>& comfy_part_alternates();

// The names a companion part (`ImagePartDef::file`) is looked up under: its base name as written,
// then the alternates of its ASCII-lower-cased base name.
std::vector<std::string> comfy_part_candidates(std::string_view part_file);

// The ComfyUI path of a companion part (`ImagePartDef::file`): its own base name first, then the
// alternates of its ASCII-lower-cased base name; none when none is indexed.
std::optional<std::filesystem::path> find_part_in_comfy(std::string_view comfy_dir, std::string_view part_file);

}  // namespace quillark
