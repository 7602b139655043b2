/*
 * Runs a launch in three stages: gather the inputs once, derive the first attempt's state, then
 * loop over attempts until one is ready or no retry rule applies. The gathered inputs stay fixed
 * during the loop; only `LaunchState` changes, rewritten by `after_failure` and passed back into
 * `run_attempt`. The launch number taken at the start travels through preparation, spawn and the
 * readiness wait, which is how a newer launch is noticed. Settings are read as one snapshot, so
 * changes made during a launch don't reach its attempts.
 */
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
#include "launch/launch_rules.h"
#include "platform/random.h"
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

// Notes are only informative, so an exception from the host is swallowed rather than ending a
// launch that could still succeed.
void send_note(CommandHost& host, const std::string& note) {
  try {
    host.emit("server-note", Json(note));
  } catch (...) {
  }
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

// The index is checked against the list first; code that indexes `hw.gpus` by `primary_gpu` in
// this file relies on this answer being true.
bool primary_is_nvidia(const HardwareInfo& hw) {
  return hw.primary_gpu && *hw.primary_gpu < hw.gpus.size() && hw.gpus[*hw.primary_gpu].vendor == "nvidia";
}

// Uses the error-code overload, so a missing or unreadable file counts as 0 bytes instead of
// throwing.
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
    if (holds_text(s.*field, path)) return false;
    (s.*field).push_back(path);
    return true;
  });
}

// What the preparation gathered: everything the attempts run from.
struct Prepared {
  // Kept apart from `model.path`, because the per-file settings are looked up by the path exactly
  // as it was asked for.
  std::string path;  // the file as asked for
  EngineInfo engine;
  HardwareInfo hw;
  Settings settings;
  LocalModel model;
  FitPlan plan;
  std::uint8_t level = 0;
};

// Stops the other engines, then reads the engine record, the hardware with the used video memory, the
// settings, the model and its plan, and the compatibility level (only ever raised here).
Result<Prepared> prepare_launch(const LaunchSlots& slots, const std::string& path, std::optional<std::uint32_t> ctx,
                                std::optional<std::uint8_t> safe, const LaunchOptions& options, std::uint64_t launch,
                                const CommandRunner& run) {
  ServerSlot& slot = *slots.server;
  Prepared p;
  p.path = path;
  // Checked before anything is stopped, so a missing engine leaves a running server alone. Later
  // errors in this function come after the previous server has already gone.
  const std::optional<EngineInfo> engine = read_engine_info(options.engine);
  if (!engine) return Err(std::string(kNoEngineText));
  p.engine = *engine;
  if (options.stop_image_engine) options.stop_image_engine();
  // The pause applies only when a server was really stopped; it gives the system time to release
  // that server's memory before usage is measured below.
  if (slot.holds()) {
    stop_model_server(slot, options.process);
    std::this_thread::sleep_for(options.settle);
  }
  // The stop and the pause take time in which a newer launch may have begun, so this one gives up
  // before doing the costlier work.
  if (slot.overtaken(launch)) return Err(std::string(kLaunchCancelledText));

  Result<HardwareInfo> hw = slots.hardware();
  if (!hw) return Err(hw.error());
  p.hw = std::move(*hw);
  // The report may come from the cache, so the used memory is measured again now that the old
  // engines are stopped. If the sample is missing, the report's own figure stays.
  if (primary_is_nvidia(p.hw)) {
    if (std::optional<std::uint64_t> used = sample_memory(run).vram_used) {
      p.hw.gpus[*p.hw.primary_gpu].vram_used_bytes = used;
      vram_baseline().set(used);
    }
  }
  p.settings = settings_snapshot(slots.settings);
  pick_gpu_devices(p.hw, p.settings.gpu_devices);

  const std::vector<CatalogModel> catalog = options.catalog ? options.catalog() : catalog_cache().models();
  Result<LocalModel> model = inspect_local_model(p.hw, path, holds_text(p.settings.imported, path), catalog);
  if (!model) return Err(model.error());
  // Scales the estimate by the file's factor when there is one, capped at 400: 30 with a factor of
  // 1.5 becomes 45, while 300 becomes 400 instead of 450.
  if (auto factor = speed_factor(model->path)) model->plan.est_tps = std::min(model->plan.est_tps * *factor, 400.0);
  if (model->info.is_diffusion) return Err(std::string(kImageModelText));
  // A file without weights would reach the engine only to be explained as a damaged download.
  if (Result<GgufHeader> header = read_gguf_header(model->path); header) {
    // A header that can't be read is passed over here; only one that parses and is found to hold
    // no weights ends the launch.
    if (std::optional<std::string> weightless = weightless_model_text(*header)) return Err(*weightless);
  }
  p.model = std::move(*model);
  // Reads `p.model`, so it has to follow the move above. Without a requested context the plan uses
  // the model's `best_ctx`.
  p.plan = plan_model_fit(p.hw, local_fit_input(p.model.info, catalog_model_for_file(catalog, path)),
                          ctx.value_or(p.model.best_ctx));

  (void)update_settings(slots.settings, options.dirs, [&](Settings& s) {
    const auto stored = s.safe_levels.find(path);
    const LevelChoice choice =
        choose_safe_level(safe, stored != s.safe_levels.end() ? std::optional(stored->second) : std::nullopt);
    // Set inside the callback so that the stored level is read and replaced in one update. It is
    // assigned even when nothing needs saving, and a failed save doesn't stop the launch.
    p.level = choice.level;
    if (choice.save) s.safe_levels[path] = choice.level;
    return choice.save;
  });
  return p;
}

