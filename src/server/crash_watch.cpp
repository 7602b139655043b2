/*
 * Polls the shared slot for one spawned engine process and turns its exit into a message for the
 * page. The diagnosis empties the slot and writes the crash record, and the polling loop then
 * reads that record back before it emits anything. The generation number ties the slot, the log
 * tail and the record together, so a watcher does not report the crash of a server started later.
 */
#include "server/crash_watch.h"

#include <thread>

#include <fmt/format.h>

#include "commands/dispatch.h"
#include "platform/process.h"
#include "server/readiness.h"
#include "server/server_status.h"
#include "util/text.h"

namespace quillark {
namespace {

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

// The rows are tried in order and the first match wins, so a tail with both "cuda error" and
// "illegal memory access" gets the compatibility text, not the out-of-memory one. The words must
// be lower case because the tail already is.
std::string_view crash_explanation(const std::string& lower_tail, const std::string& code_text) {
  if (contains_any(lower_tail, {"illegal memory access", "device lost"})) {
    return "显卡计算出错（非法显存访问）。通常是引擎对这个模型的某个加速功能有兼容问题，软件会自动切换到兼容模式重新启动。"
           "如果兼容模式下还出错，请检查显卡是否超频（尤其是挖矿时调过的显存频率），恢复默认频率后再试。";
  }
  if (contains_any(lower_tail, {"out of memory", "failed to allocate", "cudamalloc", "cuda error"})) {
    return "显存不够了（生成过程中需要的显存超出了显卡容量）。请关掉占显存的程序，或者把上下文调小 / 换小一档的量化后重新启动。";
  }
  if (contains_any(lower_tail, {"ggml_assert", "assert"})) {
    return "推理引擎内部出错（可能是新模型的兼容问题）。可以在「设置」里更新引擎，或换一个量化版本试试。";
  }
  // Drops the two characters before the digits; a code text shorter than two would make `substr`
  // throw. The comparisons below are case-sensitive.
  const std::string_view code = std::string_view(code_text).substr(2);
  if (code == "C0000409" || code == "C0000005") {
    return "推理引擎崩溃了（内存访问错误）。常见原因：显卡驱动太旧、显卡超频不稳定，或引擎版本有问题。建议更新显卡驱动和引擎。";
  }
  if (code == "C000001D") return "这台电脑的 CPU 不支持当前引擎用到的指令集，请在「设置」里重新安装引擎。";
  return "模型进程意外退出了。";
}

}  // namespace

Guarded<std::optional<CrashRecord>>& last_crash_record() {
  static Guarded<std::optional<CrashRecord>> record;
  return record;
}

Json crash_info_json(const CrashInfo& info) {
  Json out = Json::object();
  out["message"] = info.message;
  out["gpu_error"] = info.gpu_error;
  out["model_path"] = info.model_path;
  return out;
}

CrashInfo explain_crash(const std::vector<std::string>& tail_lines, std::uint32_t exit_code, std::string model_path,
                        int signal) {
  std::string tail;
  for (std::size_t i = 0; i < tail_lines.size(); ++i) {
    if (i > 0) tail += '\n';
    tail += tail_lines[i];
  }
  const std::string lower = ascii_lower(tail);
  const std::string code = exit_code_text(exit_code);
  CrashInfo info;
  // This word list is separate from the explanation rows: "out of memory" alone leaves the flag
  // false, while "CUDA error: out of memory" sets it.
  info.gpu_error = contains_any(lower, {"cuda error", "illegal memory access", "vk_error", "device lost"});
  info.message = fmt::format("{}\n\n{}\n{}", crash_explanation(lower, code), exit_cause_text(signal, code), tail);
  info.model_path = std::move(model_path);
  return info;
}

bool diagnose_server_exit(std::optional<ModelServerProcess>& held, EngineLog* ring,
                          Guarded<std::optional<CrashRecord>>& record) {
  if (!held) return false;
  Result<std::optional<ExitStatus>> polled = held->child.try_wait();
  if (!polled || !*polled) return false;
  // Everything needed later is copied out before `held.reset()`, which destroys the process
  // record.
  const std::uint32_t code = (*polled)->code;
  const int signal = (*polled)->signal;
  const std::uint64_t generation = held->generation;
  const bool ready = held->ready;
  std::string model_path = held->model_path;
  held.reset();
  if (!ready) return true;
  std::vector<std::string> tail;
  if (ring != nullptr) tail = ring->last_lines(15, generation);
  CrashInfo info = explain_crash(tail, code, std::move(model_path), signal);
  record.set(CrashRecord{generation, std::move(info)});
  return true;
}

void watch_server_exit(CommandHost& host, std::shared_ptr<ServerSlot> slot, std::shared_ptr<EngineLog> ring,
                       std::uint64_t generation, const CrashWatchOptions& options) {
  for (;;) {
    std::this_thread::sleep_for(options.poll);
    enum class Seen { running, replaced, ended };
    const Seen seen = slot->with([&](std::optional<ModelServerProcess>& held) {
      if (!held || held->generation != generation) return Seen::replaced;
      return diagnose_server_exit(held, ring.get()) ? Seen::ended : Seen::running;
    });
    if (seen == Seen::running) continue;
    // Both other outcomes go on to the record. If another caller diagnosed this exit and emptied
    // the slot first, its record still carries this generation and is sent from here.
    break;
  }
  const std::optional<CrashInfo> crash =
      last_crash_record().with([&](const std::optional<CrashRecord>& record) -> std::optional<CrashInfo> {
        if (record && record->generation == generation) return record->info;
        return std::nullopt;
      });
  if (!crash) return;
  // An exception that leaves a thread's function ends the whole program, so a failed send has to
  // stop here.
  try {
    host.emit("server-crashed", crash_info_json(*crash));
    emit_server_status(host, server_status_snapshot(*slot));
  } catch (...) {
    // The record stays for `last_crash`.
  }
}

Json take_last_crash(Guarded<std::optional<CrashRecord>>& record) {
  std::optional<CrashRecord> taken = record.with([](std::optional<CrashRecord>& held) {
    std::optional<CrashRecord> out = std::move(held);
    // Moving from an optional leaves it engaged with a moved-from value; without the reset the
    // next call would return an emptied record instead of null.
    held.reset();
    return out;
  });
  return taken ? crash_info_json(taken->info) : Json(nullptr);
}

}  // namespace quillark
