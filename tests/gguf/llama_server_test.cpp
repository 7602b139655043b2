// A tiny model written by the test writer, read by our reader, planned by our planner and loaded by
// the real llama.cpp server that scripts/test-engine builds: "/health" answers 200 and a streamed chat
// completion returns tokens.
//
// The server comes from QUILLARK_LLAMA_SERVER and the tokenizer from QUILLARK_VOCAB_GGUF (exported by
// scripts/test), else from the cache scripts/test-engine fills. Missing, the test fails under CI
// (CI=true) and is skipped in a developer's ad-hoc run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "gguf/gguf.h"
#include "hardware/fit.h"
#include "platform/process.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

fs::path engine_cache() {
  return env_or("QUILLARK_TEST_ENGINE_DIR", env_or("HOME", "/root") + "/.cache/quillark-test");
}

// A port of 127.0.0.1 that was free a moment ago.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(RealLlamaServer, LoadsATinyWrittenModelAndStreamsTokens) {
  const fs::path server = env_or("QUILLARK_LLAMA_SERVER", (engine_cache() / "build/bin/llama-server").string());
  const fs::path vocab =
      env_or("QUILLARK_VOCAB_GGUF", (engine_cache() / "llama.cpp/models/ggml-vocab-llama-spm.gguf").string());
  if (!fs::exists(server) || !fs::exists(vocab)) {
    const std::string why = "no llama-server at " + server.string() + " or no vocabulary at " + vocab.string() +
                            " (run scripts/test-engine)";
    if (env_or("CI", "") == "true") FAIL() << why;
    GTEST_SKIP() << why;
  }

  testing::TempDir dir;
  const fs::path model = dir / "tiny-llama-F32.gguf";
  testing::write_tiny_llama(model, vocab, {.layers = 2, .width = 64});

  auto info = read_gguf_info(model);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->arch, "llama");
  EXPECT_EQ(info->block_count, 2u);
  EXPECT_EQ(info->embedding_length, 64u);
  EXPECT_EQ(info->file_type, "F32");

  // The planner's options for this machine shape are the server's base options, as at a real start.
  HardwareInfo no_gpu;
  no_gpu.memory.available_bytes = 16ull << 30;
  FitInput shape{.size_bytes = info->total_bytes,
                 .layers = info->block_count,
                 .kv_heads = info->head_count_kv,
                 .head_dim = info->embedding_length / info->head_count};
  FitPlan plan = plan_model_fit(no_gpu, shape, 256);
  ASSERT_EQ(plan.args.front(), "-ngl");
  ASSERT_EQ(plan.args.back(), "--no-mmap");

  const int port = free_port();
  ASSERT_GT(port, 0);
  SpawnOptions options;
  options.argv = {
      server.string(), "-m", model.string(), "--host", "127.0.0.1", "--port", std::to_string(port), "-t", "2"};
  options.argv.insert(options.argv.end(), plan.args.begin(), plan.args.end());
  options.stdout_mode = OutputMode::capture;
  options.stderr_mode = OutputMode::capture;
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error();

  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(1));
  client.set_read_timeout(std::chrono::seconds(30));
  int health = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto res = client.Get("/health"); res && res->status == 200) {
      health = 200;
      break;
    }
    if (auto ended = child->try_wait(); ended && *ended) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(health, 200) << "server output:\n" << child->take_stderr();

  Json request = {{"messages", Json::array({Json{{"role", "user"}, {"content", "Hello"}}})},
                  {"stream", true},
                  {"max_tokens", 8},
                  {"temperature", 0}};
  auto res = client.Post("/v1/chat/completions", request.dump(), "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  ASSERT_EQ(res->status, 200) << res->body;
  const std::string& body = res->body;
  int content_chunks = 0;
  bool done = false;
  // Server-sent events: one "data: {json}" line per chunk, "data: [DONE]" at the end.
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t end = body.find('\n', pos);
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with("data: ")) continue;
    std::string data = line.substr(6);
    if (data == "[DONE]") {
      done = true;
      continue;
    }
    Json chunk = Json::parse(data);
    const Json& delta = chunk["choices"][0]["delta"];
    if (delta.contains("content") && delta["content"].is_string() && !delta["content"].get<std::string>().empty()) {
      ++content_chunks;
    }
  }
  EXPECT_TRUE(done) << body;
  EXPECT_GE(content_chunks, 1) << body;

  ASSERT_TRUE(child->kill());
  ASSERT_TRUE(child->wait());
}

}  // namespace
}  // namespace quillark
