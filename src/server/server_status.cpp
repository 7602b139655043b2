/*
 * Answers status and load-progress queries from the process held in the server slot and turns the
 * answers into JSON for the page. Each query runs wholly inside the slot's `with`, so the check
 * for a held process and the copy of its fields see one state. The progress query also writes to
 * the slot: it leaves a byte sample from which the next call derives the speed. Its stage text
 * comes from matching recent engine log lines against a table of key words.
 */
#include "server/server_status.h"

#include <algorithm>

#include "commands/dispatch.h"
#include "platform/sysinfo.h"
#include "server/crash_watch.h"
#include "util/text.h"

namespace quillark {

Json server_status_json(const ServerStatus& s) {
  Json out = Json::object();
  out["running"] = s.running;
  out["ready"] = s.ready;
  out["port"] = s.port;
  out["model_path"] = s.model_path;
  out["model_name"] = s.model_name;
  out["command"] = s.command;
  out["api_key"] = s.api_key;
  return out;
}

ServerStatus server_status_snapshot(ServerSlot& slot) {
  return slot.with([](std::optional<ModelServerProcess>& held) {
    if (!held) return ServerStatus{};
    // A failed poll does not count as an exit: only a poll that succeeds and carries an exit
    // status gives the empty answer.
    Result<std::optional<ExitStatus>> polled = held->child.try_wait();
    if (polled && *polled) {
      // Died before readiness: cleared here without a record. After readiness the crash watcher
      // reports it at its next check.
      if (!held->ready) diagnose_server_exit(held, nullptr);
      return ServerStatus{};
    }
    return ServerStatus{true,          held->ready,  held->port, held->model_path, held->model_name,
                        held->command, held->api_key};
  });
}

void emit_server_status(CommandHost& host, const ServerStatus& status) {
  try {
    host.emit("server-status", server_status_json(status));
  } catch (...) {
  }
}

Json load_progress_json(const LoadProgress& p) {
  Json out = Json::object();
  out["running"] = p.running;
  out["ready"] = p.ready;
  out["stage"] = p.stage;
  out["read_bytes"] = p.read_bytes;
  out["total_bytes"] = p.total_bytes;
  out["fraction"] = p.fraction;
  out["speed_bps"] = p.speed_bps;
  out["elapsed_s"] = p.elapsed_s;
  out["last_log"] = p.last_log;
  return out;
}

std::string loading_stage(const std::vector<std::string>& newest_first) {
  struct Row {
    std::vector<std::string_view> any;
    std::string_view stage;
  };
  // Rows are tried from the top for each line, so "llama_kv_cache: offload" gives the cache stage,
  // not the weights stage. The words must be lower case because the line is lowered before the
  // search.
  static const std::vector<Row> rows = {
      {{"warming up", "warmup"}, "预热模型（第一次计算）"},
      {{"clip_model_loader", "mtmd", "mmproj"}, "加载看图模块"},
      {{"llama_kv_cache", "llama_context", "kv cache"}, "分配对话缓存"},
      {{"load_tensors", "offload", "model buffer size"}, "读取模型权重"},
      {{"llama_model_loader", "print_info"}, "读取模型信息"},
      {{"ggml_cuda_init", "ggml_vulkan"}, "初始化显卡"},
  };
  for (const std::string& line : newest_first) {
    const std::string lower = ascii_lower(line);
    for (const Row& row : rows) {
      for (std::string_view word : row.any) {
        if (lower.find(word) != std::string::npos) return std::string(row.stage);
      }
    }
    if (lower.find("found") != std::string::npos && lower.find("device") != std::string::npos) return "初始化显卡";
  }
  return "启动推理引擎";
}

double load_fraction(bool ready, bool stream_load, std::uint64_t read_bytes, std::uint64_t total_bytes) {
  if (ready) return 1.0;
  // The zero check also keeps the division below from running without a known size.
  if (!stream_load || total_bytes == 0) return -1.0;
  // 50 of 200 bytes gives 0.25, and 300 of 200 is held at 0.99, so 1.0 is left to mean ready.
  return std::min(static_cast<double>(read_bytes) / static_cast<double>(total_bytes), 0.99);
}

std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < count; ++chars) {
    // Steps over one byte, then over the continuation bytes (binary 10xxxxxx) that belong to it,
    // so the cut falls between characters: "aé" with count 2 keeps 3 bytes.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

LoadProgress load_progress(ServerSlot& slot, EngineLog& ring, const LoadProgressOptions& options) {
  return slot.with([&](std::optional<ModelServerProcess>& held) {
    LoadProgress p;
    if (!held) return p;
    const auto now = std::chrono::steady_clock::now();
    p.running = true;
    p.ready = held->ready;
    p.read_bytes = read_process_read_bytes(options.proc_root, held->child.pid()).value_or(0);
    p.total_bytes = held->total_bytes;
    // Without an earlier sample, or with one too recent, the speed stays 0.0.
    if (held->last_sample && now - held->last_sample->first > options.min_sample_gap) {
      const double seconds = std::chrono::duration<double>(now - held->last_sample->first).count();
      const std::uint64_t before = held->last_sample->second;
      // A counter below the previous sample, also when it could not be read and became 0, counts
      // as no progress; the unsigned subtraction would wrap. 50,000,000 more bytes in 0.5 s give
      // 100,000,000.
      p.speed_bps = static_cast<double>(p.read_bytes > before ? p.read_bytes - before : 0) / seconds;
    }
    held->last_sample = std::pair{now, p.read_bytes};
    p.fraction = load_fraction(p.ready, held->stream_load, p.read_bytes, p.total_bytes);
    std::vector<std::string> newest_first = ring.last_lines(60);
    // Both the stage search and `last_log` need the newest line first.
    std::reverse(newest_first.begin(), newest_first.end());
    p.stage = p.ready ? std::string("已就绪") : loading_stage(newest_first);
    p.elapsed_s =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - held->started).count());
    p.last_log = newest_first.empty() ? std::string() : first_characters(newest_first.front(), 160);
    return p;
  });
}

std::vector<std::string> server_logs(EngineLog& ring) { return ring.lines(); }

}  // namespace quillark
