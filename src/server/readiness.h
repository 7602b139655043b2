// The readiness wait of one launch attempt, and what the engine's log says once it answers.
//
// `wait_server_ready` polls "/health" of the started engine (no proxy) until it answers 2xx, following
// its own spawn generation. Short of that it answers a typed `StartFailure`: `cancelled` ("已取消") once
// a newer `start_model` has begun, `fit_stall` when the engine's own auto-fit shows no progress (newest
// log line unchanged, under 8 MiB more read) for longer than the stall limit before it logged
// "load_tensors", `exited` with a start-up diagnosis and the log's tail when its process has ended (or
// the slot no longer holds it; an engine that ended by itself is asked whether it lost its port to
// another process, platform/loopback_port.h), and `timed_out` with the load time-out text. A stall or
// a time-out leaves the engine running in the slot; an exit empties the slot.
//
// The wait blocks its thread (call it from the task pool). It takes the ring's lock and the slot's
// lock one at a time, never together, and holds neither across a request or a pause.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/server_process.h"
#include "util/result.h"

namespace quillark {

inline constexpr std::string_view kLoadTimeoutText = "加载超时：模型太大或硬盘太慢。可以试试更小的量化。";

struct ReadinessOptions {
  std::chrono::milliseconds poll{800};
  std::chrono::milliseconds limit{1'200'000};
  std::chrono::milliseconds stall{90'000};
  std::chrono::milliseconds health_timeout{3'000};
  std::filesystem::path proc_root = "/";  // where /proc/<pid>/io is read
};

// How one launch attempt ended short of an answering engine.
enum class StartFailureKind {
  not_started,  // the engine could not be spawned
  cancelled,    // a newer launch began
  fit_stall,    // the engine's auto-fit made no progress
  exited,       // the engine ended during start-up
  timed_out,    // the load limit passed
};

struct StartFailure {
  StartFailureKind kind = StartFailureKind::not_started;
  std::string text;         // what the user is told when no further attempt follows
  std::string log_tail;     // `exited`: the attempt's last 12 log lines, joined by line feeds
  bool port_taken = false;  // `exited` by itself after losing its port (`engine_port_taken`)

  bool operator==(const StartFailure&) const = default;
};

// Waits as described above. `launch` is the launch this attempt belongs to (0: never superseded).
tl::expected<void, StartFailure> wait_server_ready(ServerSlot& slot, EngineLog& ring, std::uint64_t generation,
                                                   std::uint16_t port, bool auto_fit, std::uint64_t launch,
                                                   const ReadinessOptions& options = {});

// A line the program wrote itself ("[Quillark]…", "[启动器]…") or a blank one; every other is the engine's.
bool is_engine_line(std::string_view line);

// The hint for a start-up failure text, two line feeds, and the text.
std::string explain_start_failure(std::string_view text);

// The diagnosis of an engine that ended during start-up: the hint for the last 12 lines when the engine
// wrote any, else "ENGINE_CRASH|" with the explanation of the exit code (none: unknown), how it ended
// (the signal named when one ended it, see platform/process.h) and the lines.
std::string start_failure_text(const std::vector<std::string>& lines, std::optional<std::uint32_t> exit_code,
                               int signal = 0);

// "0x" and eight upper-case hex digits.
std::string exit_code_text(std::uint32_t code);

struct LaunchFacts {
  std::optional<std::uint32_t> gpu_layers;
  std::optional<std::uint32_t> total_layers;
  std::optional<std::uint32_t> ctx;

  bool operator==(const LaunchFacts&) const = default;
};

// Layers on the GPU ("offloaded N/M") and the context ("llama_context: n_ctx … = N") from the log,
// later lines winning.
LaunchFacts launch_facts_from_lines(const std::vector<std::string>& lines);
LaunchFacts read_launch_facts(EngineLog& ring);

// An unsigned decimal that fits 32 bits, an optional leading "+".
std::optional<std::uint32_t> parse_u32_text(std::string_view text);

}  // namespace quillark
