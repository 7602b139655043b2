// quillark-test-chat-home <root> <port>: prepares a home for the page tests that chat with the real
// llama.cpp server: an installed engine (QUILLARK_LLAMA_SERVER), a tiny random-weight model written
// with the tokenizer of QUILLARK_VOCAB_GGUF under <root>/models, and settings for it (the given port,
// two threads, no speculative decoding, whose drafts would keep speed samples from being recorded).
// The test host then runs with HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME at "home",
// "data", "config" and "cache" under <root>.
//
// Prints one JSON line: {"model": <path>} or, when the engine or the tokenizer is missing,
// {"missing": <why>}.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "engine/engine_record.h"
#include "settings/settings.h"
#include "settings/settings_file.h"
#include "support/gguf_writer.h"
#include "util/json.h"

namespace fs = std::filesystem;
using namespace quillark;

namespace {

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: quillark-test-chat-home <root> <port>\n";
    return 2;
  }
  const fs::path root = argv[1];
  const int port = std::atoi(argv[2]);
  const std::string cache = env_or("QUILLARK_TEST_ENGINE_DIR", env_or("HOME", "/root") + "/.cache/quillark-test");
  const fs::path server = env_or("QUILLARK_LLAMA_SERVER", cache + "/build/bin/llama-server");
  const fs::path vocab = env_or("QUILLARK_VOCAB_GGUF", cache + "/llama.cpp/models/ggml-vocab-llama-spm.gguf");
  if (!fs::exists(server) || !fs::exists(vocab)) {
    std::cout << write_json_compact(Json{{"missing", "no llama-server or vocabulary (run scripts/test-engine)"}})
              << "\n";
    return 0;
  }
  const fs::path data = root / "data";
  for (const char* d : {"home", "data", "config", "cache"}) fs::create_directories(root / d);
  const fs::path model = root / "models" / "tester__tiny-chat" / "tiny-chat-F32.gguf";
  fs::create_directories(model.parent_path());
  testing::write_tiny_llama(model, vocab, {.layers = 2, .width = 64, .context = 8192});

  EngineRecordOptions engine{data / "Quillark" / "engines", std::nullopt};
  fs::create_directories(engine.engines_dir);
  if (!write_engine_info(EngineInfo{"b0000", "cpu", server.string()}, engine)) return 1;
  Settings settings = default_settings();
  settings.models_dir = (root / "models").string();
  settings.port = port;
  settings.perf_spec = "off";
  settings.custom_args[model.string()] = "-t 2";
  if (!save_settings_file(settings, DataDirs{std::nullopt, data})) return 1;
  std::cout << write_json_compact(Json{{"model", model.string()}}) << "\n";
  return 0;
}
