// The built-in image and video models: thirteen records compiled into the program, each with its
// quantisations, the companion files every quantisation needs and its generation defaults.
//
// `IMAGE_MODELS` is read-only and never changes at run time; files the user brings appear as extra
// "local:" quantisations of these models (image_names.h, local_quants.h). `image_model_def` is a pure
// lookup without allocation. Everything here is safe from any thread.
//
// The model-hub accounts that own eight of the repositories are build settings (the CMake cache
// variables QUILLARK_IMAGE_OWNER_*); an unconfigured build carries a placeholder owner that the hub
// refuses as an account name, so nothing is fetched from a guessed account.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillark {

// One quantisation. `file` and `hn_file` are paths inside the model's repository and may hold "/"
// sub-folders; on disk only their base name is used (image_paths.h). A local quantisation has
// `quant` "local:<file name>", `file` the file name, no `hn_file` and `hn_bytes` 0.
struct ImageQuantDef {
  std::string quant;
  std::string file;
  std::string hn_file;         // high-noise expert of a two-file model; empty otherwise
  std::uint64_t bytes = 0;     // size of the main file
  std::uint64_t hn_bytes = 0;  // size of the high-noise file; 0 when there is none

  bool operator==(const ImageQuantDef&) const = default;
};

// One companion file; stored on disk under its base name in models/image/common.
struct ImagePartDef {
  std::string role;        // "llm", "llm_vision", "vae", "clip_l", "t5xxl", "embeddings-connectors", "audio-vae"
  std::string repo;        // owner/name
  std::string file;        // path inside `repo`
  std::uint64_t size = 0;  // 0: the table gives no size (presence checks skip the size rule)
};

struct ImageModelDef {
  std::string id;  // lower case; names the folder models/image/<id>
  std::string name;
  std::string org;
  std::string desc;
  std::string released;
  std::string repo;                   // owner/name of the main weights files of every quantisation
  std::vector<ImageQuantDef> quants;  // smallest first
  std::vector<ImagePartDef> parts;
  std::string sampler;
  std::string kind;  // "image" or "video"
  std::vector<std::string> extra_args;
  std::uint32_t steps = 0;
  float cfg = 0;
  float flow_shift = 0;  // 0: the option is not passed
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frames = 1;
  std::uint32_t fps = 0;
  std::uint32_t refs = 0;
  bool i2v = false;
  bool edit = false;
  bool edit_only = false;
  bool hd = false;
  bool audio = false;
  bool end_frame = false;
  bool exact_sizes = false;  // false: the byte counts are estimates, the download reads the real sizes
};

// The thirteen records in catalog order.
extern const std::vector<ImageModelDef> IMAGE_MODELS;

// The record whose whole `id` equals `id` byte for byte (no case folding, trimming or prefix match),
// or nullptr. Points into `IMAGE_MODELS`.
const ImageModelDef* image_model_def(std::string_view id);

// The built-in model a file name (not a path) belongs to by the naming rules (image_names.h), or
// nullptr.
const ImageModelDef* image_model_by_file_name(std::string_view file_name);

}  // namespace quillark
