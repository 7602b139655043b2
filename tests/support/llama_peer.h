// The real llama.cpp server as a test peer: a tiny random-weight model written by the GGUF writer,
// served on a free port of 127.0.0.1.
//
// The server comes from QUILLARK_LLAMA_SERVER and the tokenizer from QUILLARK_VOCAB_GGUF (exported by
// scripts/test), else from the cache scripts/test-engine fills. `llama_peer_missing` tells a test to
// fail (under CI=true) or skip. Test code only: errors throw std::runtime_error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace quillark::testing {

// Why the real server cannot run here, or nothing when it can.
std::optional<std::string> llama_peer_missing();

// The real server's program and the vocabulary GGUF its tiny models take their tokenizer from.
std::filesystem::path llama_server_path();
std::filesystem::path llama_vocab_path();

// A port of 127.0.0.1 that was free a moment ago (bound and released).
int free_loopback_port();

class LlamaPeer {
 public:
  // Writes the model, starts the server with `extra_args` and waits until "/health" answers 200.
  explicit LlamaPeer(const std::vector<std::string>& extra_args = {});

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  // The model id the server lists: the model file's path as given to it.
  std::string model_id() const { return (dir_ / "tiny-llama-F32.gguf").string(); }

 private:
  TempDir dir_;
  int port_ = 0;
  std::optional<Child> child_;
};

}  // namespace quillark::testing
