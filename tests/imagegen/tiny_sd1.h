// The real sd-server and the tiny SD 1.x model the real-engine tests run it on.
//
// `real_sd_server` is the engine scripts/test-engine built (QUILLARK_SD_SERVER), or empty when there
// is none: the tests then skip with `kNoSdServer`, and fail under CI=true. `tiny_sd1_model` describes
// the model the way the catalog would: the UNet as the main file, the whole model as a part the engine
// takes through "--model"; `write_tiny_sd1_files` writes both where the launch looks for them.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "imagegen/models/image_models.h"
#include "imagegen/models/image_paths.h"
#include "settings/settings.h"
#include "support/sd_model_writer.h"

namespace quillark {

inline constexpr const char* kNoSdServer =
    "no sd-server (QUILLARK_SD_SERVER is unset or names nothing: run scripts/test-engine with "
    "../shared/peers/stable-diffusion.cpp-97d2990.tar.xz present)";

inline std::string real_sd_server() {
  const char* path = std::getenv("QUILLARK_SD_SERVER");
  if (path == nullptr || *path == '\0' || !std::filesystem::exists(path)) return {};
  return path;
}

inline bool running_under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

inline ImageModelDef tiny_sd1_model() {
  ImageModelDef model;
  model.id = "tiny-sd1";
  model.name = "Tiny SD1";
  model.kind = "image";
  model.sampler = "euler";
  model.steps = 1;
  model.cfg = 1.0f;
  model.width = 64;
  model.height = 64;
  model.quants = {ImageQuantDef{"F16", "tiny-sd1-unet.gguf"}};
  model.parts = {ImagePartDef{"model", "test/tiny-sd1", "tiny-sd1.gguf"}};
  return model;
}

// Writes the model's main file and its whole-model part below `settings.models_dir`.
inline void write_tiny_sd1_files(const Settings& settings, const ImageModelDef& model,
                                 const testing::TinySd1& shape = {}) {
  const std::filesystem::path main_file = model_file_path(settings.models_dir, model.id, model.quants[0].file);
  const std::filesystem::path whole = common_part_path(settings.models_dir, model.parts[0].file);
  std::filesystem::create_directories(main_file.parent_path());
  std::filesystem::create_directories(whole.parent_path());
  testing::write_tiny_sd1_unet(main_file, shape);
  testing::write_tiny_sd1(whole, shape);
}

}  // namespace quillark
