#include "imagegen/engine/engine_process.h"

#include <thread>

#include <fmt/format.h>

#include "imagegen/engine/engine_args.h"
#include "platform/engine_run.h"
#include "platform/loopback_port.h"
#include "util/http.h"
#include "util/json_reader.h"

namespace quillark {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kExitTailLines = 12;
// How long an engine found ended may take to hand its last lines to the log.
constexpr std::chrono::milliseconds kOutputDrain{1000};

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Asks without waiting whether the held engine has ended (a failed question counts as running). When
// it has: its exit code goes to the exit-code slot (taken inside the process lock the caller holds), its
// last lines are given a moment to reach the log, and the record leaves the slot.
bool observe_end(ImageEngineSlots& slots, std::optional<ImageEngineProcess>& held, std::chrono::milliseconds drain) {
  auto status = held->child.try_wait();
  if (!status || !*status) return false;
  slots.image_engine_exit_code.set(**status);
  (void)held->child.wait_output(drain);
  held->child.detach();
  held.reset();
  return true;
}

// Where a launch's own engine stands, looked at under the process lock: `exited` by itself, or
// `removed` from the slot by a stop.
enum class OwnState { running, exited, removed, superseded };

OwnState own_state(ImageEngineSlots& slots, std::uint64_t launch, std::uint64_t generation,
                   std::chrono::milliseconds drain) {
  const OwnState state = slots.image_engine_process.with([&](std::optional<ImageEngineProcess>& held) {
    if (!held || held->generation != generation) return OwnState::removed;
    return observe_end(slots, held, drain) ? OwnState::exited : OwnState::running;
  });
  if (state != OwnState::running && slots.image_engine_process.overtaken(launch)) return OwnState::superseded;
  return state;
}

ImageEngineStatus status_of(const ImageEngineProcess& record) {
  return {true, record.ready->load(), record.model, record.quant, record.claim.port()};
}

// What a capabilities reply means for the wait.
enum class Capability { ready, load_error, empty, waiting };

struct CapabilityAnswer {
  Capability kind = Capability::waiting;
  std::string error;
};

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool non_empty_text(const Json* value) { return value && value->is_string() && !value->get<std::string>().empty(); }

CapabilityAnswer read_capabilities(std::string_view body) {
  Result<Json> parsed = parse_json(body);
  const Json reply = parsed && parsed->is_object() ? *parsed : Json::object();
  const Json* runtime = member(reply, "runtime");
  const Json* model = member(reply, "model");
  if (runtime && runtime->is_object() && non_empty_text(member(*runtime, "error"))) {
    return {Capability::load_error, member(*runtime, "error")->get<std::string>()};
  }
  if (model && model->is_object() && non_empty_text(member(*model, "path"))) return {Capability::ready, {}};
  if (runtime && runtime->is_object()) {
    const Json* state = member(*runtime, "state");
    if (state && state->is_string() && state->get<std::string>() == "empty") return {Capability::empty, {}};
  }
  return {Capability::ready, {}};
}

}  // namespace

Json serialize_image_engine_status(const ImageEngineStatus& status) {
  Json out = Json::object();
  out["running"] = status.running;
  out["ready"] = status.ready;
  out["model"] = status.model;
  out["quant"] = status.quant;
  out["port"] = status.port;
  return out;
}

ImageEngineStatus image_engine_state(ImageEngineSlots& slots) {
  return slots.image_engine_process.with([&](std::optional<ImageEngineProcess>& held) {
    if (!held || observe_end(slots, held, kOutputDrain)) return ImageEngineStatus{};
    return status_of(*held);
  });
}

std::vector<std::string> image_engine_log_lines(ImageEngineSlots& slots) { return slots.image_engine_log->lines(); }

void stop_image_engine(ImageEngineSlots& slots, std::chrono::milliseconds wait) {
  slots.image_engine_process.stop(wait);
}

