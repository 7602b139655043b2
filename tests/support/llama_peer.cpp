/*
 * Starts a llama-server process on a freshly written tiny model and holds the constructor until
 * the server is ready. The paths of the program and the vocabulary come from environment
 * variables, with a cache folder as the fallback. A test asks for the missing parts first, since
 * the constructor throws when the server cannot be started or does not become ready.
 */
#include "support/llama_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/gguf_writer.h"

namespace quillark::testing {
namespace {

namespace fs = std::filesystem;

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset, so the fallback applies.
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

fs::path engine_cache() {
  return env_or("QUILLARK_TEST_ENGINE_DIR", env_or("HOME", "/root") + "/.cache/quillark-test");
}

}  // namespace

fs::path llama_server_path() {
  return env_or("QUILLARK_LLAMA_SERVER", (engine_cache() / "build/bin/llama-server").string());
}
fs::path llama_vocab_path() {
  return env_or("QUILLARK_VOCAB_GGUF", (engine_cache() / "llama.cpp/models/ggml-vocab-llama-spm.gguf").string());
}

int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address still has port 0 here, so the kernel picks a free one, and getsockname writes the
  // choice back into addr.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("no free port");
  return ntohs(addr.sin_port);
}

std::optional<std::string> llama_peer_missing() {
  if (fs::exists(llama_server_path()) && fs::exists(llama_vocab_path())) return std::nullopt;
  return "no llama-server at " + llama_server_path().string() + " or no vocabulary at " + llama_vocab_path().string() +
         " (run scripts/test-engine)";
}

LlamaPeer::LlamaPeer(const std::vector<std::string>& extra_args) {
  // The temporary folder is a member and already exists when this body runs, so the model path can
  // be used here.
  const fs::path model = model_id();
  write_tiny_llama(model, llama_vocab_path(), {.layers = 2, .width = 64});
  port_ = free_loopback_port();
  SpawnOptions options;
  // clang-format off
  options.argv = {llama_server_path().string(), "-m", model.string(), "--host", "127.0.0.1", "--port",
                  std::to_string(port_), "-t", "2", "-c", "256", "-ngl", "0"};
  // clang-format on
  options.argv.insert(options.argv.end(), extra_args.begin(), extra_args.end());
  options.stdout_mode = OutputMode::discard;
  // Captured so that the exception below can show why the server failed to start.
  options.stderr_mode = OutputMode::capture;
  auto child = spawn(options);
  if (!child) throw std::runtime_error(child.error());
  child_ = std::move(*child);
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(std::chrono::seconds(1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto res = client.Get("/health"); res && res->status == 200) return;
    // A server that has already ended will not answer, so the wait stops here instead of running
    // out its 60 seconds.
    if (auto ended = child_->try_wait(); ended && *ended) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("llama-server did not become ready:\n" + child_->take_stderr());
}

std::string LlamaPeer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace quillark::testing
