// The MCP client's costs:
//  - the event-stream parser on one 10 MB event arriving in 16 KiB pieces (and 1 and 5 MB, to see that
//    the time per byte stays flat: linear time), as Google Benchmark functions;
//  - the "echo" round trip to server-everything over stdio and Streamable HTTP with 8 calls in flight,
//    ours (the registry and connection of the program) against the MCP SDK's Client on the same server
//    in the same run (bench/mcp_sdk_echo.mjs), as p50 and p99 and the ratio ours / SDK; the four cases
//    interleaved round by round, medians of the rounds.
//
//   mcp_bench [--calls N] [--rounds N] [google-benchmark flags]
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_stats.h"
#include "mcp/registry.h"
#include "mcp/sse.h"
#include "platform/process.h"
#include "util/json_reader.h"

namespace {

using namespace quillark;
using Clock = std::chrono::steady_clock;

std::string source(const std::string& p) { return std::string(QUILLARK_SOURCE_DIR) + "/" + p; }
std::string everything() {
  return source("tests/js/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
}

// The argument is the event's size in MiB. The buffer is parsed after every piece, as a client
// reading from a socket would do, so a parser that scanned from the start each time would show
// time growing with the square of the size.
void BM_SseEventInPieces(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  // The blank line ends the event. With 1 MiB of `x` the body is 1,048,584 bytes: 64 full pieces
  // and a last one of 8 bytes that holds both newlines, so the event can only complete on the
  // final append.
  const std::string body = "data: " + std::string(size, 'x') + "\n\n";
  constexpr std::size_t kPiece = 16 * 1024;
  for (auto _ : state) {
    SseEventBuffer buffer;
    std::size_t events = 0;
    for (std::size_t at = 0; at < body.size(); at += kPiece) {
      // substr cuts the last piece at the end of the body, so `at + kPiece` may pass it.
      buffer.append(std::string_view(body).substr(at, kPiece));
      events += buffer.parse_sse_events().size();
    }
    if (events != 1) state.SkipWithError("no event");
  }
  // Reports bytes per second, which stays level across the three sizes when the time is linear.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SseEventInPieces)->Arg(1)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond);

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

// Starts a registry with the single server "b", keeps `inflight` threads calling its echo tool
// until `calls` calls are done, and returns percentiles in milliseconds. `server_entry` is JSON
// text that is pasted into the config as the server's value.
Percentiles ours(const std::string& server_entry, int calls, int inflight) {
  // Declared before the registry, which gets a pointer to it, so it is destroyed after the
  // registry.
  TaskRuntime runtime;
  McpOptions options;
  options.config_file = std::filesystem::temp_directory_path() / "quillark-mcp-bench.json";
  options.runtime = &runtime;
  McpRegistry registry(options);
  if (!registry.apply_mcp_config(R"({"b": )" + server_entry + "}")) throw std::runtime_error("config");
  // Waits up to 3000 * 10 ms = 30 s for the server to leave "starting", so its start-up is not
  // part of the call times.
  for (int i = 0; i < 3000 && registry.list_server_status()[0].state == "starting"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (registry.list_server_status()[0].state != "ready")
    throw std::runtime_error(registry.list_server_status()[0].error);
  std::mutex mu;
  std::vector<double> times;
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  const Json args = {{"message", "ping 你好"}};
  for (int w = 0; w < inflight; ++w) {
    workers.emplace_back([&] {
      // Each fetch_add claims one call, so the threads share the work without a fixed split. With
      // 2000 calls, the values 0 to 1999 run and a thread that draws 2000 or more stops.
      while (next.fetch_add(1) < calls) {
        const auto start = Clock::now();
        auto r = registry.call_tool("b", "echo", args);
        // Taken before the lock, so waiting for other threads to store their times is not counted
        // as round trip.
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!r) throw std::runtime_error(r.error());
        std::lock_guard lock(mu);
        times.push_back(ms);
      }
    });
  }
  // After the joins no thread touches `times`, so it is sorted and read without the lock.
  for (auto& w : workers) w.join();
  registry.stop_all_mcp_servers();
  std::sort(times.begin(), times.end());
  // Picks the sorted value at index q * n, capped at the last one: of 2000 times, p50 is
  // times[1000] and p99 is times[1980].
  auto pick = [&](double q) { return times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))]; };
  return {pick(0.5), pick(0.99)};
}

// Runs the same load in a node process. `target` is the server's script for "stdio" and its URL
// for "http"; the percentiles come back as JSON on the first line of output.
Percentiles sdk(const std::string& transport, const std::string& target, int calls, int inflight) {
  SpawnOptions o;
  o.argv = {"node",
            source("bench/mcp_sdk_echo.mjs"),
            source("tests/js/node_modules/@modelcontextprotocol/sdk"),
            transport,
            target,
            std::to_string(calls),
            std::to_string(inflight)};
  o.stderr_mode = OutputMode::discard;
  auto r = run(o, std::chrono::minutes(5));
  if (!r || !r->status.success()) throw std::runtime_error("the SDK client failed");
  Json j = *parse_json(r->out.substr(0, r->out.find('\n')));
  return {j["p50_ms"].get<double>(), j["p99_ms"].get<double>()};
}

}  // namespace

