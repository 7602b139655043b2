// The system monitor: the nvidia-smi load line, the fallback rows, the reply's JSON, and samples of this
// machine with a real busy child tracked as the model server.

#include "hardware/monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/app_state.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
// The parser multiplies the memory columns by this factor, so 1024 in a line becomes 1073741824
// bytes.
constexpr std::uint64_t kMiB = 1ull << 20;

// A line holds seven comma-separated columns in the order name, load, memory used, memory total,
// temperature, power and power limit. The two memory columns become whole bytes, the other figures
// floats.
TEST(GpuSampleLine, Fields) {
  const std::optional<GpuSample> row = parse_gpu_sample_line("RTX 4090, 35, 1024, 24564, 45, 60.5, 450");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (GpuSample{"RTX 4090", 35.0f, 1073741824, 25757220864, 45.0f, 60.5f, 450.0f}));

  struct Case {
    const char* line;
    std::optional<GpuSample> expected;
  };
  // A row needs all seven columns, though they may be empty, and an eighth is ignored. An
  // unreadable load, temperature or power becomes nullopt, while unreadable or negative memory
  // becomes 0. Memory is cut to whole MiB before scaling, so 200.9 counts as 200, and 1e3 is read
  // as 1000.
  const Case cases[] = {
      {"A, 10, 100, 200, 50, [N/A], 300", GpuSample{"A", 10.0f, 100 * kMiB, 200 * kMiB, 50.0f, std::nullopt, 300.0f}},
      {"A, [N/A], [N/A], 200.9, [N/A], [N/A], [N/A], extra",
       GpuSample{"A", std::nullopt, 0, 200 * kMiB, std::nullopt, std::nullopt, std::nullopt}},
      {"A, 1, -5, 1e3, 2, 3, 4", GpuSample{"A", 1.0f, 0, 1000 * kMiB, 2.0f, 3.0f, 4.0f}},
      {"A,,,,,,", GpuSample{"A", std::nullopt, 0, 0, std::nullopt, std::nullopt, std::nullopt}},
      {"RTX 4090, 35, 1024", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_gpu_sample_line(c.line), c.expected) << c.line;
}

// The integrated flag decides which GPUs are kept, and list order is preserved. Load is nullopt
// because the hardware record has none, and an unknown used-memory figure turns into 0, as for the
// AMD card.
TEST(GpuSampleLine, FallbackRowsAreTheDiscreteGpus) {
  EXPECT_TRUE(fallback_gpu_rows(std::nullopt).empty());
  HardwareInfo info;
  info.gpus.push_back({"Intel(R) UHD Graphics 770", "intel", 128 * kMiB, std::nullopt, "", true, std::nullopt, 300});
  info.gpus.push_back({"AMD Radeon RX 7900 XTX", "amd", 24576 * kMiB, std::nullopt, "", false, std::nullopt, 960});
  info.gpus.push_back({"NVIDIA GeForce RTX 4060", "nvidia", 8192 * kMiB, 512 * kMiB, "", false, "12.4", 272});
  const std::vector<GpuSample> rows = fallback_gpu_rows(info);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (GpuSample{"AMD Radeon RX 7900 XTX", std::nullopt, 0, 24576 * kMiB}));
  EXPECT_EQ(rows[1], (GpuSample{"NVIDIA GeForce RTX 4060", std::nullopt, 512 * kMiB, 8192 * kMiB}));
}

TEST(SampleJson, KeyOrderAndShortestFloats) {
  SystemSample sample;
  sample.cpu = 12.3f;
  sample.cpu_name = "CPU";
  sample.cores = 8;
  sample.mem_used = 1;
  sample.mem_total = 2;
  // NaN has no JSON form and must come out as null, just like the missing temperature. 0.1f must
  // print as 0.1, not as the longer digits it gets when widened to double.
  sample.gpus.push_back({"G", 0.1f, 3, 4, std::nullopt, std::numeric_limits<float>::quiet_NaN(), 450.0f});
  sample.procs.push_back({"对话模型", 25.5f, 5});
  EXPECT_EQ(write_json_compact(system_sample_json(sample)),
            R"({"cpu":12.3,"cpu_name":"CPU","cores":8,"mem_used":1,"mem_total":2,)"
            R"("gpus":[{"name":"G","util":0.1,"vram_used":3,"vram_total":4,"temp":null,"power":null,)"
            R"("power_limit":450.0}],"procs":[{"name":"对话模型","cpu":25.5,"mem":5}]})");
}

