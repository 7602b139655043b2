// A child for the process-layer tests: ends the way its first argument asks, or reports what it was
// given. Built without sanitizers, so its signals are its own.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) std::exit(3);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  if (mode == "segv") raise(SIGSEGV);
  if (mode == "bus") raise(SIGBUS);
  if (mode == "ill") raise(SIGILL);
  if (mode == "abort") std::abort();
  if (mode == "fds") {
    // Every open descriptor but the one reading the listing.
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 4;
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == dirfd(dir)) continue;
      std::printf("%s\n", e->d_name);
    }
    closedir(dir);
    return 0;
  }
  if (mode == "sigpipe") {
    struct sigaction current {};
    sigaction(SIGPIPE, nullptr, &current);
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    std::printf("%s %s\n", current.sa_handler == SIG_IGN ? "ignored" : "default",
                sigismember(&mask, SIGPIPE) ? "blocked" : "unblocked");
    return 0;
  }
  if (mode == "spew" && argc > 2) {
    // argv[2] bytes to each of stdout and stderr, interleaved in 64 KiB pieces.
    size_t left = std::strtoull(argv[2], nullptr, 10);
    std::vector<char> out(64 * 1024, 'o');
    std::vector<char> err(64 * 1024, 'e');
    while (left > 0) {
      const size_t n = left < out.size() ? left : out.size();
      write_all(1, out.data(), n);
      write_all(2, err.data(), n);
      left -= n;
    }
    return 0;
  }
  return 2;
}
