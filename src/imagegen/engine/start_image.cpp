/*
 * Turns a model id and a quantisation into an engine launch. The lookups come first and fail
 * before the launcher is involved; the file checks, the port, the help text and the arguments are
 * packed into a callback that `launch_image_engine` receives. Inside the callback the files come
 * before the port, so a bad file is reported without claiming one.
 */
#include "imagegen/engine/start_image.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "gguf/gguf.h"
#include "imagegen/engine/engine_args.h"
#include "imagegen/engine/engine_command.h"
#include "imagegen/models/image_paths.h"
#include "imagegen/models/local_quants.h"

namespace quillark {

namespace {

namespace fs = std::filesystem;

// The main file, the high-noise file and the parts' files, for the content check.
std::vector<fs::path> model_files(const Settings& settings, const ImageModelDef& model, const ImageQuantDef& quant,
                                  const fs::path& main_file) {
  // The order is main file, high-noise file if the resolver yields one, then the parts as the
  // model lists them. Existence is left to the caller.
  std::vector<fs::path> files = {main_file};
  if (auto high_noise = resolve_high_noise_file(settings, model.id, quant.hn_file)) files.push_back(*high_noise);
  for (const ImagePartDef& part : model.parts) files.push_back(resolve_part_file(settings, part.file));
  return files;
}

}  // namespace

std::uint64_t image_engine_vram(const Result<HardwareInfo>& hardware) {
  // `primary_gpu` is an index into `gpus`, so it is range checked before use: with two GPUs an
  // index of 2 gives 0 instead of reading past the end.
  if (!hardware || !hardware->primary_gpu || *hardware->primary_gpu >= hardware->gpus.size()) return 0;
  const GpuInfo& gpu = hardware->gpus[*hardware->primary_gpu];
  return gpu.vendor == "apple" ? 0 : gpu.vram_bytes;
}

Result<ImageEngineStatus> start_image_engine(ImageEngineSlots& slots, const std::optional<ImgEngine>& engine,
                                             std::string_view id, std::string_view quant, const Settings& settings,
                                             std::uint64_t vram, ImageProgressSink progress,
                                             const ImageStartOptions& options) {
  // The order of the checks decides which text is shown: with no engine and an unknown model id,
  // the missing engine is reported.
  if (!engine) return Err("还没有安装画图引擎");
  const ImageModelDef* model = image_model_def(id);
  if (model == nullptr) return Err("找不到这个画图模型");
  const std::optional<ImageQuantDef> found = find_image_quant(settings, *model, quant);
  if (!found) return Err("找不到这个量化版本");
  return launch_image_model(slots, *engine, *model, *found, settings, vram, std::move(progress), options);
}

Result<ImageEngineStatus> launch_image_model(ImageEngineSlots& slots, const ImgEngine& engine,
                                             const ImageModelDef& model, const ImageQuantDef& quant,
                                             const Settings& settings, std::uint64_t vram, ImageProgressSink progress,
                                             const ImageStartOptions& options) {
  const ImageEngineLaunch launch{engine.server_path, engine.tag, engine.variant, model.id, quant.quant};
  // Captures by reference, including locals and parameters of this call, so the callback must not
  // be kept beyond it.
  auto prepare = [&]() -> Result<ImageEngineCommand> {
    const fs::path main_file = resolve_main_file(settings, model.id, quant.file);
    if (!exists_following_links(main_file)) return Err("模型还没下载完");
    for (const fs::path& file : model_files(settings, model, quant, main_file)) {
      // Only the main file has to exist at this point. A high-noise or part file that is absent is
      // passed over, because there is no content to check.
      if (!exists_following_links(file)) continue;
      if (auto problem = explain_non_gguf(file)) return Err(fmt::format("模型文件损坏：{}", *problem));
    }
    // The claim and the port number in the arguments must belong together, so the claim is moved
    // into the returned command along with them. If building the arguments fails, the claim ends
    // with this scope.
    PortClaim claim = options.pick_port ? options.pick_port() : pick_image_engine_port();
    std::string help = image_engine_help_text(slots.image_engine_help_cache, engine.server_path, options.help_limit);
    auto args = build_image_engine_args({model, quant, settings, std::move(help), vram, claim.port()});
    if (!args) return Err(args.error());
    return ImageEngineCommand{std::move(claim), std::move(*args)};
  };
  return launch_image_engine(slots, launch, prepare, std::move(progress), options.timings);
}

}  // namespace quillark