std::optional<int> image_engine_pid(ImageEngineSlots& slots) {
  return slots.image_engine_process.with([](const std::optional<ImageEngineProcess>& held) -> std::optional<int> {
    if (!held) return std::nullopt;
    return held->child.pid();
  });
}

namespace {

// The launch whose engine a readiness wait follows.
struct OwnLaunch {
  std::uint64_t launch = 0;
  std::uint64_t generation = 0;
  std::uint16_t port = 0;
  std::shared_ptr<std::atomic<bool>> ready;
};

// How a readiness wait ended; `port_taken` when the engine ended by itself having lost its port to
// another process, or came up sharing it with another process's listener (platform/loopback_port.h).
struct Awaited {
  Result<ImageEngineStatus> result;
  bool port_taken = false;
};

// Whether the launch's own engine shares its port with another process's listener.
bool shares_port(ImageEngineSlots& slots, const OwnLaunch& own) {
  const std::optional<int> pid =
      slots.image_engine_process.with([&](const std::optional<ImageEngineProcess>& held) -> std::optional<int> {
        if (!held || held->generation != own.generation) return std::nullopt;
        return held->child.pid();
      });
  return pid && port_shared_with_another_process(own.port, *pid);
}

// Polls the capabilities of the launch's own engine until it has loaded the model, has failed, has
// ended, was overtaken or the time limit passed (see `launch_image_engine`). With `port_owner_check`,
// an engine that comes up sharing its port with another process is stopped and reported as having lost
// its port: answers on that port may have come from the other server.
Awaited await_image_engine(ImageEngineSlots& slots, const OwnLaunch& own, const ImageEngineTimings& timings,
                           bool port_owner_check) {
  EngineSlot<ImageEngineProcess>& slot = slots.image_engine_process;
  HttpClientOptions client_options;
  client_options.total_timeout = timings.request_limit;
  client_options.connect_timeout = timings.request_limit;
  client_options.user_agent.clear();
  client_options.use_proxy = false;
  const HttpClient client(client_options);
  const std::string url = fmt::format("http://127.0.0.1:{}/sdcpp/v1/capabilities", own.port);

  const Clock::time_point start = Clock::now();
  for (;;) {
    std::this_thread::sleep_until(Clock::now() + timings.poll_pause);
    const OwnState state = own_state(slots, own.launch, own.generation, timings.output_drain);
    if (state == OwnState::superseded) return {Err("已取消")};
    if (state == OwnState::exited || state == OwnState::removed) {
      const std::string tail = join_lines(slots.image_engine_log->last_lines(kExitTailLines, own.generation));
      const bool port_taken = state == OwnState::exited && engine_port_taken(own.port, tail);
      return {Err(fmt::format("画图引擎退出了。最后的日志：\n{}", tail)), port_taken};
    }
    HttpRequest request;
    request.url = url;
    const HttpResult<HttpResponse> reply = client.fetch(request);
    if (reply && reply->status >= 200 && reply->status <= 299) {
      const CapabilityAnswer answer = read_capabilities(reply->body);
      if (answer.kind == Capability::load_error) {
        slot.stop_generation(own.generation, timings.stop_wait);
        return {Err(fmt::format("画图模型加载失败：{}", answer.error))};
      }
      if (answer.kind == Capability::empty) {
        slot.stop_generation(own.generation, timings.stop_wait);
        return {Err("画图模型没有加载成功，请查看画图日志")};
      }
      if (port_owner_check && shares_port(slots, own)) {
        // No text: a wait with the check is always followed by another start.
        slot.stop_generation(own.generation, timings.stop_wait);
        return {Err(std::string()), true};
      }
      own.ready->store(true);
      return {image_engine_state(slots)};
    }
    if (Clock::now() - start >= timings.ready_limit) {
      slot.stop_generation(own.generation, timings.stop_wait);
      return {Err("画图引擎 20 分钟还没准备好，已停止")};
    }
  }
}

// Starts the engine for `command` as spawn `generation` of launch `launch_number` and stores it with the
// command's port claim (see `launch_image_engine`); answers whose engine the readiness wait follows.
Result<OwnLaunch> spawn_image_engine(ImageEngineSlots& slots, const ImageEngineLaunch& launch,
                                     std::uint64_t launch_number, std::uint64_t generation, ImageEngineCommand command,
                                     const ImageProgressSink& progress, const ImageEngineTimings& timings) {
  const std::shared_ptr<EngineLog> log = slots.image_engine_log;
  const std::uint16_t port = command.claim.port();
  SpawnOptions options = engine_run_options(launch.server_path, command.args);
  options.stdout_mode = OutputMode::lines;
  options.stderr_mode = OutputMode::lines;
  options.cr_ends_line = true;
  auto on_line = [log, generation, progress](std::string_view line) {
    handle_image_engine_line(line, *log, generation, progress);
  };
  options.on_stdout_line = on_line;
  options.on_stderr_line = on_line;

  // Stop, start and store in one section: a launch overtaken meanwhile starts nothing, and the log
  // follows this launch's engine from its first line only once no newer launch can have taken it.
  std::string spawn_error;
  std::shared_ptr<std::atomic<bool>> ready;
  const bool stored =
      slots.image_engine_process.store(launch_number, timings.stop_wait, [&]() -> std::optional<ImageEngineProcess> {
        log->restart(generation);
        log->append(generation, fmt::format("[Quillark] 画图引擎 {} · {}", launch.tag, launch.variant));
        Result<Child> child = spawn(options);
        if (!child) {
          spawn_error = fmt::format("画图引擎启动失败：{}", child.error());
          return std::nullopt;
        }
        ImageEngineProcess record;
        record.child = std::move(*child);
        record.model = launch.model;
        record.quant = launch.quant;
        record.generation = generation;
        record.claim = std::move(command.claim);
        ready = record.ready;
        return record;
      });
  if (!spawn_error.empty()) return Err(spawn_error);
  if (!stored) return Err("已取消");
  slots.image_engine_exit_code.set(std::nullopt);
  log->append(generation, fmt::format("[Quillark] 参数：{}", logged_option_names(command.args)));
  return OwnLaunch{launch_number, generation, port, ready};
}

}  // namespace

