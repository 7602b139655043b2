// The image engine's process: one `sd-server` at most, holding one model in one quantisation.
//
// `launch_image_engine` reuses the running engine when it already holds the model and quantisation;
// otherwise it stops the running engine, lets the caller check the model's files and build the
// argument list, spawns the engine (argument vector, its own folder, both streams read line by line, a
// "\r" ending a line so redrawn bars arrive as drawn), stores it in the slot and polls its capabilities
// endpoint on 127.0.0.1 until it has loaded the model, has failed, has ended or the time limit passed.
// The engine binds its port only once its model is loaded. The port comes claimed
// (platform/port_claim.h, held in the engine's record until it is stopped or found ended), so no other
// start of this program hands it out meanwhile; another program may still take it first: an engine
// that ends having lost its port (`engine_port_taken`, platform/loopback_port.h), or that comes up
// sharing it with another process's listener (`port_shared_with_another_process`: two servers bind
// with the shared-port option, and the kernel would split the requests between them), is started once
// more, with the arguments of a second call of the caller's `prepare`, which picks the port again.
//
// Generations: each launch past the reuse test takes a launch number and a spawn generation from the
// slot (`EngineSlot`, platform/engine_slot.h). Its poll follows only its own process; once a newer
// launch has begun it ends with "已取消", and a launch overtaken before its engine started starts
// none. Stopping the old record, starting the engine and storing it happen in one section under the
// slot's lock; there the engine's log (`EngineLog`, platform/engine_log.h) is restarted for the new
// generation, so it holds the stored engine's lines and never an overtaken launch's.
//
// Locks: the slots' locks one at a time, except `image_engine_process` before `image_engine_exit_code`.
// `stop_image_engine` holds the process lock across a bounded wait for the killed engine, then leaves
// it to a background reaper. No lock is held across a network request.
//
// `launch_image_engine` blocks (help text, spawn, readiness polls): run it on the task pool. The other
// functions return promptly and are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imagegen/engine/engine_output.h"
#include "imagegen/engine/engine_slots.h"
#include "platform/port_claim.h"
#include "util/json.h"
#include "util/result.h"

namespace quillark {

// The status reply of `start_image` and `image_status`.
struct ImageEngineStatus {
  bool running = false;
  bool ready = false;
  std::string model;
  std::string quant;
  std::uint16_t port = 0;

  bool operator==(const ImageEngineStatus&) const = default;
};

// {"running", "ready", "model", "quant", "port"}, in that order.
Json serialize_image_engine_status(const ImageEngineStatus& status);

// The held engine's status. When its process has ended, the exit code goes to `image_engine_exit_code`,
// the record leaves the slot (its output readers finish on their own) and the reply says that nothing
// runs.
ImageEngineStatus image_engine_state(ImageEngineSlots& slots);

// Every line of the most recently started engine's log, oldest first; [] before the first start.
std::vector<std::string> image_engine_log_lines(ImageEngineSlots& slots);

// Takes the record out of the slot, kills the engine and waits up to `wait` for it to end; an engine
// that has not ended by then is left to a background reaper. Nothing happens when the slot is empty.
// Records no exit code.
void stop_image_engine(ImageEngineSlots& slots, std::chrono::milliseconds wait = std::chrono::seconds(2));

struct ImageEngineTimings {
  std::chrono::milliseconds poll_pause{700};         // between readiness polls
  std::chrono::milliseconds request_limit{3000};     // per readiness request
  std::chrono::milliseconds ready_limit{1'200'000};  // 20 minutes
  std::chrono::milliseconds stop_wait{2000};         // after a kill (see `stop_image_engine`)
  std::chrono::milliseconds output_drain{1000};      // for the last lines of an engine that ended
};

// What a launch runs: the engine and what it is to hold.
struct ImageEngineLaunch {
  std::string server_path;  // the installed `sd-server`
  std::string tag;          // the installed engine's release tag and build kind, for the log's header
  std::string variant;
  std::string model;  // the model id as given
  std::string quant;  // the quantisation in the model list's spelling
};

// What the launch's steps between the stop and the spawn (the file checks, the port choice and the
// argument list) give: the port the engine is told to listen on, with its claim (platform/port_claim.h),
// and the arguments after the program. The claim passes to the engine's record and ends with it; a
// launch that starts no engine drops it. A launch calls the steps a second time when its engine lost its
// port (see above).
struct ImageEngineCommand {
  PortClaim claim;
  std::vector<std::string> args;
};
using ImageEnginePrepare = std::function<Result<ImageEngineCommand>()>;

// Runs a launch as described above. `progress` receives the engine's sampling steps (the
// "image-progress" event). Errors: "画图引擎启动失败：{}", "画图引擎退出了。最后的日志：\n{}",
// "画图模型加载失败：{}", "画图模型没有加载成功，请查看画图日志", "画图引擎 20 分钟还没准备好，已停止",
// "已取消", or `prepare`'s own text.
Result<ImageEngineStatus> launch_image_engine(ImageEngineSlots& slots, const ImageEngineLaunch& launch,
                                              const ImageEnginePrepare& prepare, ImageProgressSink progress,
                                              const ImageEngineTimings& timings = {});

// The engine's pid, for the system monitor's process rows; none when no engine is held.
std::optional<int> image_engine_pid(ImageEngineSlots& slots);

}  // namespace quillark
