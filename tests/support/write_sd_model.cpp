// quillark-write-sd-model OUT: writes the tiny SD 1.x test model (support/sd_model_writer.h) to OUT.
// quillark-write-sd-model --parts FOLDER: writes it as three part files into FOLDER.
#include <cstdio>
#include <exception>
#include <string>

#include "support/sd_model_writer.h"

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && std::string(argv[1]) == "--parts")) {
    std::fprintf(stderr, "usage: quillark-write-sd-model OUT | --parts FOLDER\n");
    return 2;
  }
  try {
    if (argc == 3) {
      const auto files = quillark::testing::write_tiny_sd1_parts(argv[2]);
      std::printf("%s\n%s\n%s\n", files.diffusion.c_str(), files.clip_l.c_str(), files.vae.c_str());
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
