/*
 * Polls a starting engine over loopback until it answers, and turns each way of falling short into
 * a typed failure with a text for the user. A cycle asks in a fixed order: superseded, stalled in
 * auto-fit, process gone, health answer, time limit. A vanished process leads to a diagnosis that
 * empties the slot, then matches the last log lines against a table of hints. Other threads can
 * change the slot between two looks, so its record is matched by generation under the lock. The
 * same log also yields the layer and context numbers.
 */
#include "server/readiness.h"

#include <thread>

#include <fmt/format.h>

#include "platform/loopback_port.h"
#include "platform/sysinfo.h"
#include "util/http.h"
#include "util/text.h"

namespace quillark {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes read must grow by more than this 8 MiB since the last noted progress to count as progress
// on their own.
constexpr std::uint64_t kStallBytes = 8'388'608;
constexpr std::size_t kTailLines = 12;

// Phrases must be lower case, because they are searched for in lower-cased text.
struct HintRow {
  std::vector<std::string_view> phrases;
  std::string_view hint;
};

// Row order decides: the first row with a matching phrase wins. A log with both "failed to
// allocate" and "failed to load model" therefore gets the memory hint, not the one about a damaged
// file.
const std::vector<HintRow>& hint_rows() {
  static const std::vector<HintRow> rows = {
      {{"out of memory", "failed to allocate", "cudamalloc"}, "显存或内存不够。试试把上下文调小，或换更小的量化。"},
      {{"unknown model architecture", "unknown architecture"}, "当前引擎版本不支持这个模型架构，请在设置里更新引擎。"},
      {{"invalid argument", "unknown argument", "error: invalid"},
       "引擎不认识某个启动参数（llama.cpp 改过参数名）。请在设置里重新安装引擎，或把下方日志发给作者。"},
      {{"failed to load model", "error loading model"}, "模型文件加载失败，可能下载不完整。删除后重新下载试试。"},
      {{kPortTakenPhrases.begin(), kPortTakenPhrases.end()}, "端口被占用，请在设置里换一个端口。"},
      // The loader's own words stand where the original platform names a missing DLL.
      {{"dll", "0xc0000135", "error while loading shared libraries", "cannot open shared object file"},
       "缺少运行库。N 卡请更新显卡驱动；也可以在设置里重新安装引擎。"},
  };
  return rows;
}

std::string joined_tail(const std::vector<std::string>& lines, std::size_t count) {
  // The comparison keeps the unsigned subtraction from wrapping on a short log: 15 lines with a
  // count of 12 start at index 3, 5 lines start at 0.
  const std::size_t from = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// An absent code equals none of the constants, so it gets the general text at the end, as does any
// code not listed.
std::string_view exit_explanation(std::optional<std::uint32_t> code) {
  if (code == 0xC000001Du) return "CPU 不支持这个引擎用到的指令集（比较老的 CPU）。可以改用 CPU 版引擎试试。";
  if (code == 0xC0000135u || code == 0xC000007Bu) {
    return "缺少运行库或运行库架构不对。请在「设置 → 推理引擎」点「重新安装推理引擎」；N 卡请同时更新显卡驱动。";
  }
  return "推理引擎刚启动就退出了，没有输出任何日志。最常见的原因是显卡驱动太旧，引擎初始化显卡（Vulkan / CUDA）时驱动崩溃"
         "——AMD RX 400 / 500 系列这类老显卡尤其常见。\n"
         "请先把显卡驱动更新到最新版再试；还不行可以改用 CPU 版引擎（不用显卡，速度慢一些，但能正常运行）。";
}

// The diagnosis of an attempt whose process is gone: its record leaves the slot (when it is still
// this generation's), and the log explains. Only a process that ended by itself (`ended`, not taken out
// of the slot by a stop) can have lost its port.
StartFailure diagnose_start_exit(ServerSlot& slot, EngineLog& ring, std::uint64_t generation, std::uint16_t port,
                                 bool ended, std::optional<std::uint32_t> code, int signal) {
  // The record goes before the log is read: destroying its child waits for a running output
  // handler, so a line being handled still reaches the diagnosis. The generation test leaves a
  // newer attempt's engine alone.
  slot.with([&](std::optional<ModelServerProcess>& held) {
    if (held && held->generation == generation) held.reset();
  });
  const std::vector<std::string> lines = ring.lines(generation);
  std::string tail = joined_tail(lines, kTailLines);
  const bool port_taken = ended && engine_port_taken(port, tail);
  return StartFailure{StartFailureKind::exited, start_failure_text(lines, code, signal), std::move(tail), port_taken};
}

tl::unexpected<StartFailure> fail(StartFailureKind kind, std::string_view text) {
  return tl::unexpected(StartFailure{kind, std::string(text), {}});
}

}  // namespace

bool is_engine_line(std::string_view line) {
  if (line.starts_with("[Quillark]") || line.starts_with("[启动器]")) return false;
  return !trim(line).empty();
}

std::string explain_start_failure(std::string_view text) {
  const std::string lower = ascii_lower(text);
  std::string_view hint = "启动失败，详细原因见下方日志。";
  for (const HintRow& row : hint_rows()) {
    bool matched = false;
    for (std::string_view phrase : row.phrases) matched = matched || lower.find(phrase) != std::string::npos;
    if (matched) {
      hint = row.hint;
      break;
    }
  }
  return fmt::format("{}\n\n{}", hint, text);
}

std::string exit_code_text(std::uint32_t code) { return fmt::format("0x{:08X}", code); }

std::string start_failure_text(const std::vector<std::string>& lines, std::optional<std::uint32_t> exit_code,
                               int signal) {
  // The search for an engine line covers the whole log, while the hint is chosen from the tail
  // alone. A log holding just the program's own "[Quillark]" notes counts as silent and takes the
  // ENGINE_CRASH form.
  const std::string tail = joined_tail(lines, kTailLines);
  for (const std::string& line : lines) {
    if (is_engine_line(line)) return explain_start_failure(tail);
  }
  return fmt::format("ENGINE_CRASH|{}（{}）\n\n{}", exit_explanation(exit_code),
                     exit_cause_text(signal, exit_code ? exit_code_text(*exit_code) : std::string("未知")), tail);
}

std::optional<std::uint32_t> parse_u32_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Ten characters are enough for 4294967295 and keep the sum below far from overflowing 64 bits.
  // A lone "+" is empty by now and is refused.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Ten digits can still exceed 32 bits: 4294967295 passes, 4294967296 gives none.
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

LaunchFacts launch_facts_from_lines(const std::vector<std::string>& lines) {
  LaunchFacts facts;
  for (const std::string& line : lines) {
    if (const std::size_t at = line.find("offloaded "); at != std::string::npos) {
      // Skips the 10 characters of "offloaded ". From "offloaded 33/35 layers" the word is
      // "33/35", giving 33 and 35; without a following space the word runs to the end of the line.
      std::string_view rest = trim_start(std::string_view(line).substr(at + 10));
      const std::size_t space = rest.find_first_of(" \t\r\n\v\f");
      const std::string_view word = rest.substr(0, space);
      const std::size_t slash = word.find('/');
      if (slash != std::string_view::npos) {
        const auto gpu = parse_u32_text(word.substr(0, slash));
        const auto total = parse_u32_text(word.substr(slash + 1));
        // Both numbers are set together or not at all, so the pair comes from one line and a
        // malformed line keeps the earlier pair.
        if (gpu && total) {
          facts.gpu_layers = gpu;
          facts.total_layers = total;
        }
      }
    }
    // The space or "=" after n_ctx keeps out longer names such as n_ctx_seq. The value is what
    // follows the last "=", so "llama_context: n_ctx   = 4096" gives 4096.
    if (line.find("llama_context: n_ctx ") != std::string::npos ||
        line.find("llama_context: n_ctx=") != std::string::npos) {
      const std::size_t eq = line.rfind('=');
      if (eq != std::string::npos) {
        if (auto ctx = parse_u32_text(trim(std::string_view(line).substr(eq + 1)))) facts.ctx = ctx;
      }
    }
  }
  return facts;
}

LaunchFacts read_launch_facts(EngineLog& ring) { return launch_facts_from_lines(ring.lines()); }

tl::expected<void, StartFailure> wait_server_ready(ServerSlot& slot, EngineLog& ring, std::uint64_t generation,
                                                   std::uint16_t port, bool auto_fit, std::uint64_t launch,
                                                   const ReadinessOptions& options) {
  HttpClientOptions client_options;
  client_options.use_proxy = false;
  client_options.total_timeout = options.health_timeout;
  client_options.connect_timeout = options.health_timeout;
  // A redirect is not followed, so it counts as not ready.
  client_options.follow_redirects = false;
  const HttpClient client(client_options);
  HttpRequest health;
  health.url = fmt::format("http://127.0.0.1:{}/health", port);

  const Clock::time_point start = Clock::now();
  Clock::time_point last_progress = start;
  std::string seen_line;
  std::uint64_t seen_bytes = 0;

  for (;;) {
    // Asked before the process check, so an attempt whose engine was removed for a newer launch
    // reports a cancellation instead of an exit.
    if (slot.overtaken(launch)) return fail(StartFailureKind::cancelled, kLaunchCancelledText);

    if (auto_fit) {
      const std::vector<std::string> lines = ring.lines();
      bool loading = false;
      for (const std::string& line : lines) loading = loading || line.find("load_tensors") != std::string::npos;
      const std::string newest = lines.empty() ? std::string() : lines.back();
      // The pid is copied out so that the slot is unlocked before the process file is read.
      // Without a record of this generation it is -1 and the byte count becomes 0.
      const int pid = slot.with([&](const std::optional<ModelServerProcess>& held) {
        return held && held->generation == generation ? held->child.pid() : -1;
      });
      const std::uint64_t bytes = pid > 0 ? read_process_read_bytes(options.proc_root, pid).value_or(0) : 0;
      // The marks move only on progress, so slow reading adds up: from a mark of 100 MiB, 105 MiB
      // changes nothing, but 109 MiB restarts the stall clock.
      if (newest != seen_line || bytes > seen_bytes + kStallBytes) {
        seen_line = newest;
        seen_bytes = bytes;
        last_progress = Clock::now();
      }
      // Once loading has been logged the stall rule no longer applies, and the overall limit alone
      // bounds the wait.
      if (!loading && Clock::now() - last_progress > options.stall) {
        return fail(StartFailureKind::fit_stall, kLoadTimeoutText);
      }
    }

    // Is this attempt's process still there?
    struct Check {
      bool gone = false;
      bool ended = false;  // gone by its own end, not taken out of the slot
      std::optional<std::uint32_t> code;
      int signal = 0;
    };
    // A failed poll counts as still running, so the loop goes on. A missing or foreign record is
    // gone without having ended, which rules out the lost-port question later.
    const Check check = slot.with([&](std::optional<ModelServerProcess>& held) {
      if (!held || held->generation != generation) return Check{true, false, std::nullopt};
      Result<std::optional<ExitStatus>> polled = held->child.try_wait();
      if (polled && *polled) return Check{true, true, (*polled)->code, (*polled)->signal};
      return Check{};
    });
    // Settled before the request, so an engine already known to have ended is diagnosed even if
    // another process answers on its port.
    if (check.gone) {
      return tl::unexpected(diagnose_start_exit(slot, ring, generation, port, check.ended, check.code, check.signal));
    }

    HttpResult<HttpResponse> reply = client.fetch(health);
    if (reply && reply->status >= 200 && reply->status <= 299) {
      // The slot was unlocked during the request, so the generation is checked again before ready
      // is set; otherwise a late answer could mark a different engine.
      const bool marked = slot.with([&](std::optional<ModelServerProcess>& held) {
        if (!held || held->generation != generation) return false;
        held->ready = true;
        return true;
      });
      if (marked) return {};
      continue;  // replaced meanwhile: the next cycle tells why
    }
    // Tested after the request, so an answer in the last cycle still succeeds, and the wait can
    // pass the limit by about one request and one pause.
    if (Clock::now() - start > options.limit) return fail(StartFailureKind::timed_out, kLoadTimeoutText);
    std::this_thread::sleep_for(options.poll);
  }
}

}  // namespace quillark
