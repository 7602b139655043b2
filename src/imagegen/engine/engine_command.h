// The image engine's argument list for one model and quantisation, from the model's built-in
// definition (never from the user's request: a job's values reach the engine with the job).
//
// Options beyond the core ones are passed only when the engine's help text lists them: "--model-dir"
// (the current engine has none and refuses unknown options), "--lora-model-dir" and the memory-saving
// options; the model's first extra "--" option must be listed too, or the launch ends with a message
// asking for an engine update. An empty help text (the engine could not be asked) adds none of the
// optional options and skips the extra-option test.
//
// Reads file metadata (existence and sizes); pure otherwise. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imagegen/models/image_models.h"
#include "settings/settings.h"
#include "util/result.h"

namespace quillark {

struct ImageEngineArgsInput {
  const ImageModelDef& model;
  const ImageQuantDef& quant;
  const Settings& settings;  // `models_dir` and the linked ComfyUI folder
  std::string help;          // the engine's help text
  std::uint64_t vram = 0;    // bytes of the GPU's memory; 0: not known
  std::uint16_t port = 0;
};

// The arguments after the program, or "模型还没下载完（缺少高噪声专家文件）", "缺少配套文件 {}，请重新点一次
// 下载" or "画图引擎版本太旧，还不支持 {}。…".
Result<std::vector<std::string>> build_image_engine_args(const ImageEngineArgsInput& input);

}  // namespace quillark
