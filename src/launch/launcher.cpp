#include "launch/launcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "catalog/local_models.h"
#include "commands/dispatch.h"
#include "engine/devices.h"
#include "gguf/gguf.h"
#include "hardware/cache.h"
#include "hardware/fit.h"
#include "hardware/probe.h"
#include "hardware/speed.h"
#include "platform/random.h"
#include "server/custom_args.h"
#include "server/launch_args.h"
#include "server/server_status.h"
#include "util/atomic_file.h"
#include "util/file_read.h"
#include "util/text.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoEngineText = "还没有安装推理引擎，请先在「运行」页点「安装引擎」";
constexpr std::string_view kImageModelText =
    "这是画图 / 视频模型，不能在「运行」页用对话引擎启动。请在「运行」页点「移到视频 / 画图模型」，然后到「视频」或「画图」页使用。";
constexpr std::string_view kApiKeyFileName = "server-api-key";

void send_note(CommandHost& host, const std::string& note) {
  try {
    host.emit("server-note", Json(note));
  } catch (...) {
  }
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

bool primary_is_nvidia(const HardwareInfo& hw) {
  return hw.primary_gpu && *hw.primary_gpu < hw.gpus.size() && hw.gpus[*hw.primary_gpu].vendor == "nvidia";
}

std::uint64_t file_size_or_zero(const std::optional<std::string>& path) {
  if (!path) return 0;
  std::error_code ec;
  const auto size = fs::file_size(*path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Adds `path` to the list setting `field` and saves, unless it is there already.
void remember_path(SettingsStore& settings, std::vector<std::string> Settings::*field, const std::string& path,
                   const DataDirs& dirs) {
  (void)update_settings(settings, dirs, [&](Settings& s) {
    if (contains(s.*field, path)) return false;
    (s.*field).push_back(path);
    return true;
  });
}

bool lower_contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  const std::string lower = ascii_lower(text);
  for (std::string_view w : words) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

MemorySample sample_memory(const CommandRunner& run, const fs::path& root) {
  MemorySample sample;
  if (auto totals = read_memory_totals(root)) {
    sample.ram_total = totals->total_bytes;
    sample.ram_available = totals->available_bytes;
  }
  const std::vector<SmiGpu> rows = query_nvidia_gpus(run);
  if (!rows.empty()) sample.vram_used = rows.front().used_bytes;
  return sample;
}

bool vram_is_full(const HardwareInfo& hw, std::optional<std::uint64_t> used) {
  if (!primary_is_nvidia(hw) || !used) return false;
  const std::uint64_t total = hw.gpus[*hw.primary_gpu].vram_bytes;
  return total != 0 && *used + 209'715'200 >= total;
}

Json start_reply_json(const StartReply& r) {
  auto or_null = [](const std::optional<std::uint32_t>& v) { return v ? Json(*v) : Json(nullptr); };
  Json out = Json::object();
  out["port"] = r.port;
  out["command"] = r.command;
  out["vision"] = r.vision;
  out["vision_off"] = r.vision_off;
  out["model_repo"] = r.model_repo ? Json(*r.model_repo) : Json(nullptr);
  out["gpu_layers"] = or_null(r.facts.gpu_layers);
  out["total_layers"] = or_null(r.facts.total_layers);
  out["ctx"] = or_null(r.facts.ctx);
  out["vram_full"] = r.vram_full;
  out["auto_fit"] = r.auto_fit;
  out["safe_level"] = r.safe_level;
  out["spec"] = r.spec;
  out["api_key"] = r.api_key;
  return out;
}

Result<ApiKeyFile> server_api_key(const DataDirs& dirs) {
  const fs::path file = data_dir(dirs) / kApiKeyFileName;
  if (std::optional<std::string> stored = read_whole_file(file)) {
    const std::string key(trim(*stored));
    if (key.size() >= 32) return ApiKeyFile{key, file.string()};
  }
  Result<std::string> bytes = system_random_bytes(24);
  if (!bytes) return Err(bytes.error());
  std::string key;
  for (unsigned char b : *bytes) key += fmt::format("{:02x}", b);
  if (Result<void> written = write_file_atomic(file, key + "\n", 0600); !written) return Err(written.error());
  return ApiKeyFile{key, file.string()};
}

Result<StartReply> launch_model_server(const LaunchSlots& slots, const std::string& path,
                                       std::optional<std::uint32_t> ctx, std::optional<std::uint8_t> safe,
                                       const LaunchOptions& options) {
  ServerSlot& slot = *slots.server;
  const std::uint64_t launch = ++slot.launches;
  const CommandRunner run = options.run ? options.run : hidden_command_runner();

  // Preparation.
  const std::optional<EngineInfo> engine = read_engine_info(options.engine);
  if (!engine) return Err(std::string(kNoEngineText));
  if (options.stop_image_engine) options.stop_image_engine();
  const bool held = slot.with([](const std::optional<ModelServerProcess>& p) { return p.has_value(); });
  if (held) {
    stop_model_server(slot, options.process);
    std::this_thread::sleep_for(options.settle);
  }
  if (slot.launches.load() != launch) return Err(std::string(kLaunchCancelledText));

  Result<HardwareInfo> hw_report = slots.hardware();
  if (!hw_report) return Err(hw_report.error());
  HardwareInfo hw = std::move(*hw_report);
  if (primary_is_nvidia(hw)) {
    if (std::optional<std::uint64_t> used = sample_memory(run).vram_used) {
      hw.gpus[*hw.primary_gpu].vram_used_bytes = used;
      vram_baseline().set(used);
    }
  }
  const Settings settings = settings_snapshot(slots.settings);
  pick_gpu_devices(hw, settings.gpu_devices);

  const std::vector<CatalogModel> catalog = options.catalog ? options.catalog() : catalog_cache().models();
  Result<LocalModel> model = inspect_local_model(hw, path, contains(settings.imported, path), catalog);
  if (!model) return Err(model.error());
  if (auto factor = speed_factor(model->path)) model->plan.est_tps = std::min(model->plan.est_tps * *factor, 400.0);
  if (model->info.is_diffusion) return Err(std::string(kImageModelText));
  // A file without weights would reach the engine only to be explained as a damaged download.
  if (Result<GgufHeader> header = read_gguf_header(model->path); header) {
    if (std::optional<std::string> weightless = weightless_model_text(*header)) return Err(*weightless);
  }

  const FitInput fit_input = local_fit_input(model->info, catalog_model_for_file(catalog, path));
  const FitPlan plan = plan_model_fit(hw, fit_input, ctx.value_or(model->best_ctx));

  // Compatibility level: only ever raised here.
  std::uint8_t level = 0;
  (void)update_settings(slots.settings, options.dirs, [&](Settings& s) {
    const auto stored = s.safe_levels.find(path);
    const LevelChoice choice =
        choose_safe_level(safe, stored != s.safe_levels.end() ? std::optional(stored->second) : std::nullopt);
    level = choice.level;
    if (choice.save) s.safe_levels[path] = choice.level;
    return choice.save;
  });
  const std::vector<std::string> launcher_args =
      apply_perf_settings(apply_safe_level_args(plan.args, level), settings.perf_fa, settings.perf_kv);

  const auto custom = settings.custom_args.find(path);
  const SplitArgs split = split_custom_args(custom != settings.custom_args.end() ? custom->second : std::string());
  if (!split.kept.empty()) {
    std::string note = "[启动器] 使用自定义启动参数：" + joined(split.kept);
    if (!split.removed.empty()) note += "（已忽略 " + joined(split.removed) + "，这些由软件管理）";
    send_note(slots.host, note);
  }
  const bool managed = has_managed_args(split.kept);

  std::optional<std::string> projector = level < 4 ? model->mmproj : std::nullopt;
  std::string vision_off = !model->mmproj ? "none" : !projector ? "safe" : "";

  const HelpProbeOptions help{options.process.help_timeout};
  bool auto_fit = false;
  if (hw.primary_gpu && !managed && !contains(settings.no_fit, path))
    auto_fit = probe_fit_support(engine->server_path, help);
  bool spec_wanted =
      settings.perf_spec != "off" && level == 0 && !contains(settings.no_spec, path) && !has_spec_args(split.kept);
  bool remember_no_spec = false;
  const std::string variant = ascii_lower(engine->variant);
  const bool gpu_build = hw.primary_gpu && (variant.starts_with("cuda") || variant.find("vulkan") != std::string::npos);
  const bool has_nextn = model->info.nextn_layers != 0;

  std::string api_key;
  std::string api_key_file;
  if (settings.lan_access) {
    Result<ApiKeyFile> key = server_api_key(options.dirs);
    if (!key) return Err(key.error());
    api_key = key->key;
    api_key_file = key->path;
  }

  for (;;) {
    const SpecArgs spec = probe_speculative_args(engine->server_path, spec_wanted, has_nextn, gpu_build, help);
    const std::uint16_t port = choose_server_port(settings.port);
    const std::uint64_t projector_bytes = file_size_or_zero(projector);
    AttemptInputs inputs;
    inputs.launcher_args = launcher_args;
    inputs.ctx_requested = ctx.has_value();
    inputs.auto_fit = auto_fit;
    inputs.has_projector = projector.has_value();
    inputs.projector_bytes = projector_bytes;
    inputs.context_length = model->info.context_length;
    inputs.gpu_devices = settings.gpu_devices;
    inputs.spec = spec;
    const AttemptArgs attempt = build_attempt_args(inputs);
    if (attempt.note) send_note(slots.host, *attempt.note);

    SpawnRequest request;
    request.server_path = engine->server_path;
    request.model_path = path;
    request.model_name = model->name;
    request.projector = projector;
    request.launcher_args = attempt.args;
    request.custom_args = split.kept;
    request.port = port;
    request.lan_access = settings.lan_access;
    request.total_bytes = model->info.total_bytes + projector_bytes;
    request.level = level;
    request.api_key = api_key;
    request.api_key_file = api_key_file;
    request.launch = launch;
    Result<SpawnedServer> spawned = spawn_model_server(slots.host, slot, slots.server_log, request, options.process);
    if (!spawned) return Err(spawned.error());
    emit_server_status(slots.host, server_status_snapshot(slot));
    Result<void> ready =
        wait_server_ready(slot, *slots.server_log, spawned->generation, port, auto_fit, launch, options.readiness);
    emit_server_status(slots.host, server_status_snapshot(slot));

    if (ready) {
      std::thread([host = &slots.host, server = slots.server, ring = slots.server_log, generation = spawned->generation,
                   watch = options.watch] {
        watch_server_exit(*host, server, ring, generation, watch);
      }).detach();
      if (remember_no_spec) remember_path(slots.settings, &Settings::no_spec, path, options.dirs);
      StartReply reply;
      reply.port = port;
      reply.command = spawned->command;
      reply.vision = projector.has_value();
      reply.vision_off = vision_off;
      reply.model_repo = model_repo_from_folder(path);
      reply.facts = read_launch_facts(*slots.server_log);
      reply.vram_full = primary_is_nvidia(hw) && vram_is_full(hw, sample_memory(run).vram_used);
      reply.auto_fit = auto_fit;
      reply.safe_level = level;
      reply.spec = spec.kind;
      reply.api_key = api_key;
      return reply;
    }

    const std::string& error = ready.error();
    if (error == kLaunchCancelledText) return Err(error);
    if (error == kFitStall) {
      auto_fit = false;
      remember_path(slots.settings, &Settings::no_fit, path, options.dirs);
      send_note(slots.host, "[启动器] 引擎自动分配显存超过 90 秒没有进展，已改用软件估算的分层方案重新启动");
    } else if (!spec.kind.empty() && is_spec_failure_text(error)) {
      spec_wanted = false;
      remember_no_spec = true;
      send_note(slots.host, "[启动器] 开启投机解码加速后启动失败，已自动关闭加速重新启动");
    } else if (spec.kind == "mtp" && lower_contains_any(error, {"out of memory", "failed to allocate", "cudamalloc"})) {
      spec_wanted = false;
      remember_no_spec = false;
      send_note(slots.host, "[启动器] 开启投机解码加速后启动失败，已自动关闭加速重新启动");
    } else if (projector && lower_contains_any(
                                error, {"mismatch between text model", "failed to load multimodal", "wrong mmproj"})) {
      const std::string name = lossy_utf8(fs::path(*projector).filename().string());
      projector.reset();
      vision_off = "mismatch";
      send_note(
          slots.host,
          fmt::format("[启动器] 看图组件 {} 和这个模型不配套，已自动去掉，按纯文字模型重新启动（不能看图，对话正常）",
                      name));
    } else {
      return Err(error);
    }
  }
}

}  // namespace quillark
