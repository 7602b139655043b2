/*
 * Replaces whatever engine the slot holds with a new one for a single launch attempt. The old
 * engine is stopped first, then a fresh generation takes over the log, the arguments are filtered
 * and built, and the process is started and stored under the slot's lock. Output handlers carry
 * the generation they were made for, which ties their lines to that attempt.
 */
#include "server/server_process.h"

#include <filesystem>

#include <fmt/format.h>

#include "commands/dispatch.h"
#include "platform/engine_run.h"
#include "server/custom_args.h"
#include "server/engine_options.h"
#include "server/server_command.h"
#include "util/text.h"

namespace quillark {
namespace {

void emit_log(CommandHost& host, const std::string& line) {
  try {
    host.emit("server-log", Json(line));
  } catch (...) {
    // The line stays in the log; the page reads it with `server_logs`.
  }
}

// The line handler of one output stream: it only ever takes the log's lock.
LineHandler output_reader(CommandHost& host, std::shared_ptr<EngineLog> log, std::uint64_t generation) {
  // The handler shares ownership of the log but holds the host by reference, so the host must
  // outlive the child's output.
  return [&host, log = std::move(log), generation](std::string_view raw) {
    std::optional<std::string> line = server_output_line(raw);
    if (!line) return;
    // A refused append means the log follows another generation; the page is then not told of the
    // line either.
    if (log->append(generation, *line)) emit_log(host, *line);
  };
}

bool streams_model(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--load-mode" || a == "--no-mmap") return true;
  }
  return false;
}

}  // namespace

// Levels are cumulative: 1 and 2 give two switches, 3 and 4 give four, 5 gives six, and 0 gives an
// empty list.
std::vector<std::pair<std::string, std::string>> level_environment(std::uint8_t level) {
  std::vector<std::pair<std::string, std::string>> env;
  auto add = [&env](const char* name) { env.emplace_back(name, "1"); };
  if (level >= 1) {
    add("GGML_VK_DISABLE_COOPMAT");
    add("GGML_VK_DISABLE_COOPMAT2");
  }
  if (level >= 3) {
    add("GGML_CUDA_DISABLE_GRAPHS");
    add("GGML_VK_DISABLE_INTEGER_DOT_PRODUCT");
  }
  if (level >= 5) {
    add("GGML_CUDA_FORCE_CUBLAS");
    add("GGML_VK_DISABLE_F16");
  }
  return env;
}

std::optional<std::string> server_output_line(std::string_view raw) {
  std::string text = lossy_utf8(raw);
  const std::string_view kept = trim_end(text);
  if (kept.empty()) return std::nullopt;
  // The kept view points into this same text and starts at its beginning, so cutting to its length
  // removes just the trailing white space.
  text.resize(kept.size());
  return text;
}

Result<SpawnedServer> spawn_model_server(CommandHost& host, ServerSlot& slot, const std::shared_ptr<EngineLog>& log,
                                         const SpawnRequest& request, const ServerProcessOptions& options) {
  // Must come before the stop, or an outdated attempt could end the engine of the launch that
  // replaced it.
  if (slot.overtaken(request.launch)) return Err(std::string(kLaunchCancelledText));
  stop_model_server(slot, options);

  // From here on only this generation's lines enter the log.
  const std::uint64_t generation = slot.next_generation();
  log->restart(generation);
  auto note = [&](std::string line) {
    if (log->append(generation, line)) emit_log(host, line);
  };

  const std::string help = engine_help_text(request.server_path, {options.help_timeout});
  FilteredArgs filtered;
  if (help_is_usable(help)) {
    filtered = filter_engine_args(help, request.launcher_args);
    // At its default verbosity the engine does not print the lines the launch facts, the loading stages
    // and the stall watch read.
    if (help_has_option(help, "--verbosity")) filtered.kept.insert(filtered.kept.end(), {"--verbosity", "4"});
  } else {
    // Without usable help, for instance after a time-out, the launcher's options pass unfiltered
    // and no verbosity is added.
    filtered.kept = request.launcher_args;
  }
  for (std::string& line : filtered.notes) note(std::move(line));

  // Custom arguments are merged after filtering, so the help text does not remove any of them. The
  // key file is passed only with LAN access.
  const std::vector<std::string> args =
      server_argument_list(request.model_path, request.projector, merge_custom_args(filtered.kept, request.custom_args),
                           request.lan_access, request.port, request.lan_access ? request.api_key_file : std::string());
  const std::string command = server_command_text(args);

  SpawnOptions spawn_options = engine_run_options(request.server_path, args, level_environment(request.level));
  spawn_options.stdout_mode = OutputMode::lines;
  spawn_options.stderr_mode = OutputMode::lines;
  spawn_options.on_stdout_line = output_reader(host, log, generation);
  spawn_options.on_stderr_line = output_reader(host, log, generation);

  const std::string folder = lossy_utf8(std::filesystem::path(request.server_path).parent_path().filename().string());
  // The "[Quillark]" prefix keeps this note from counting as engine output, so a crash without any
  // output is still recognised.
  note(fmt::format("[Quillark] 引擎 {} · 兼容级别 {}", folder, request.level));

  // Start and store in one section: a stop or a newer launch sees either no engine or this one.
  std::string spawn_error;
  const bool stored = slot.store(request.launch, options.stop_wait, [&]() -> std::optional<ModelServerProcess> {
    Result<Child> child = spawn(spawn_options);
    if (!child) {
      spawn_error = fmt::format("启动 llama-server 失败：{}", child.error());
      return std::nullopt;
    }
    // The record starts with ready false; the readiness wait sets it once the engine answers.
    ModelServerProcess record;
    record.child = std::move(*child);
    record.generation = generation;
    record.model_path = request.model_path;
    record.model_name = request.model_name;
    record.command = command;
    record.started = std::chrono::steady_clock::now();
    record.total_bytes = request.total_bytes;
    record.port = request.port;
    // Judged from the launcher's kept options, before custom arguments are merged.
    record.stream_load = streams_model(filtered.kept);
    record.api_key = request.lan_access ? request.api_key : std::string();
    return record;
  });
  // Tested first so that a failed start reports its reason instead of a cancellation.
  if (!spawn_error.empty()) return Err(spawn_error);
  if (!stored) return Err(std::string(kLaunchCancelledText));
  return SpawnedServer{command, generation};
}

void stop_model_server(ServerSlot& slot, const ServerProcessOptions& options) { slot.stop(options.stop_wait); }

}  // namespace quillark
