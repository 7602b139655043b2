// Turning loose files into image and video models: which built-in model and quantisation a file is,
// and putting it into that model's own folder; and finding the chat-model files that really are
// diffusion models the catalog knows.
//
// `place_image_model_file` decides in this order, refusing before anything is written: a catalog file
// name (any model, the given id not consulted), else the model of the given id or of the file name,
// the family check, the two-file refusal, then the quantisation by name tag and exact size ("local:"
// and the file's own name otherwise). The destination is always <models>/image/<id>/<one plain name>,
// checked after joining. The file is linked or copied (the source kept), or moved, under a temporary
// name and renamed without replacing anything (platform/file_place.h), so a placed file is never seen
// half written and a failure leaves nothing behind. A source inside the linked ComfyUI models folder
// (by its path as written or with links resolved) is never moved: it is linked or copied instead.
//
// Both functions block on file I/O (run them in a task), take no lock and keep nothing between calls;
// neither touches the settings. They never throw (beyond std::bad_alloc).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imagegen/models/image_models.h"
#include "settings/settings.h"
#include "util/result.h"

namespace quillark {

inline constexpr std::string_view kUnknownFamily =
    "UNKNOWN_FAMILY|认不出这个文件是哪个画图 / 视频模型，请选一下它属于哪个模型";

// The quantisation tag a file name carries: the last piece of its stem (split at "-" and ".") in
// upper case (full Unicode), when it is "BF16", "FP16", "F16", "F32", "FP8", or begins with "IQ", or
// with "Q" followed by a digit, "F", "P" or "Q"; "UD-" is put before it when the piece before is "ud"
// in any ASCII case. None for anything else.
std::optional<std::string> image_quant_tag(std::string_view file_name);

// The model and quantisation a file was placed as.
struct PlacedImageModel {
  const ImageModelDef* model = nullptr;
  std::string quant;  // a catalog quantisation name, or "local:" and the stored file name
};

struct PlaceRequest {
  std::filesystem::path models_dir;
  std::filesystem::path source;
  std::optional<std::string> id;  // the model the caller says the file belongs to
  bool keep_source = true;        // true: link or copy; false: move
  // The linked ComfyUI models folder, whose files are never moved; none when nothing is linked.
  std::optional<std::filesystem::path> comfy_models;
};

// Places the file; the error is one of the texts of this module ("UNKNOWN_FAMILY|…" without a path).
Result<PlacedImageModel> place_image_model_file(const PlaceRequest& request);

// The chat-model files (models folder outside "image", then the imported paths) whose GGUF header says
// diffusion model and whose name a rule assigns to a built-in model, in listing order. Reads headers
// only; never fails (unreadable files are left out).
std::vector<std::filesystem::path> find_image_models_in_chat_models(const Settings& settings);

}  // namespace quillark
