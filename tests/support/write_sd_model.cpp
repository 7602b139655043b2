// quillark-write-sd-model OUT: writes the tiny SD 1.x test model (support/sd_model_writer.h) to OUT.
// quillark-write-sd-model --unet OUT: writes its UNet alone to OUT.
#include <cstdio>
#include <exception>
#include <string>

#include "support/sd_model_writer.h"

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && std::string(argv[1]) == "--unet")) {
    std::fprintf(stderr, "usage: quillark-write-sd-model OUT | --unet OUT\n");
    return 2;
  }
  try {
    if (argc == 3) {
      const auto size = quillark::testing::write_tiny_sd1_unet(argv[2]);
      std::printf("%s: %llu bytes\n", argv[2], static_cast<unsigned long long>(size));
      return 0;
    }
    const auto size = quillark::testing::write_tiny_sd1(argv[1]);
    std::printf("%s: %llu bytes\n", argv[1], static_cast<unsigned long long>(size));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillark-write-sd-model: %s\n", e.what());
    return 1;
  }
}