namespace {

// Binding to port 0 lets the kernel choose a port, and getsockname reads the choice back. The
// socket is closed before returning so that the server can bind the number itself.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

using bench::load_average;
using bench::median;

// Per case: the p50 and p99 of every round.
struct Rounds {
  std::vector<double> p50, p99;
  void add(Percentiles p) {
    p50.push_back(p.p50);
    p99.push_back(p.p99);
  }
};

// The four cases run interleaved (ours, then the SDK, per transport, in every round), so a change of
// the machine's load touches them alike; the table gives the medians of the rounds' percentiles.
void round_trips(int calls, int rounds) {
  constexpr int kInflight = 8;
  const int port = free_port();
  SpawnOptions o;
  // This one HTTP server runs through all rounds and serves both clients; the stdio cases get a
  // command to start instead.
  o.argv = {"node", everything(), "streamableHttp"};
  o.env = {{"PORT", std::to_string(port)}};
  o.stdout_mode = OutputMode::discard;
  o.stderr_mode = OutputMode::lines;
  // Shared pointers captured by value keep the promise and the flag alive for as long as the
  // callback exists, even past this function.
  auto up = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::once_flag>();
  o.on_stderr_line = [up, once](std::string_view line) {
    // More than one line may mention a port, and a second set_value would throw, so only the first
    // match sets the promise.
    if (line.find("port") != std::string_view::npos) std::call_once(*once, [&] { up->set_value(); });
  };
  auto server = spawn(o);
  if (!server) throw std::runtime_error(server.error());
  // Goes on as soon as such a line is seen, or after 60 s at the latest.
  up->get_future().wait_for(std::chrono::seconds(60));
  const std::string url = fmt::format("http://127.0.0.1:{}/mcp", port);
  // Doubled braces are fmt's escape for literal ones, so the result is a JSON object with
  // `command` and `args`.
  const std::string stdio_entry = fmt::format(R"({{"command": "node", "args": ["{}", "stdio"]}})", everything());
  const std::string http_entry = fmt::format(R"({{"url": "{}"}})", url);

  std::cout << fmt::format("\nload average before: {}\n", load_average());
  Rounds ours_stdio, sdk_stdio, ours_http, sdk_http;
  for (int r = 0; r < rounds; ++r) {
    ours_stdio.add(ours(stdio_entry, calls, kInflight));
    sdk_stdio.add(sdk("stdio", everything(), calls, kInflight));
    ours_http.add(ours(http_entry, calls, kInflight));
    sdk_http.add(sdk("http", url, calls, kInflight));
    std::cout << fmt::format("round {}: p50 stdio ours {:.3f} SDK {:.3f}, HTTP ours {:.3f} SDK {:.3f} (ms)\n", r + 1,
                             ours_stdio.p50.back(), sdk_stdio.p50.back(), ours_http.p50.back(), sdk_http.p50.back());
  }
  std::cout << fmt::format("load average after: {}\n", load_average());
  std::cout << fmt::format("\necho round trip, {} calls per case and round, {} in flight, medians of {} rounds (ms)\n",
                           calls, kInflight, rounds);
  std::cout << "| transport | ours p50 | ours p99 | SDK p50 | SDK p99 | p50 ours/SDK | p99 ours/SDK |\n";
  std::cout << "|---|---|---|---|---|---|---|\n";
  // `a` is ours and `b` the SDK's; a ratio below 1 means ours was faster.
  auto row = [](const char* name, const Rounds& a, const Rounds& b) {
    const double a50 = median(a.p50), a99 = median(a.p99), b50 = median(b.p50), b99 = median(b.p99);
    std::cout << fmt::format("| {} | {:.3f} | {:.3f} | {:.3f} | {:.3f} | {:.2f} | {:.2f} |\n", name, a50, a99, b50, b99,
                             a50 / b50, a99 / b99);
  };
  row("stdio", ours_stdio, sdk_stdio);
  row("Streamable HTTP", ours_http, sdk_http);
}

}  // namespace

int main(int argc, char** argv) {
  ignore_sigpipe();
  int calls = 2000;
  int rounds = 5;
  // Google Benchmark gets the arguments without the two read here: `mcp_bench --calls 500
  // --benchmark_filter=Sse` leaves the program name and the filter. A `--calls` in last place has
  // no value and is passed on too.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--calls" && i + 1 < argc) {
      calls = std::atoi(argv[++i]);
      continue;
    }
    if (std::string(argv[i]) == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
      continue;
    }
    rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  round_trips(calls, rounds);
  // `_exit` does not flush stdio, so without this the end of the table could be lost when output
  // goes to a file or pipe. std::cout is synchronised with stdout by default, so this covers it
  // too.
  std::fflush(stdout);
  _exit(0);
}