// A system root with the files the sampler reads, and a scripted nvidia-smi.
class FixtureMonitor : public ::testing::Test {
 protected:
  // Each stream is a temporary that closes at the end of its statement, so the contents are on
  // disk before a monitor reads them. The padded first model name checks trimming, and the two
  // processor entries give the core count of 2.
  void SetUp() override {
    fs::create_directories(root / "proc");
    std::ofstream(root / "proc/cpuinfo") << "processor\t: 0\nmodel name\t:  Test CPU  \n\nprocessor\t: 1\n"
                                            "model name\t: Test CPU\n";
    // The baseline is 1000 ticks in total, 800 of them idle. A later test rewrites this line and
    // relies on these numbers.
    std::ofstream(root / "proc/stat") << "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 1 1 1\n";
    std::ofstream(root / "proc/meminfo") << "MemTotal: 1000 kB\nMemAvailable: 2000 kB\n";
  }
  MonitorOptions options(std::optional<std::string> smi) {
    MonitorOptions o;
    o.root = root;
    o.first_pause = std::chrono::milliseconds(0);
    // The output is captured by value because the callback outlives this call. The checks are
    // EXPECT, since ASSERT cannot be used in a function that returns a value.
    o.run = [smi](const std::string& program, const std::vector<std::string>& args) {
      EXPECT_EQ(program, "nvidia-smi");
      EXPECT_EQ(args.size(), 2u);
      return smi;
    };
    return o;
  }

  testing::TempDir temp;
  // Must stay declared after temp, because members are initialised in declaration order and this
  // one reads temp.path().
  fs::path root = temp.path();
};

TEST_F(FixtureMonitor, GpuRowsAndFallback) {
  const std::vector<GpuSample> fallback = {{"Cached GPU", std::nullopt, 0, 8192 * kMiB}};
  struct Case {
    std::optional<std::string> smi;
    std::vector<std::string> names;
  };
  // The fallback replaces the list only when no line at all can be parsed. One good line is enough
  // to drop it, and bad lines between good ones are skipped, as is the carriage return.
  const Case cases[] = {
      {std::nullopt, {"Cached GPU"}},            // missing or failing
      {"RTX 4090, 35, 1024\n", {"Cached GPU"}},  // no usable line
      {"", {"Cached GPU"}},
      {"A, 1, 2, 3, 4, 5, 6\r\nbad\nB, 1, 2, 3, 4, 5, 6\n", {"A", "B"}},  // output order
  };
  for (const Case& c : cases) {
    SystemMonitor monitor(options(c.smi));
    const SystemSample sample = monitor.sample_system({}, fallback);
    std::vector<std::string> names;
    for (const GpuSample& gpu : sample.gpus) names.push_back(gpu.name);
    EXPECT_EQ(names, c.names);
  }
  SystemMonitor none(options(std::nullopt));
  EXPECT_TRUE(none.sample_system({}, {}).gpus.empty());
}

TEST_F(FixtureMonitor, ProcessorAndMemoryFigures) {
  SystemMonitor monitor(options(std::nullopt));
  SystemSample sample = monitor.sample_system({{"对话模型", 999999999}}, {});
  EXPECT_EQ(sample.cpu_name, "Test CPU");
  EXPECT_EQ(sample.cores, 2u);
  // The file counts in units of 1024 bytes, so 1000 kB gives 1024000.
  EXPECT_EQ(sample.mem_total, 1024000u);
  EXPECT_EQ(sample.mem_used, 0u);     // available above total
  EXPECT_TRUE(sample.procs.empty());  // a process that does not exist gives no row

  // Between two samples 300 ticks passed, 100 of them busy.
  std::ofstream(root / "proc/stat") << "cpu  150 0 150 1000 0 0 0 0 0 0\n";
  // It has to be the same monitor, as the load is the change since its previous reading: the total
  // goes from 1000 to 1300 and idle from 800 to 1000, so 100 of 300 ticks were busy.
  sample = monitor.sample_system({}, {});
  EXPECT_FLOAT_EQ(sample.cpu, 100.0f / 3.0f);
}