Result<ImageEngineStatus> launch_image_engine(ImageEngineSlots& slots, const ImageEngineLaunch& launch,
                                              const ImageEnginePrepare& prepare, ImageProgressSink progress,
                                              const ImageEngineTimings& timings) {
  // Reuse: the same model and quantisation (byte for byte) are answered with the state as it is.
  const ImageEngineStatus current = image_engine_state(slots);
  if (current.running && current.model == launch.model && current.quant == launch.quant) return current;

  EngineSlot<ImageEngineProcess>& slot = slots.image_engine_process;
  const std::uint64_t launch_number = slot.begin_launch();
  std::uint64_t generation = slot.next_generation();
  stop_image_engine(slots, timings.stop_wait);

  // The port `prepare` picked may be taken by another process before the engine binds it (the engine
  // loads its model first): an engine that ends having lost its port, or comes up sharing it with
  // another server, is started once more, on a port `prepare` picks again. The second start keeps the
  // port it gets.
  constexpr int kStarts = 2;
  for (int start = 1;; ++start) {
    Result<ImageEngineCommand> command = prepare();
    if (!command) return Err(command.error());
    Result<OwnLaunch> own =
        spawn_image_engine(slots, launch, launch_number, generation, std::move(*command), progress, timings);
    if (!own) return Err(own.error());
    Awaited awaited = await_image_engine(slots, *own, timings, start < kStarts);
    if (!awaited.port_taken || start == kStarts) return std::move(awaited.result);
    generation = slot.next_generation();
  }
}

}  // namespace quillark
