// quillark-pdftext: the text layer of a PDF read from standard input, written to standard output.
//
// Runs as a child of Quillark so that a crash of the PDF library on a malformed file ends only this
// process. Exit 0 with the text of every page (each followed by a line break); exit 2 with a short
// reason on standard error when the document cannot be read or is locked. It caps its own address
// space and CPU time, so a hostile file cannot exhaust the machine; the parent adds a wall-clock limit.
// Built without sanitizers: an address-space limit and AddressSanitizer's shadow memory do not mix.
#include <sys/resource.h>
#include <unistd.h>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr rlim_t kAddressSpace = rlim_t{4} << 30;
constexpr rlim_t kCpuSeconds = 90;

void limit(int resource, rlim_t value) {
  rlimit r{value, value};
  setrlimit(resource, &r);
}

bool read_all(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) return false;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

int fail(const char* reason) {
  std::fputs(reason, stderr);
  return 2;
}

}  // namespace

int main() {
  limit(RLIMIT_AS, kAddressSpace);
  limit(RLIMIT_CPU, kCpuSeconds);
  // The library's own diagnostics would mix into our reason; keep them out.
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);

  std::string bytes;
  if (!read_all(STDIN_FILENO, bytes)) return fail("cannot read the document");
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return fail("the file is damaged or is not a PDF document");
  // Pages of a locked document must not be touched: the library crashes on them.
  if (doc->is_locked()) return fail("the document is encrypted with a password");
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const poppler::byte_array text = page->text().to_utf8();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : fail("cannot write the text");
}