TEST_F(FixtureMonitor, OnlyTheFirstSamplePauses) {
  MonitorOptions o = options(std::nullopt);
  o.first_pause = std::chrono::milliseconds(150);
  SystemMonitor monitor(o);
  auto start = std::chrono::steady_clock::now();
  monitor.sample_system({}, {});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  start = std::chrono::steady_clock::now();
  monitor.sample_system({}, {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

// A GPU query that hangs holds up only its own sample: another sample is answered meanwhile.
TEST_F(FixtureMonitor, AHangingGpuQueryHoldsNoLock) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  MonitorOptions o = options(std::nullopt);
  int calls = 0;
  o.run = [&](const std::string&, const std::vector<std::string>&) -> std::optional<std::string> {
    // The plain int is enough: the second call starts only after entered has been waited on, which
    // orders it after this increment.
    if (++calls == 1) {
      entered.set_value();
      released.wait();
    }
    return std::nullopt;
  };
  SystemMonitor monitor(o);
  // The async policy forces a separate thread; a deferred call would not start until get() and the
  // wait below would never end.
  std::future<SystemSample> held = std::async(std::launch::async, [&] { return monitor.sample_system({}, {}); });
  entered.get_future().wait();
  // Keep this an EXPECT. Returning early would destroy held, whose destructor waits for the
  // sample, while release is still unset.
  EXPECT_EQ(monitor.sample_system({}, {}).cpu_name, "Test CPU");  // would wait forever under the lock
  release.set_value();
  EXPECT_EQ(held.get().cpu_name, "Test CPU");
}

// A real child spinning on one processor, recorded as the model server.
TEST(MonitorThisMachine, BusyModelServerAtItsRealShare) {
  SpawnOptions spawn_options;
  spawn_options.argv = {"sh", "-c", "while :; do :; done"};
  spawn_options.stdout_mode = OutputMode::discard;
  spawn_options.stderr_mode = OutputMode::discard;
  Result<Child> child = spawn(spawn_options);
  ASSERT_TRUE(child) << child.error();

  AppState state{Settings{}};
  // Read before the child is moved into the record.
  const pid_t server_pid = child->pid();
  ModelServerProcess record;
  record.child = std::move(*child);
  state.server->set(std::move(record));
  MonitorOptions o;
  // An empty result stands for a missing nvidia-smi, so the test does not depend on the machine's
  // GPU tools.
  o.run = [](const std::string&, const std::vector<std::string>&) { return std::optional<std::string>(); };
  SystemMonitor monitor(o);

  // The child's processor time as the scheduler counts it (nanoseconds), a second source beside the
  // /proc/<pid>/stat ticks the monitor reads: on a busy machine the child may get less than a whole
  // processor, and the monitor must report what it really got.
  const auto run_ns = [pid = server_pid] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    in >> ns;
    return ns;
  };

  ASSERT_TRUE(sys_monitor(*state.server, state.hardware, monitor));  // the first sample measures over the 200 ms pause
  // Read right after the first sample, so that this window nearly matches the one the monitor
  // measures between its two samples.
  const double ns_before = run_ns();
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double ns_after = run_ns();
  const double wall_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wall_before).count();
  const Result<SystemSample> sample = sys_monitor(*state.server, state.hardware, monitor);
  ASSERT_TRUE(sample);
  ASSERT_EQ(sample->procs.size(), 1u);
  EXPECT_EQ(sample->procs[0].name, "对话模型");
  const double cores = static_cast<double>(sample->cores);
  // Shares are of the whole machine: a child that gets one full processor out of 8 shows 12.5. The
  // tolerance is then 3.75, and the floor of 2 points takes over for shares below about 6.7.
  const double real_share = 100.0 * (ns_after - ns_before) / wall_ns / cores;
  EXPECT_NEAR(sample->procs[0].cpu, real_share, std::max(real_share * 0.3, 2.0)) << "cores " << cores;
  // A single-threaded loop cannot use more than one processor; the 20 % covers tick rounding and
  // timing.
  EXPECT_LE(sample->procs[0].cpu, 100.0 / cores * 1.2);
  EXPECT_GT(sample->procs[0].mem, 0u);
  EXPECT_GE(sample->cpu, sample->procs[0].cpu * 0.5f);
  EXPECT_GT(sample->mem_total, sample->mem_used);
  EXPECT_EQ(sample->cores, static_cast<std::uint64_t>(sysconf(_SC_NPROCESSORS_ONLN)));

  // Killed (the server slot still names it): no row.
  state.server->with([](std::optional<ModelServerProcess>& slot) {
    ASSERT_TRUE(slot->child.kill());
    // Waiting reaps the child. Until then a killed process keeps its /proc entry as a zombie.
    ASSERT_TRUE(slot->child.wait());
  });
  const Result<SystemSample> after = sys_monitor(*state.server, state.hardware, monitor);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->procs.empty());
}

}  // namespace
}  // namespace quillark
