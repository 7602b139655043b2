// A picture job's reply handling beside `base64 -d`: a reply of 16 MiB of Base64 (one picture in
// data-URL form inside {"images": [...]}) read, decoded and written as a new file (`read_image_reply`,
// `save_reply_picture`), against coreutils decoding the bare Base64 of the same picture into a file. Rounds
// interleaved; medians and the ratio.
//
//   scripts/bench-image-job        # ROUNDS=7 by default
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "imagegen/jobs/image_job.h"
#include "util/atomic_file.h"
#include "util/text.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// `base64 -d in > out`, waited for.
bool run_base64_decode(const std::filesystem::path& in, const std::filesystem::path& out) {
  // The child turns into `base64` and the parent only waits, so the peer's time holds the fork,
  // the exec and the whole run.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // `_exit` ends the child without flushing stdio buffers copied from the parent; the code 127
    // makes the parent return false.
    if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(127);
    ::execlp("base64", "base64", "-d", in.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  // A failed fork gives -1, and the `pid > 0` test then stops before waitpid, where -1 would mean
  // any child.
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
  using namespace quillark;
  const int rounds = std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 7;
  // 16,777,216 / 4 * 3 = 12,582,912 bytes. The count divides by 3, so the Base64 is exactly 16 MiB
  // with no `=` padding.
  const std::size_t picture_bytes = 16u * 1024 * 1024 / 4 * 3;  // 16 MiB of Base64

  std::string picture(picture_bytes, '\0');
  // The fixed seed gives the same picture in every run, so runs can be compared.
  std::mt19937_64 random(42);
  for (char& c : picture) c = static_cast<char>(random());
  const std::string b64 = encode_base64(picture);
  const std::string reply = R"({"images":["data:image/png;base64,)" + b64 + R"("]})";

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quillark-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path b64_file = dir / "picture.b64";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // first round reads it.
  std::ofstream(b64_file, std::ios::binary) << b64;

  std::vector<double> ours, peer, reading, decoding;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    auto images = read_image_reply(reply);
    reading.push_back(seconds_since(start));
    const auto decode_start = Clock::now();
    // A failed read is turned into the same expected type as a failed save, so the one check below
    // covers both.
    auto written = images ? save_reply_picture(dir / "ours.png", images->images().front())
                          : tl::expected<std::filesystem::path, SavePictureError>(
                                tl::unexpected(SavePictureError{false, images.error()}));
    decoding.push_back(seconds_since(decode_start));
    // Counted from `start`, this spans the reading and the decoding, and is taken before the size
    // check so that stays out of it.
    ours.push_back(seconds_since(start));
    if (!written || std::filesystem::file_size(*written) != picture_bytes) {
      std::fprintf(stderr, "our path failed\n");
      return 1;
    }
    // Removed outside the timed part, so the next round again creates a new file.
    std::filesystem::remove(*written);

    start = Clock::now();
    const bool ok = run_base64_decode(b64_file, dir / "peer.png");
    peer.push_back(seconds_since(start));
    // `ok` is tested first, since file_size throws when the file does not exist.
    if (!ok || std::filesystem::file_size(dir / "peer.png") != picture_bytes) {
      std::fprintf(stderr, "base64 -d failed\n");
      return 1;
    }
    std::filesystem::remove(dir / "peer.png");
  }
  std::filesystem::remove_all(dir);

  const double o = bench::median(ours), p = bench::median(peer);
  std::printf("load average: %s\n", bench::load_average().c_str());
  std::printf("reply of %zu bytes (%zu bytes of Base64), %d rounds\n", reply.size(), b64.size(), rounds);
  std::printf("| case | peer (median) | ours (median) | ratio ours / peer |\n|---|---|---|---|\n");
  std::printf("| 16 MiB Base64 to a file | base64 -d: %.3f s | read, decode, create new: %.3f s | %.2f |\n", p, o,
              o / p);
  // These are medians of their own series, so the two need not add up to the median of the whole.
  std::printf("of ours: reading the reply %.3f s, decoding and writing %.3f s\n", bench::median(reading),
              bench::median(decoding));
  return 0;
}
