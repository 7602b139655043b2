// Model files the user brought, offered as "local:<file name>" quantisations beside the catalog ones,
// and the lookup of a quantisation by name.
//
// A local quantisation exists exactly as long as its file: every scan lists the model's own folder
// again and asks the ComfyUI index (comfy_index.h, reused for up to 60 seconds). A file in the own
// folder counts unless its name names another model family; a ComfyUI file counts only when its name
// classifies as this very model. Nothing here reports an error or writes; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imagegen/models/image_models.h"
#include "settings/settings.h"

namespace quillark {

// The ComfyUI folders that hold main model files, inside the ComfyUI models folder.
inline constexpr std::array<std::string_view, 3> COMFY_MAIN_FOLDERS = {"diffusion_models", "unet", "checkpoints"};

// Tells whether an index path (comfy_index.h) lies inside one of `COMFY_MAIN_FOLDERS` of the ComfyUI
// models folder it was built from. Index paths are that folder's path with names appended, so a
// comparison of texts is exact and builds no path per entry.
class ComfyMainFolders {
 public:
  explicit ComfyMainFolders(const std::filesystem::path& models_folder);
  bool holds(std::string_view index_path) const;

 private:
  std::vector<std::string> prefixes_;  // each folder's text with a trailing "/"
};

struct ComfyModelFile {
  std::string name;  // file name, lossy UTF-8
  std::filesystem::path path;
  std::uint64_t size = 0;  // 0 when the file cannot be queried
};

// The quantisation `name` of `def`: the catalog record whose quant equals it ignoring ASCII case (a
// copy, carrying the catalog's spelling), answered from the table without touching the disk; else,
// for a name starting with "local:" (exact case), the local quantisation whose file equals the rest
// exactly; else none.
std::optional<ImageQuantDef> find_image_quant(const Settings& settings, const ImageModelDef& def,
                                              std::string_view name);

// The local quantisations of `def` from its own folder (plain files only, links not followed, ".gguf"
// or ".safetensors", no catalog file, no other family) and from ComfyUI (`scan_comfy_main_models`,
// no catalog file, no name already taken by the own folder ignoring ASCII case), sorted by quant
// (bytes); equal quants keep their order.
std::vector<ImageQuantDef> scan_local_image_models(const Settings& settings, const ImageModelDef& def);

// The index entries inside one of `COMFY_MAIN_FOLDERS` whose file names classify as model `id`, sorted
// by name, then path, then size; empty when nothing is linked.
std::vector<ComfyModelFile> scan_comfy_main_models(std::string_view comfy_dir, std::string_view id);

}  // namespace quillark
