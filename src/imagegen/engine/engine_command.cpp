/*
 * Turns a model definition and a quantisation into the argument list for an engine start. Files
 * are resolved on the way and their sizes summed, and those sums feed the memory test near the
 * end, so the file steps must come before it. The first missing companion file or unsupported
 * option ends the build with a message for the user.
 */
#include "imagegen/engine/engine_command.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "imagegen/engine/engine_args.h"
#include "imagegen/models/image_paths.h"

namespace quillark {

namespace {

namespace fs = std::filesystem;

// A size that cannot be read counts as 0 bytes: it lowers the memory estimate but does not fail
// the build.
std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// A path as one argument (bytes that are not UTF-8 are kept as they are: Linux paths are bytes).
std::string arg_of(const fs::path& path) { return path.string(); }

}  // namespace

Result<std::vector<std::string>> build_image_engine_args(const ImageEngineArgsInput& input) {
  const ImageModelDef& model = input.model;
  const Settings& settings = input.settings;
  const std::string& help = input.help;
  std::vector<std::string> args = {"--listen-ip", "127.0.0.1", "--listen-port", std::to_string(input.port)};
  if (engine_supports(help, "--model-dir")) {
    args.insert(args.end(), {"--model-dir", arg_of(fs::path(settings.models_dir) / "image")});
  }
  const fs::path main_file = resolve_main_file(settings, model.id, input.quant.file);
  args.insert(args.end(), {"--diffusion-model", arg_of(main_file)});

  std::uint64_t diffusion_bytes = size_or_zero(main_file);
  // An empty name means a single diffusion file. With two, both sizes count towards the memory
  // needed: two files of 8 GiB make 16 GiB before the headroom.
  if (!input.quant.hn_file.empty()) {
    const auto high_noise = resolve_high_noise_file(settings, model.id, input.quant.hn_file);
    if (!high_noise || !exists_following_links(*high_noise)) return Err("模型还没下载完（缺少高噪声专家文件）");
    args.insert(args.end(), {"--high-noise-diffusion-model", arg_of(*high_noise)});
    diffusion_bytes += size_or_zero(*high_noise);
  }

  std::uint64_t text_encoder_bytes = 0;
  std::uint64_t vae_bytes = 0;
  for (const ImagePartDef& part : model.parts) {
    const fs::path path = resolve_part_file(settings, part.file);
    if (!exists_following_links(path)) {
      return Err(fmt::format("缺少配套文件 {}，请重新点一次下载", image_file_base_name(part.file)));
    }
    // The role doubles as the option name, so "vae" becomes "--vae". A role containing "vae" adds
    // to the VAE bytes, every other role to the text encoder bytes.
    args.insert(args.end(), {"--" + part.role, arg_of(path)});
    (part.role.find("vae") != std::string::npos ? vae_bytes : text_encoder_bytes) += size_or_zero(path);
  }

  args.insert(args.end(),
              {"--steps", std::to_string(model.steps), "--cfg-scale", engine_number(model.cfg), "--sampling-method",
               model.sampler, "-W", std::to_string(model.width), "-H", std::to_string(model.height)});
  // Zero or less leaves the option out, so the engine's own default applies.
  if (model.flow_shift > 0) args.insert(args.end(), {"--flow-shift", engine_number(model.flow_shift)});

  for (const std::string& extra : model.extra_args) {
    // Values and short options are passed over until the first "--" element is found.
    if (extra.size() < 2 || !extra.starts_with("--")) continue;
    if (!help.empty() && !engine_supports(help, extra)) {
      return Err(
          fmt::format("画图引擎版本太旧，还不支持 {}。请到「画图」页点「检查更新」更新画图引擎后再试", model.name));
    }
    break;  // only the first option is tested
  }
  args.insert(args.end(), model.extra_args.begin(), model.extra_args.end());

  if (engine_supports(help, "--lora-model-dir")) {
    args.insert(args.end(), {"--lora-model-dir", arg_of(loras_dir(settings))});
  }
  // The fields are filled by position, and the three sizes share one type: swapping them would
  // still compile but change which options are chosen.
  const std::vector<std::string> saving =
      memory_saving_args(help, {input.vram, model.kind == "video", diffusion_bytes, text_encoder_bytes, vae_bytes,
                                model.id.starts_with("minimax-h3")});
  args.insert(args.end(), saving.begin(), saving.end());

  if (model.kind == "video") {
    args.insert(args.end(), {"--video-frames", std::to_string(model.frames), "--fps", std::to_string(model.fps)});
  }
  return args;
}

}  // namespace quillark
