/*
 * Works out the image engine's port, its help text and the options that depend on them. The engine
 * is run with "--help", and a plain substring search in what it prints decides which memory-saving
 * options are passed. The help text therefore has to be fetched before options are chosen, and an
 * empty one turns all of them off.
 */
#include "imagegen/engine/engine_args.h"

#include <charconv>
#include <system_error>

#include "platform/engine_run.h"
#include "platform/loopback_port.h"
#include "util/text.h"

namespace quillark {

namespace {

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
constexpr std::uint64_t kVideoHeadroom = kGiB * 11 / 2;  // 5.5 GiB
constexpr std::uint64_t kImageHeadroom = kGiB * 5 / 2;   // 2.5 GiB

std::string run_help(const std::string& server_path, std::chrono::milliseconds timeout) {
  SpawnOptions spawn = engine_run_options(server_path, {"--help"});
  spawn.stdout_mode = OutputMode::capture;
  spawn.stderr_mode = OutputMode::capture;
  spawn.capture_limit = 4u << 20;
  Result<RunOutput> ran = run(spawn, timeout);
  if (!ran) return {};  // not runnable, or stopped at the time limit
  return lossy_utf8(ran->out) + lossy_utf8(ran->err);
}

}  // namespace

PortClaim pick_image_engine_port(std::uint16_t first, unsigned count) {
  std::optional<PortClaim> claim = claim_free_loopback_port(first, count);
  return claim ? std::move(*claim) : PortClaim(first);
}

std::string image_engine_help_text(Guarded<std::optional<ImageEngineHelpEntry>>& cache, const std::string& server_path,
                                   std::chrono::milliseconds timeout) {
  // Taken before the engine runs: if the binary is replaced during the run, the text is stored
  // under the old stamp, which the next lookup no longer matches.
  const ExecutableStamp stamp = executable_stamp(server_path);
  if (auto hit = cache.with([&](const std::optional<ImageEngineHelpEntry>& entry) -> std::optional<std::string> {
        if (entry && entry->stamp == stamp) return entry->text;
        return std::nullopt;
      })) {
    return *hit;
  }
  std::string text = run_help(server_path, timeout);
  cache.set(ImageEngineHelpEntry{stamp, text});
  return text;
}

bool engine_supports(std::string_view help, std::string_view option) {
  return help.find(option) != std::string_view::npos;
}

std::string engine_number(float value) {
  // 64 characters hold any finite float in fixed notation; the largest has 39 digits before the
  // point.
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) return "0";
  return std::string(buffer, end);
}

std::vector<std::string> memory_saving_args(std::string_view help, const MemorySavingInput& input) {
  std::vector<std::string> out;
  if (engine_supports(help, "--diffusion-fa")) out.emplace_back("--diffusion-fa");
  if (input.is_video && engine_supports(help, "--vae-tiling")) out.emplace_back("--vae-tiling");
  // An unknown size must leave here, since 0 would count as too small in the tests below.
  if (input.vram == 0) return out;
  // With 12 GiB of memory, a 7 GiB image model needs 9.5 GiB. A 4 GiB encoder and a 0.5 GiB VAE
  // make 14, so the encoder moves to the processor; the remaining 10 GiB fit and nothing is
  // offloaded.
  const std::uint64_t need = input.diffusion_bytes + (input.is_video ? kVideoHeadroom : kImageHeadroom);
  std::uint64_t text_encoder = input.text_encoder_bytes;
  if (text_encoder > 0 && (input.is_minimax || input.vram < need + text_encoder + input.vae_bytes)) {
    bool moved = false;
    if (engine_supports(help, "--backend") && engine_supports(help, "te=")) {
      out.insert(out.end(), {"--backend", "te=cpu"});
      moved = true;
    } else if (engine_supports(help, "--clip-on-cpu")) {
      out.emplace_back("--clip-on-cpu");
      moved = true;
    }
    // An encoder that could not be moved still counts in the offload test.
    if (moved) text_encoder = 0;
  }
  if (input.vram < need + input.vae_bytes + text_encoder && engine_supports(help, "--offload-to-cpu")) {
    out.emplace_back("--offload-to-cpu");
  }
  return out;
}

std::string logged_option_names(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (arg.size() < 2 || !arg.starts_with("--")) continue;
    if (arg.starts_with("--listen") || arg.ends_with("-model") || arg.ends_with("-dir")) continue;
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

}  // namespace quillark
