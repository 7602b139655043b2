// quillark-write-model: writes a loadable random-weight llama model with the tokenizer of a vocabulary
// GGUF, for tests that are not C++ (the page tests drive the real engine on such models).
//
//   quillark-write-model OUT.gguf VOCAB.gguf [layers width ffn context [name]]
//
// Exits 0 after writing, 2 on bad arguments, 1 when writing fails (the message on standard error).
#include <cstdio>
#include <exception>
#include <string>

#include "support/gguf_writer.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 7 && argc != 8) {
    std::fprintf(stderr, "usage: %s OUT.gguf VOCAB.gguf [layers width ffn context [name]]\n", argv[0]);
    return 2;
  }
  quillark::testing::TinyLlama shape;
  try {
    if (argc >= 7) {
      shape.layers = static_cast<std::uint32_t>(std::stoul(argv[3]));
      shape.width = static_cast<std::uint32_t>(std::stoul(argv[4]));
      shape.ffn = static_cast<std::uint32_t>(std::stoul(argv[5]));
      shape.context = static_cast<std::uint32_t>(std::stoul(argv[6]));
    }
    if (argc == 8) shape.name = argv[7];
    quillark::testing::write_tiny_llama(argv[1], argv[2], shape);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
