// Reads each path given as `read_image` does and prints the size of the file, the length of the data
// URL and the process's peak resident memory so far: the unit of work scripts/bench-works times
// against `base64 -w0`.
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>

#include "imagegen/works/picture_transfer.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    auto url = quillark::read_image(argv[i]);
    if (!url) {
      std::fprintf(stderr, "%s: %s\n", argv[i], url.error().c_str());
      return 1;
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%s\tfile %ju bytes\turl %zu bytes\tpeak %ld KiB\n", argv[i],
                static_cast<std::uintmax_t>(std::filesystem::file_size(argv[i])), url->size(), usage.ru_maxrss);
  }
  return 0;
}