// The key and its file when the server listens beyond loopback; empty otherwise.
Result<ApiKeyFile> launch_api_key(const Settings& settings, const DataDirs& dirs) {
  if (!settings.lan_access) return ApiKeyFile{};
  return server_api_key(dirs);
}

// Everything an attempt needs besides the state the retry rules change.
struct AttemptContext {
  // The reference members point at objects owned by `launch_model_server` or its caller, so
  // nothing that outlives the launch may keep this context.
  const LaunchSlots& slots;
  const LaunchOptions& options;
  const Prepared& prepared;
  const LaunchChoice& choice;
  std::optional<std::uint32_t> ctx;
  ApiKeyFile key;
  std::uint64_t launch = 0;
};

struct ReadyAttempt {
  std::uint16_t port = 0;
  SpawnedServer spawned;
};

// One attempt: the attempt's options, spawn, readiness wait, and the crash watch once ready. Records in
// `state.spec_kind` what it ran.
tl::expected<ReadyAttempt, StartFailure> run_attempt(const AttemptContext& c, LaunchState& state) {
  const Prepared& p = c.prepared;
  const HelpProbeOptions help{c.options.process.help_timeout};
  const std::string variant = ascii_lower(p.engine.variant);
  // Both conditions count: a CUDA or Vulkan engine on a machine without a primary GPU is not
  // treated as a GPU build.
  const bool gpu_build =
      p.hw.primary_gpu && (variant.starts_with("cuda") || variant.find("vulkan") != std::string::npos);
  const SpecArgs spec =
      probe_speculative_args(p.engine.server_path, state.spec_wanted, p.model.info.nextn_layers != 0, gpu_build, help);
  // Written before the spawn, because `after_failure` needs to know what ran even when the attempt
  // fails.
  state.spec_kind = spec.kind;
  // Chosen anew for each attempt, which is what lets the retry after a lost port land on a
  // different one.
  const std::uint16_t port =
      c.options.choose_port ? c.options.choose_port(p.settings.port) : choose_server_port(p.settings.port);
  // Measured from the attempt's state, so it falls to 0 once a retry has dropped the projector,
  // and the total below shrinks with it.
  const std::uint64_t projector_bytes = file_size_or_zero(state.projector);
  AttemptInputs inputs;
  inputs.launcher_args = c.choice.launcher_args;
  inputs.ctx_requested = c.ctx.has_value();
  inputs.auto_fit = state.auto_fit;
  inputs.has_projector = state.projector.has_value();
  inputs.projector_bytes = projector_bytes;
  inputs.context_length = p.model.info.context_length;
  inputs.gpu_devices = p.settings.gpu_devices;
  inputs.spec = spec;
  const AttemptArgs attempt = build_attempt_args(inputs);
  if (attempt.note) send_note(c.slots.host, *attempt.note);

  SpawnRequest request;
  request.server_path = p.engine.server_path;
  request.model_path = p.path;
  request.model_name = p.model.name;
  request.projector = state.projector;
  request.launcher_args = attempt.args;
  request.custom_args = c.choice.custom.kept;
  request.port = port;
  request.lan_access = p.settings.lan_access;
  request.total_bytes = p.model.info.total_bytes + projector_bytes;
  request.level = p.level;
  request.api_key = c.key.key;
  request.api_key_file = c.key.path;
  request.launch = c.launch;
  ServerSlot& slot = *c.slots.server;
  Result<SpawnedServer> spawned =
      spawn_model_server(c.slots.host, slot, c.slots.server_log, request, c.options.process);
  // `not_started` matches no retry rule, so a failed spawn ends the launch with this error.
  if (!spawned) return tl::unexpected(StartFailure{StartFailureKind::not_started, spawned.error(), {}});
  emit_server_status(c.slots.host, server_status_snapshot(slot));
  auto ready = wait_server_ready(slot, *c.slots.server_log, spawned->generation, port, state.auto_fit, c.launch,
                                 c.options.readiness);
  // Sent before the result is examined, so listeners learn of a failed wait as well as of a ready
  // server.
  emit_server_status(c.slots.host, server_status_snapshot(slot));
  if (!ready) return tl::unexpected(ready.error());
  // The watcher outlives this call. Its copies of the shared pointers keep the slot and the log
  // alive, while `host` is a plain pointer and must outlive the thread. The generation ties it to
  // this server and not to a later one.
  std::thread([host = &c.slots.host, server = c.slots.server, ring = c.slots.server_log,
               generation = spawned->generation, watch = c.options.watch] {
    watch_server_exit(*host, server, ring, generation, watch);
  }).detach();
  return ReadyAttempt{port, std::move(*spawned)};
}

