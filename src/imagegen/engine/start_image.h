// `start_image` below the commands adaptor: from a model id and a quantisation to a ready engine.
//
// `start_image_engine` looks up the installed engine, the model and the quantisation, then runs the
// launch (engine_process.h) with the file checks and the argument list of this model between its
// stop and its spawn. `launch_image_model` is the same for a definition the caller holds (the tests'
// tiny model). The chat model server is stopped by the adaptor before either runs.
//
// Blocking (file checks, the help text, the spawn, the readiness wait): run on the task pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "hardware/hardware_info.h"
#include "imagegen/engine/engine_process.h"
#include "imagegen/engine/image_engine_record.h"
#include "imagegen/models/image_models.h"
#include "settings/settings.h"
#include "util/result.h"

namespace quillark {

struct ImageStartOptions {
  ImageEngineTimings timings;
  std::chrono::milliseconds help_limit{10'000};  // the engine's "--help"
  std::function<PortClaim()> pick_port;          // each start's port; empty: `pick_image_engine_port`
};

// The GPU memory the launch plans with: the primary GPU's, 0 for an Apple GPU, no primary GPU or a
// failed hardware report.
std::uint64_t image_engine_vram(const Result<HardwareInfo>& hardware);

// Errors: "还没有安装画图引擎", "找不到这个画图模型", "找不到这个量化版本", then those of
// `launch_image_model`.
Result<ImageEngineStatus> start_image_engine(ImageEngineSlots& slots, const std::optional<ImgEngine>& engine,
                                             std::string_view id, std::string_view quant, const Settings& settings,
                                             std::uint64_t vram, ImageProgressSink progress,
                                             const ImageStartOptions& options = {});

// The launch for `model` in `quant` on `engine`. Beyond the launch's own texts: "模型还没下载完",
// "模型文件损坏：{}" and those of `build_image_engine_args`.
Result<ImageEngineStatus> launch_image_model(ImageEngineSlots& slots, const ImgEngine& engine,
                                             const ImageModelDef& model, const ImageQuantDef& quant,
                                             const Settings& settings, std::uint64_t vram, ImageProgressSink progress,
                                             const ImageStartOptions& options = {});

}  // namespace quillark
