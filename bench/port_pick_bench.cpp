// The image engine's port pick with its claim (`claim_free_loopback_port`) beside the pick by bind alone
// that it extends (`first_free_loopback_port`, as the model server's pick still is), over the same
// range: once with its first port free, once with its first ten held by listeners. Rounds interleave
// the two; each round times a batch of picks; medians per pick are printed with the load average.
//
//   build-bench/bench/port_pick_bench [ROUNDS=15]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "platform/loopback_port.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPicksPerRound = 200;

// A listener on 127.0.0.1:`port`; -1 when it cannot be bound.
int listen_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Microseconds per call of `pick`, over one batch.
template <class Pick>
double per_pick_us(const Pick& pick) {
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kPicksPerRound; ++i) pick();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kPicksPerRound;
}

}  // namespace

int main() {
  const int rounds = std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 15;
  char pattern[] = "/tmp/quillark-port-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path claims = std::filesystem::path(pattern) / "claims";
  const std::uint16_t first = quillark::first_free_loopback_port(20000, 2000).value_or(20000);

  std::printf("load average before: %s\n", quillark::bench::load_average().c_str());
  std::printf(
      "| case | bind alone (median, µs per pick) | with the claim (median, µs per pick) | ratio ours / bind alone |\n");
  std::printf("|---|---:|---:|---:|\n");
  for (const int held : {0, 10}) {
    std::vector<int> listeners;
    for (int i = 0; i < held; ++i) listeners.push_back(listen_on(static_cast<std::uint16_t>(first + i)));
    std::vector<double> bind_alone;
    std::vector<double> claimed;
    for (int r = 0; r < rounds; ++r) {
      bind_alone.push_back(per_pick_us([&] { (void)quillark::first_free_loopback_port(first, 100); }));
      claimed.push_back(per_pick_us([&] { (void)quillark::claim_free_loopback_port(first, 100, claims); }));
    }
    for (const int fd : listeners) {
      if (fd >= 0) ::close(fd);
    }
    const double ours = quillark::bench::median(claimed);
    const double peer = quillark::bench::median(bind_alone);
    std::printf("| first %d of 100 ports held | %.1f | %.1f | %.2f |\n", held, peer, ours, ours / peer);
  }
  std::printf("load average after: %s\n", quillark::bench::load_average().c_str());
  std::filesystem::remove_all(pattern);
  return 0;
}
