/*
 * Finds model files of a linked ComfyUI installation by file name. A lookup works out the models
 * folder, takes the index from the process's slot, which rescans when it has none, an old one or
 * one for another folder, and tries the candidate names in order. File names are lower-cased both
 * when stored and when looked up, so letter case never decides a match.
 */
#include "imagegen/models/comfy_index.h"

#include <system_error>
#include <utility>

#include "imagegen/models/image_paths.h"
#include "util/text.h"
#include "util/unicode_case.h"

namespace quillark {
namespace fs = std::filesystem;

namespace {

// Depth of the deepest sub-folder that is still listed: a top folder and three levels below it.
constexpr int kDeepestLevel = 3;

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);  // links followed
}

// Compares with lower-case endings only, so the caller has to lower-case the name first.
bool has_model_extension(std::string_view lower_name) {
  for (std::string_view ext : {".gguf", ".safetensors", ".ckpt", ".pt"}) {
    if (lower_name.ends_with(ext)) return true;
  }
  return false;
}

}  // namespace

std::optional<fs::path> comfy_models_dir(std::string_view comfy_dir) {
  const std::string_view trimmed = trim(comfy_dir);
  if (trimmed.empty()) return std::nullopt;
  const fs::path dir(trimmed);
  // Tried first so that the setting may name either the installation or its models folder: the
  // latter normally holds no "models" of its own and is then taken as it is.
  if (is_folder(dir / "models")) return dir / "models";
  if (is_folder(dir)) return dir;
  return std::nullopt;
}

void scan_model_files(const fs::path& folder, int depth, ComfyIndex& index) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    // The listing's own type answers for everything but links (followed) and unknown types, so a
    // plain file costs no stat call.
    std::error_code query_error;
    if (it->is_directory(query_error) && !query_error) {
      // The top folder has depth 0, so "loras/a/b/c/x.pt" is indexed and "loras/a/b/c/d/x.pt" is
      // not. The limit also ends the descent where links form a loop.
      if (depth != kDeepestLevel) scan_model_files(path, depth + 1, index);
      continue;
    }
    std::string name = unicode_lower(image_file_base_name(path.native()));
    // An existing key is left alone. The value keeps the path's original spelling; only the key is
    // lower-cased.
    if (has_model_extension(name)) index.try_emplace(std::move(name), path.native());
  }
}

ComfyIndex build_comfy_index(const fs::path& models_folder) {
  ComfyIndex index;
  // The order of the folders settles duplicates: a name present in both "vae" and "loras" resolves
  // to the one in "vae", which is scanned earlier.
  for (std::string_view name : COMFY_INDEX_FOLDERS) scan_model_files(models_folder / name, 0, index);
  return index;
}

ComfyIndexSlot::ComfyIndexSlot(Clock now, std::chrono::steady_clock::duration max_age)
    : now_(std::move(now)), max_age_(max_age) {}

SharedComfyIndex ComfyIndexSlot::index(std::string_view comfy_dir) {
  const std::optional<fs::path> folder = comfy_models_dir(comfy_dir);
  if (!folder) return nullptr;
  std::unique_lock lock(mutex_);
  if (content_ && content_->folder == *folder) {
    const auto now = now_();
    const auto age = now < content_->built ? std::chrono::steady_clock::duration::zero() : now - content_->built;
    // The limit itself is too old: with 60 seconds allowed, an index built at 100 is served at 159
    // and rebuilt at 160.
    if (age < max_age_) return content_->index;
  }
  // The old index is released outside the lock: a holder may still use it, and freeing a large one
  // need not keep other callers waiting.
  std::optional<Content> old = std::move(content_);
  content_ = Content{*folder, {}, std::make_shared<const ComfyIndex>(build_comfy_index(*folder))};
  // Stamped after the scan, so the time a slow scan takes does not count towards the age.
  content_->built = now_();
  // Copied while the lock is held, because another caller may replace the content as soon as it is
  // released.
  SharedComfyIndex fresh = content_->index;
  lock.unlock();
  return fresh;
}

void ComfyIndexSlot::reset() {
  // Declared before the lock and so destroyed after it: the old index is released once the mutex
  // is free.
  std::optional<Content> old;
  std::lock_guard lock(mutex_);
  old = std::move(content_);
  // Moving from an optional leaves it engaged, so it has to be emptied explicitly or the next
  // lookup would still find content.
  content_.reset();
}

ComfyIndexSlot& comfy_index_slot() {
  static ComfyIndexSlot slot;
  return slot;
}

SharedComfyIndex comfy_index(std::string_view comfy_dir) { return comfy_index_slot().index(comfy_dir); }

void reset_comfy_index() { comfy_index_slot().reset(); }

std::optional<fs::path> lookup_in_comfy_index(const ComfyIndex& index, const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    // The order of the candidates decides, so an alternate is returned only when the names before
    // it are not indexed.
    if (auto hit = index.find(unicode_lower(candidate)); hit != index.end()) return fs::path(hit->second);
  }
  return std::nullopt;
}

std::optional<fs::path> comfy_index_lookup(std::string_view comfy_dir, const std::vector<std::string>& candidates) {
  // Holding the pointer keeps the index alive during the search even if another thread resets the
  // slot.
  const SharedComfyIndex index = comfy_index(comfy_dir);
  if (!index) return std::nullopt;
  return lookup_in_comfy_index(*index, candidates);
}

const std::vector<ComfyPartAlternates>& comfy_part_alternates() {
  // The part names must be lower case, as they are compared with a lower-cased key. The alternates
  // may be in mixed case, since the lookup lower-cases them.
  static const std::vector<ComfyPartAlternates> table = {
      {"qwen3-4b-q4_k_m.gguf", {"qwen_3_4b.safetensors"}},
      {"qwen3-4b-instruct-2507-q4_k_m.gguf", {"qwen_3_4b.safetensors"}},
      {"t5xxl_fp16.safetensors", {"t5xxl_fp8_e4m3fn.safetensors"}},
      {"umt5-xxl-encoder-q8_0.gguf",
       {"umt5_xxl_fp16.safetensors", "umt5-xxl-encoder-Q6_K.gguf", "umt5-xxl-encoder-Q5_K_M.gguf"}},
      {"qwen_image-vae.safetensors", {"qwen_image_vae.safetensors"}},
  };
  return table;
}

std::vector<std::string> comfy_part_candidates(std::string_view part_file) {
  const std::size_t slash = part_file.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? part_file : part_file.substr(slash + 1);
  std::vector<std::string> candidates{std::string(base)};
  // For "vae/Qwen_Image-VAE.safetensors" the first candidate keeps its case without the folder,
  // and the lower-cased key finds the row that adds "qwen_image_vae.safetensors".
  const std::string key = ascii_lower(base);
  for (const auto& row : comfy_part_alternates()) {
    if (row.part == key) {
      for (std::string_view alternate : row.alternates) candidates.emplace_back(alternate);
      break;
    }
  }
  return candidates;
}

std::optional<fs::path> find_part_in_comfy(std::string_view comfy_dir, std::string_view part_file) {
  return comfy_index_lookup(comfy_dir, comfy_part_candidates(part_file));
}

}  // namespace quillark