StartReply ready_reply(const AttemptContext& c, const LaunchState& state, const ReadyAttempt& ready,
                       const CommandRunner& run) {
  StartReply reply;
  reply.port = ready.port;
  reply.command = ready.spawned.command;
  reply.vision = state.projector.has_value();
  reply.vision_off = state.vision_off;
  reply.model_repo = model_repo_from_folder(c.prepared.path);
  reply.facts = read_launch_facts(*c.slots.server_log);
  // The vendor test comes first, so memory is sampled again only for a primary NVIDIA GPU, now
  // with the model loaded.
  reply.vram_full = primary_is_nvidia(c.prepared.hw) && vram_is_full(c.prepared.hw, sample_memory(run).vram_used);
  reply.auto_fit = state.auto_fit;
  reply.safe_level = c.prepared.level;
  reply.spec = state.spec_kind;
  reply.api_key = c.key.key;
  return reply;
}

}  // namespace

MemorySample sample_memory(const CommandRunner& run, const fs::path& root) {
  MemorySample sample;
  // When the totals can't be read, both fields stay 0, so 0 here means unknown.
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
  // A total of 0 means unknown and is never full. The margin is 200 * 1024 * 1024 bytes: with
  // 8,589,934,592 in total, the answer turns true at 8,380,219,392 used. Adding to `used` avoids
  // the unsigned wrap that subtracting from a small total would cause.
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
    // A shorter stored key counts as absent and is replaced below; a generated key has 48
    // characters and passes.
    if (key.size() >= 32) return ApiKeyFile{key, file.string()};
  }
  Result<std::string> bytes = system_random_bytes(24);
  if (!bytes) return Err(bytes.error());
  std::string key;
  // Iterating as `unsigned char` keeps bytes from 0x80 up from turning negative, so each gives
  // exactly two digits: 10 becomes "0a".
  for (unsigned char b : *bytes) key += fmt::format("{:02x}", b);
  // The trailing newline is not part of the key; the trim on reading removes it.
  if (Result<void> written = write_file_atomic(file, key + "\n", 0600); !written) return Err(written.error());
  return ApiKeyFile{key, file.string()};
}

Result<StartReply> launch_model_server(const LaunchSlots& slots, const std::string& path,
                                       std::optional<std::uint32_t> ctx, std::optional<std::uint8_t> safe,
                                       const LaunchOptions& options) {
  // Taken before any other work, so that two overlapping launches are ordered by when they began.
  const std::uint64_t launch = slots.server->begin_launch();
  const CommandRunner run = options.run ? options.run : hidden_command_runner();
  Result<Prepared> prepared = prepare_launch(slots, path, ctx, safe, options, launch, run);
  if (!prepared) return Err(prepared.error());

  const LaunchChoice choice =
      choose_launch(path, prepared->plan.args, prepared->settings, prepared->model, prepared->hw, prepared->level);
  if (!choice.custom.kept.empty()) {
    std::string note = "[启动器] 使用自定义启动参数：" + joined(choice.custom.kept);
    if (!choice.custom.removed.empty()) note += "（已忽略 " + joined(choice.custom.removed) + "，这些由软件管理）";
    send_note(slots.host, note);
  }
  LaunchState state = choice.state;
  // The engine is asked for its options only if the rules allow auto-fit at all; otherwise the
  // probe is skipped.
  state.auto_fit =
      choice.auto_fit_possible && probe_fit_support(prepared->engine.server_path, {options.process.help_timeout});
  Result<ApiKeyFile> key = launch_api_key(prepared->settings, options.dirs);
  if (!key) return Err(key.error());

  const AttemptContext context{slots, options, *prepared, choice, ctx, std::move(*key), launch};
  // Ends because each retry either clears a feature in the state or sets `port_retried`, and no
  // rule turns a feature back on.
  for (;;) {
    auto ready = run_attempt(context, state);
    if (ready) {
      // Saved only now, since a ready server shows that the file does run without speculative
      // decoding. `no_fit` below is saved at once, before the next attempt.
      if (state.remember_no_spec) remember_path(slots.settings, &Settings::no_spec, path, options.dirs);
      return ready_reply(context, state, *ready, run);
    }
    const NextAttempt next = after_failure(ready.error(), state);
    if (!next.retry) return Err(next.text);
    if (next.remember_no_fit) remember_path(slots.settings, &Settings::no_fit, path, options.dirs);
    send_note(slots.host, next.text);
    state = *next.retry;
  }
}

}  // namespace quillark
