// libFuzzer target for the GGUF reader: every input is a file that `read_gguf_info`,
// `read_projector_dims` and `sniff_model_file` read, and a name for the split-set and model-name rules.
// Built only with -DQUILLARK_FUZZ=ON and clang (see CMakeLists.txt beside it); the seed corpus is in
// corpus/gguf.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gguf/gguf.h"
#include "gguf/model_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input as a file in memory: the reader opens it by path like any model file.
  int fd = ::memfd_create("gguf-fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  std::size_t written = 0;
  while (written < size) {
    ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) std::abort();
    written += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  (void)quillark::read_gguf_info(path);
  (void)quillark::read_projector_dims(path);
  (void)quillark::sniff_model_file(path, "fuzz.gguf");
  ::close(fd);

  // The first line of the input as a file name for the name rules.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string name(text.substr(0, std::min<std::size_t>(text.find('\n'), 256)));
  (void)quillark::split_set_paths(std::filesystem::path("/m") / name);
  (void)quillark::is_later_split_part(std::filesystem::path("/m") / name);
  (void)quillark::model_base_name(name);
  (void)quillark::normalise_model_key(name);
  return 0;
}
