/*
 * Runs the engine's server executable with one argument and interprets the text it prints.
 * `run_engine` reduces a failed run to an empty string, so the readers behind it need no error
 * path: empty text becomes an unknown check, the tag "local" or false. For a device listing,
 * `read_device_listing` first cleans the text, then takes both the parsed devices and the looser
 * flags from the cleaned form. `list_engine_devices` also publishes the parsed devices
 * process-wide, where the GPU choice picks them up.
 */
#include "engine/engine_probe.h"

#include <array>
#include <charconv>
#include <filesystem>

#include "engine/arch_check.h"
#include "platform/engine_run.h"
#include "platform/process.h"
#include "util/text.h"

namespace quillark {

namespace {

// Standard output then standard error of one engine run; empty when it cannot start or hangs.
std::string run_engine(const std::string& server_path, const std::string& argument, std::chrono::milliseconds limit) {
  SpawnOptions options = engine_run_options(server_path, {argument});
  options.stdout_mode = OutputMode::capture;
  options.stderr_mode = OutputMode::capture;
  options.capture_limit = 1u << 20;
  Result<RunOutput> ran = run(options, limit);
  if (!ran) return {};
  return ran->out + ran->err;
}

}  // namespace

Json engine_check_json(const EngineCheck& check) {
  Json gpus = Json::array();
  for (const EngineGpu& gpu : check.gpus) gpus.push_back(Json{{"id", gpu.id}, {"name", gpu.name}, {"mib", gpu.mib}});
  Json out = Json::object();
  out["bad_arch"] = check.bad_arch;
  out["devices"] = check.devices;
  out["gpu_ok"] = check.gpu_ok;
  out["unknown"] = check.unknown;
  out["gpus"] = std::move(gpus);
  return out;
}

// For "CUDA0: NVIDIA GeForce RTX 4090 (24563 MiB, 23040 MiB free)" the id is "CUDA0", the name
// ends before the parenthesis, and `mib` is 24563, the first word inside it.
std::optional<EngineGpu> parse_device_line(std::string_view line) {
  line = trim(line);
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view id = trim(line.substr(0, colon));
  static constexpr std::array<std::string_view, 8> kPrefixes = {"CUDA", "Vulkan", "ROCm", "HIP",
                                                                "SYCL", "Metal",  "MTL",  "OpenCL"};
  bool known = false;
  for (std::string_view prefix : kPrefixes) known = known || id.starts_with(prefix);
  // The prefix match is case-sensitive and the id must end in a digit. This keeps out headings
  // such as "Available devices:", which also contain a colon.
  if (!known || id.empty() || id.back() < '0' || id.back() > '9') return std::nullopt;
  const std::string_view rest = trim(line.substr(colon + 1));
  const std::size_t paren = rest.find('(');
  const std::string_view name = paren == std::string_view::npos ? rest : trim(rest.substr(0, paren));
  std::string_view inner = paren == std::string_view::npos ? std::string_view() : rest.substr(paren + 1);
  inner = trim_start(inner);
  std::size_t end = 0;
  while (end < inner.size() && !is_white_space(static_cast<unsigned char>(inner[end]))) ++end;
  std::string_view word = inner.substr(0, end);
  // `from_chars` does not accept a leading plus sign, so it is removed first.
  if (word.starts_with('+')) word.remove_prefix(1);
  std::uint64_t mib = 0;
  if (!word.empty()) {
    const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), mib);
    // The whole word must be a number: "24563MiB" would parse only in part and is reset to 0, as
    // is an overflow. The device is still listed, just with unknown memory.
    if (ec != std::errc() || ptr != word.data() + word.size()) mib = 0;
  }
  return EngineGpu{std::string(id), std::string(name), mib};
}

EngineCheck read_device_listing(std::string_view output, std::vector<std::string> bad_arch) {
  EngineCheck check;
  check.bad_arch = std::move(bad_arch);
  // The line views in the loop below point into this string, so it has to outlive them.
  const std::string text = lossy_utf8(output);
  for (std::string_view line : split_lines(text)) {
    line = trim_end(line);
    if (is_blank(line)) continue;
    if (!check.devices.empty()) check.devices += '\n';
    check.devices += line;
  }
  // The looser test behind `gpu_ok`: a backend name followed by "0" or a space counts even when no
  // line parses as a device. The search text is lowered because the words are lower case.
  const std::string lower = ascii_lower(check.devices);
  bool mention = false;
  for (std::string_view word : {"cuda", "vulkan", "metal", "mtl", "rocm", "hip", "sycl", "opencl"}) {
    mention = mention || contains_text(lower, std::string(word) + "0") || contains_text(lower, std::string(word) + " ");
  }
  for (std::string_view line : split_lines(check.devices)) {
    if (std::optional<EngineGpu> gpu = parse_device_line(line)) check.gpus.push_back(std::move(*gpu));
  }
  check.gpu_ok = !check.gpus.empty() || mention;
  // Without the "available devices" heading the output is not taken as a real listing, even if
  // some line parsed. A run that printed nothing thus gives `unknown` true and `gpu_ok` false.
  check.unknown = check.devices.empty() || !contains_text(lower, "available devices");
  return check;
}

EngineCheck list_engine_devices(const EngineInfo& info, const EngineProbeOptions& options) {
  std::filesystem::path folder = std::filesystem::path(info.server_path).parent_path();
  // A bare file name has no parent path; its folder is the current one.
  if (folder.empty()) folder = ".";
  std::vector<std::string> bad_arch = check_engine_architecture(folder);
  EngineCheck check = read_device_listing(run_engine(info.server_path, "--list-devices", options.list_devices_limit),
                                          std::move(bad_arch));
  // A failed run stores an empty list here, replacing the devices of an earlier check. That
  // differs from the unset state before the first check.
  engine_device_list().set(check.gpus);
  return check;
}

std::string version_tag(std::string_view text) {
  auto digits_at = [&](std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    return text.substr(at, end - at);
  };
  // "(build " is seven characters long, so the digits start at `build + 7`: "(build 4567)" gives
  // "b4567". If no digit follows, the "version:" form is tried.
  if (const std::size_t build = text.find("(build "); build != std::string_view::npos) {
    const std::string_view number = digits_at(build + 7);
    if (!number.empty()) return "b" + std::string(number);
  }
  const std::size_t at = text.find("version:");
  if (at == std::string_view::npos) return "local";
  const std::string_view after = trim_start(text.substr(at + 8));
  // `after` is a view into `text`, so the pointer difference is its index there. For "version:
  // 4567" the space is skipped, the index is 9 and the result "b4567".
  const std::string_view number = digits_at(static_cast<std::size_t>(after.data() - text.data()));
  return number.empty() ? "local" : "b" + std::string(number);
}

std::string engine_version_tag(const std::string& server_path, const EngineProbeOptions& options) {
  return version_tag(run_engine(server_path, "--version", options.version_limit));
}

bool probe_engine_cuda(const std::string& server_path, const EngineProbeOptions& options) {
  return contains_text(ascii_lower(lossy_utf8(run_engine(server_path, "--list-devices", options.cuda_probe_limit))),
                       "cuda");
}

}  // namespace quillark
