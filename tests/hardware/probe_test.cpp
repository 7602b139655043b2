// The hardware probe: its parsers, the memory rule, the child-process runner, and whole fixture machines
// (small /proc and /sys trees with stub programs) that each give a golden HardwareInfo.

#include "hardware/probe.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "hardware/hardware_info.h"
#include "support/temp_dir.h"
#include "util/json_reader.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
// nvidia-smi rows carry bare MiB counts, which the parser scales to bytes. The 64-bit type
// matters: 24564 * kMiB is about 25.8 billion and would wrap in 32 bits.
constexpr std::uint64_t kMiB = 1ull << 20;

const fs::path kFixtures = fs::path(QUILLARK_SOURCE_DIR) / "tests/hardware/fixtures";

// --- WinProbe reader --------------------------------------------------------------------------------

TEST(WinProbeReader, AcceptedForms) {
  // The first two cases share this adapter, so the keyed and the positional JSON must decode to
  // the same record. The memory size is 2^32, one more than 32 bits hold, which proves the field
  // is read as 64 bits; the same number as a memSpeed is refused in the next test.
  const WinAdapter amd{"AMD Radeon RX 7900 XTX", 4294967296, "31.0.24002.92", "PCI\\VEN_1002&DEV_744C"};
  const WinProbe full{{amd}, 6000, 2, 34};
  struct Case {
    std::string text;
    WinProbe expected;
  };
  const Case cases[] = {
      {R"({"adapters":[{"name":"AMD Radeon RX 7900 XTX","vram":4294967296,"driver":"31.0.24002.92",)"
       R"("matchingId":"PCI\\VEN_1002&DEV_744C"}],"memSpeed":6000,"memCount":2,"memType":34})",
       full},
      // The array forms of both records.
      {R"([[["AMD Radeon RX 7900 XTX",4294967296,"31.0.24002.92","PCI\\VEN_1002&DEV_744C"]],6000,2,34])", full},
      // Byte-order marks (any number) and surrounding white space.
      {"\xEF\xBB\xBF\xEF\xBB\xBF  {\"memSpeed\":3200}\r\n", WinProbe{{}, 3200, 0, 0}},
      // Unknown keys skipped, missing keys defaulted.
      {R"({"extra":{"deep":[1,2]},"adapters":[{"name":"X","other":null}]})", WinProbe{{{"X", 0, "", ""}}, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const std::optional<WinProbe> probe = parse_win_probe(c.text);
    // Fatal, because the next line dereferences the optional, which is undefined when it is empty.
    ASSERT_TRUE(probe) << c.text;
    EXPECT_EQ(*probe, c.expected) << c.text;
  }
}

// One bad field rejects the whole text; no partly filled record comes back. The range cases sit
// exactly one past the limit: 4294967296 is 2^32 for the memory speed and 18446744073709551616 is
// 2^64 for the adapter memory. A missing key gets a default, as the test above shows, but an
// explicit null is an error.
TEST(WinProbeReader, UnusableOutput) {
  const char* cases[] = {
      "",
      "   ",
      R"({"memSpeed":3200} trailing)",  // text after the value
      R"({"memSpeed":3200}{"memSpeed":3200})",
      R"({"memSpeed":3200,"memSpeed":3200})",             // repeated key
      R"({"adapters":[{"name":"a","name":"b"}]})",        // repeated key in an adapter
      R"({"memSpeed":-1})",                               // negative
      R"({"memSpeed":3200.0})",                           // fractional form
      R"({"memSpeed":4294967296})",                       // beyond 32 bits
      R"({"adapters":[{"vram":18446744073709551616}]})",  // beyond 64 bits
      R"({"memType":null})",                              // null for a number
      R"({"adapters":[{"name":null}]})",                  // null for a text
      R"({"adapters":{"name":"x"}})",                     // non-array adapters
      R"({"adapters":null})",
      R"({"memSpeed":3200)",  // syntax error
      R"("text")",
      "Get-WmiObject : Access denied",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_win_probe(text)) << text;
}

// --- Memory kind and bandwidth ----------------------------------------------------------------------

TEST(MemoryRule, KindSpeedAndBandwidth) {
  struct Case {
    // Order here is type, speed, count, while WinProbe takes speed, count, type; the call below
    // swaps them by hand. All three are the same integer type, so a wrong order would compile.
    std::uint32_t type, speed, count;
    const char* kind;
    double bandwidth;
  };
  // Bandwidth is speed times 8 bytes times the channels, over 1000: 3200 * 8 * 2 / 1000 = 51.2.
  // Four sticks still give 51.2, so they count as two channels, and zero sticks count as one
  // (25.6). Speed 0 gives the fixed 45.0. A known type code decides the kind; with type 0 the
  // speed does, and 4800 is the first DDR5 value, so 4799 reads as DDR4.
  const Case cases[] = {
      {0, 3200, 2, "DDR4", 51.2},   {0, 6000, 2, "DDR5", 96.0}, {0, 4800, 1, "DDR5", 38.4},
      {0, 4799, 1, "DDR4", 38.392}, {0, 0, 2, "未知", 45.0},    {26, 0, 2, "DDR4", 45.0},
      {24, 1600, 2, "DDR3", 25.6},  {34, 0, 0, "DDR5", 45.0},   {30, 4266, 2, "DDR4", 68.256},
      {0, 5600, 2, "DDR5", 89.6},   {0, 5600, 1, "DDR5", 44.8}, {0, 3200, 4, "DDR4", 51.2},
      {0, 3200, 0, "DDR4", 25.6},
  };
  for (const Case& c : cases) {
    MemoryInfo memory;
    apply_memory_modules(memory, WinProbe{{}, c.speed, c.count, c.type});
    EXPECT_EQ(memory.kind, c.kind) << c.type << "/" << c.speed;
    EXPECT_EQ(memory.speed_mts, c.speed);
    EXPECT_EQ(memory.sticks, c.count);
    EXPECT_DOUBLE_EQ(memory.bandwidth_gbs, c.bandwidth) << c.type << "/" << c.speed << "/" << c.count;
  }
  MemoryInfo memory;
  // Set beforehand to show that a missing probe resets the module fields to their defaults but
  // leaves the total alone, since that figure comes from elsewhere.
  memory.total_bytes = 8;
  apply_memory_modules(memory, std::nullopt);
  EXPECT_EQ(memory.kind, "未知");
  EXPECT_EQ(memory.speed_mts, 0u);
  EXPECT_EQ(memory.sticks, 0u);
  EXPECT_DOUBLE_EQ(memory.bandwidth_gbs, 45.0);
  EXPECT_EQ(memory.total_bytes, 8u);
}

// --- nvidia-smi parsers -----------------------------------------------------------------------------

TEST(NvidiaSmi, GpuRows) {
  // A row needs at least four fields and a whole number as its total; later fields are ignored. An
  // unreadable used figure only becomes 0, but an unreadable total drops the row, as with the T4.
  // A leading plus sign is accepted, an exponent such as 1e3 is not. Of the six filled rows three
  // survive, in their printed order.
  const std::vector<SmiGpu> rows = parse_nvidia_gpu_rows(
      "NVIDIA GeForce RTX 4090, 24564, 1024, 550.54.14\r\n"
      "NVIDIA GeForce RTX 3060, 1024, [N/A], 550.54.14, extra, fields\n"
      "three, fields, only\n"
      "NVIDIA T4, [N/A], 0, 550.54.14\n"
      "NVIDIA A100, +40960, +1, 535.1\n"
      "NVIDIA Bad, 1e3, 1, 535.1\n"
      "\n");
  // The driver comes second in the record although it is the fourth field of the printed row.
  const std::vector<SmiGpu> expected = {
      {"NVIDIA GeForce RTX 4090", "550.54.14", 24564 * kMiB, 1024 * kMiB},
      {"NVIDIA GeForce RTX 3060", "550.54.14", 1073741824, 0},
      {"NVIDIA A100", "535.1", 40960 * kMiB, kMiB},
  };
  EXPECT_EQ(rows, expected);
}

TEST(NvidiaSmi, CudaVersion) {
  struct Case {
    const char* text;
    std::optional<std::string> version;
  };
  // The version is what follows the label after optional blanks and tabs, up to the next blank or
  // bar, so "12.2|" gives 12.2. Text that is not a version, such as N/A, gives no value.
  const Case cases[] = {
      {"| NVIDIA-SMI 550.54.14   Driver Version: 550.54.14   CUDA Version: 12.4     |", "12.4"},
      {"CUDA Version:12.2|", "12.2"},
      {"CUDA Version: \t 11.8.89 |\nCUDA Version: 99", "11.8.89"},  // first occurrence
      {"CUDA Version: N/A", std::nullopt},
      {"CUDA Version:", std::nullopt},
      {"Driver Version: 550.54.14", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_cuda_version(c.text), c.version) << c.text;
}

// --- The child-process runner -----------------------------------------------------------------------

TEST(HiddenCommand, OnlyExitZeroGivesOutput) {
  // Standard error is kept out of the result, so a warning from a tool cannot end up in the text
  // its parser reads.
  EXPECT_EQ(run_hidden_command("sh", {"-c", "printf 'out'; printf 'err' >&2"}), "out");
  // A failing program and one that cannot be found give the same empty result, so callers need
  // only one fallback path.
  EXPECT_EQ(run_hidden_command("sh", {"-c", "printf 'printed anyway'; exit 1"}), std::nullopt);
  EXPECT_EQ(run_hidden_command("quillark-no-such-program-anywhere", {}), std::nullopt);
  // The shell's printf turns \377 into the byte 0xFF, which is never valid UTF-8 and comes back as
  // U+FFFD (EF BF BD). The expected literal is split because a "b" directly after \xBD would be
  // read as another hex digit.
  EXPECT_EQ(run_hidden_command("sh", {"-c", "printf 'a\\377b'"}),
            "a\xEF\xBF\xBD"
            "b");  // lossy UTF-8
}

TEST(HiddenCommand, HangingChildIsKilledAtTheTimeout) {
  const auto start = std::chrono::steady_clock::now();
  // The text printed before the kill is discarded too. The shell may run sleep as a child of its
  // own that inherits standard output, so a runner that stopped only the shell and then read to
  // end of file could still wait the full 30 seconds.
  EXPECT_EQ(run_hidden_command("sh", {"-c", "echo partial; sleep 30"}, {std::chrono::milliseconds(200)}), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// --- Fixture machines -------------------------------------------------------------------------------

// Puts a fixture's stub programs first on PATH for one test.
class PathGuard {
 public:
  explicit PathGuard(const fs::path& bin) {
    const char* old = getenv("PATH");
    // Copied before setenv runs, because setenv may invalidate the pointer getenv returned. An
    // unset variable gives null, from which a std::string must not be built.
    old_ = old ? old : "";
    // The previous PATH is replaced, not extended. The two system folders stay so that stub
    // scripts still find the ordinary shell tools.
    setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~PathGuard() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// The volumes of a fixture: fixed sizes by mount point, so the golden record does not depend on the
// disk the tests run on.
VolumeSpaceReader fixture_volumes(fs::path root, std::map<std::string, VolumeSpace> sizes) {
  // Both values are captured by copy because the returned reader outlives this function's
  // parameters.
  return [root, sizes](const fs::path& folder) -> std::optional<VolumeSpace> {
    // Turns the folder inside the fixture back into the mount point the machine would see:
    // root/boot/efi becomes "/boot/efi". The root itself is relative to itself as ".", giving
    // "/.", which the next line maps to "/".
    const std::string mount = "/" + fs::relative(folder, root).lexically_normal().generic_string();
    const auto found = sizes.find(mount == "/." ? "/" : mount);
    // A mount point without an entry behaves like a volume whose size cannot be read.
    if (found == sizes.end()) return std::nullopt;
    return found->second;
  };
}

Json read_golden(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  Result<Json> json = parse_json(text.str());
  // EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not compile
  // in a function that returns one. A file that cannot be opened leaves the text empty, and the
  // path in the message tells which one it was.
  EXPECT_TRUE(json) << file;
  return json ? *json : Json();
}

// What a fixture folder cannot supply by itself: the processor features and the volume sizes,
// total before free. The name is also the fixture's folder.
struct Machine {
  const char* name;
  CpuFeatures features;
  std::map<std::string, VolumeSpace> volumes;
};

TEST(ProbeFixtures, GoldenRecords) {
  const Machine machines[] = {
      {"nvidia_desktop",
       {true, true},
       {{"/", {1000000000000, 400000000000}},
        {"/boot/efi", {536870912, 500000000}},
        {"/mnt/data", {4000000000000, 3000000000000}},
        {"/media/user/USB STICK", {64000000000, 60000000000}}}},
      {"amd_laptop", {true, false}, {{"/", {512000000000, 100000000000}}, {"/boot", {1073741824, 900000000}}}},
      {"intel_arc",
       {true, false},
       {{"/", {256000000000, 128000000000}}, {"/data", {0, 0}}, {"/media/usb", {32000000000, 1000}}}},
  };
  for (const Machine& machine : machines) {
    SCOPED_TRACE(machine.name);
    const fs::path root = kFixtures / machine.name;
    // Must be in place before the probe, which finds the stubs through PATH. It is destroyed at
    // the end of each round, so one machine's stubs cannot answer for the next.
    PathGuard path(root / "bin");
    ProbeOptions options;
    options.root = root;
    // The real runner, so the stubs run as actual child processes and the exit-status and time-out
    // rules apply to them.
    options.run = hidden_command_runner({std::chrono::milliseconds(5000)});
    options.cpu_features = [&] { return machine.features; };
    options.volume_space = fixture_volumes(root, machine.volumes);
    const HardwareInfo info = probe_hardware(options);
    // Compares parsed JSON, so the layout of expected.json does not matter. On a mismatch the
    // whole actual record is printed.
    EXPECT_EQ(hardware_json(info), read_golden(root / "expected.json")) << hardware_json(info).dump(2);
  }
}

TEST(ProbeFixtures, NvidiaSmiStubs) {
  const fs::path root = kFixtures / "nvidia_desktop";
  const testing::TempDir temp;
  const fs::path& stubs = temp.path();
  fs::copy_file(root / "bin/vulkaninfo", stubs / "vulkaninfo", fs::copy_options::overwrite_existing);
  fs::copy_file(root / "bin/vulkaninfo.out", stubs / "vulkaninfo.out", fs::copy_options::overwrite_existing);
  const auto write_smi = [&](const std::string& body) {
    // The temporary stream is closed at the end of this statement, before the script can be
    // started; Linux refuses to execute a file that is still open for writing.
    std::ofstream(stubs / "nvidia-smi") << "#!/bin/sh\n" << body << "\n";
    // A newly created file has no execute permission, and without it the stub could not be
    // started.
    fs::permissions(stubs / "nvidia-smi", fs::perms::owner_all);
  };
  // Generous limits while the stubs answer (a loaded machine may be slow to start them); a short one
  // for nvidia-smi once it hangs.
  const auto runner = [](std::chrono::milliseconds smi_limit) -> CommandRunner {
    return [smi_limit](const std::string& program, const std::vector<std::string>& args) {
      return run_hidden_command(program, args,
                                {program == "nvidia-smi" ? smi_limit : std::chrono::milliseconds(10000)});
    };
  };
  ProbeOptions options;
  options.root = root;
  options.run = runner(std::chrono::milliseconds(10000));
  // No volume is readable here, which keeps the test machine's own disk out of the record.
  options.volume_space = [](const fs::path&) { return std::optional<VolumeSpace>(); };
  PathGuard path(stubs);

  // Exit status 9 (no driver): no rows; the NVIDIA adapter keeps the adapter list's values.
  write_smi("echo 'NVIDIA-SMI has failed'; exit 9");
  HardwareInfo info = probe_hardware(options);
  // Fatal, since the checks below index the list.
  ASSERT_EQ(info.gpus.size(), 2u);
  EXPECT_EQ(info.gpus[0].name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(info.gpus[0].vram_bytes, 0u);
  EXPECT_EQ(info.gpus[0].vram_used_bytes, std::nullopt);
  EXPECT_EQ(info.gpus[0].cuda_version, std::nullopt);
  EXPECT_EQ(info.backend, "vulkan");  // the integrated Radeon with half of 62.5 GiB

  // Two rows replace the one NVIDIA adapter; the plain run fails, so no CUDA version.
  write_smi(
      "case \"$1\" in --query-gpu=*) printf 'NVIDIA GeForce RTX 3090, 24576, 512, 551.86\\n"
      "NVIDIA GeForce RTX 3090, 24576, 0, 551.86\\n';; *) exit 3;; esac");
  // The stub answers only when its first argument starts with --query-gpu= and exits with 3
  // otherwise. The row query therefore succeeds while the plain call that prints the CUDA version
  // fails.
  info = probe_hardware(options);
  ASSERT_EQ(info.gpus.size(), 3u);
  EXPECT_EQ(info.gpus[0].name, "NVIDIA GeForce RTX 3090");
  EXPECT_EQ(info.gpus[0].vram_used_bytes, 512 * kMiB);
  EXPECT_EQ(info.gpus[1].vram_used_bytes, 0u);
  EXPECT_EQ(info.gpus[0].cuda_version, std::nullopt);
  EXPECT_EQ(info.gpus[2].vendor, "amd");
  // The two cards differ only in used memory: 24576 - 512 = 24064 MiB free against 24576, so the
  // second is the primary one.
  EXPECT_EQ(info.primary_gpu, 1u);
  // The backend does not depend on the CUDA version, which is absent here.
  EXPECT_EQ(info.backend, "cuda");

  // A hanging nvidia-smi is killed at the time-out and counts as missing.
  write_smi("exec sleep 30");
  options.run = runner(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  info = probe_hardware(options);
  // Far below the stub's 30 seconds but generous for a loaded machine. The stub uses exec, so
  // sleep takes the shell's place and is itself the process the runner started.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(info.gpus.size(), 2u);
  EXPECT_EQ(info.gpus[0].vram_used_bytes, std::nullopt);
}

TEST(ProbeFixtures, EmptyRootGivesDefaults) {
  const testing::TempDir temp;
  const fs::path& root = temp.path();
  ProbeOptions options;
  options.root = root;
  // Every command counts as missing, so nothing installed on the test machine can leak into the
  // defaults.
  options.run = [](const std::string&, const std::vector<std::string>&) { return std::optional<std::string>(); };
  options.cpu_features = [] { return CpuFeatures{}; };
  const HardwareInfo info = probe_hardware(options);
  EXPECT_EQ(info.cpu.name, "未知处理器");
  // Core counts fall back to 1 rather than 0, unlike the memory total below.
  EXPECT_EQ(info.cpu.logical_cores, 1u);
  EXPECT_EQ(info.cpu.physical_cores, 1u);
  EXPECT_EQ(info.memory.total_bytes, 0u);
  EXPECT_EQ(info.memory.kind, "未知");
  EXPECT_DOUBLE_EQ(info.memory.bandwidth_gbs, 45.0);
  EXPECT_TRUE(info.gpus.empty());
  EXPECT_TRUE(info.disks.empty());
  EXPECT_EQ(info.backend, "cpu");
}

// A program the hidden commands run is looked up once; a missing one starts nothing (the monitor's GPU
// query on a machine without nvidia-smi) until the hardware is detected again.
TEST(HiddenCommand, ProgramsAreLookedUpOnceUntilTheHardwareIsDetectedAgain) {
  const testing::TempDir temp;
  const fs::path& dir = temp.path();
  fs::create_directories(dir / "bin");
  const fs::path runs = dir / "runs";
  const auto install = [&] {
    // Each start appends one line to the runs file, which tells "never started" apart from
    // "started but gave no output". The path is quoted for the shell in case it contains blanks.
    std::ofstream(dir / "bin/quillark-test-smi") << "#!/bin/sh\necho >>'" << runs.string() << "'\necho ran\n";
    fs::permissions(dir / "bin/quillark-test-smi", fs::perms::owner_all);
  };
  const auto run_count = [&] {
    std::ifstream in(runs);
    // The empty braces make the end-of-stream iterator. If the program never ran there is no file,
    // and the count is 0.
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  };
  int searches = 0;
  std::string search_path = (dir / "bin").string();
  // The callback captures by reference, so later changes to search_path are seen, but only when a
  // lookup really happens. Both variables are declared before the locations object and so outlive
  // it.
  ProgramLocations locations([&] {
    ++searches;
    return std::optional<std::string>(search_path);
  });
  const HiddenCommandOptions options{std::chrono::milliseconds(10000), &locations};

  EXPECT_EQ(run_hidden_command("quillark-test-smi", {}, options), std::nullopt);
  install();  // installed after the lookup: still missing, and never started
  EXPECT_EQ(run_hidden_command("quillark-test-smi", {}, options), std::nullopt);
  EXPECT_EQ(run_count(), 0);
  // Two runs but one search: a miss is remembered just like a hit.
  EXPECT_EQ(searches, 1);

  locations.forget();
  EXPECT_EQ(run_hidden_command("quillark-test-smi", {}, options), "ran\n");
  search_path = "/nonexistent";  // found once: the search path is not read again
  EXPECT_EQ(run_hidden_command("quillark-test-smi", {}, options), "ran\n");
  EXPECT_EQ(run_count(), 2);
  // One search before forget() and one after it; the second successful run used the remembered
  // path.
  EXPECT_EQ(searches, 2);
  locations.forget();
  // After forget() the changed search path is finally read, so the program is gone although its
  // file still exists.
  EXPECT_EQ(run_hidden_command("quillark-test-smi", {}, options), std::nullopt);
  EXPECT_EQ(run_count(), 2);

  // The process's own locations follow its PATH, and a probe looks again.
  fs::remove(dir / "bin/quillark-test-smi");
  // The file is removed before the process-wide locations are cleared, so the next lookup records
  // a miss that the later install must not undo.
  program_locations().forget();
  EXPECT_EQ(program_locations().locate("quillark-test-smi"), std::nullopt);
  install();
  PathGuard path(dir / "bin");
  // Neither the new file nor the new PATH is enough; the remembered miss still holds until the
  // probe below.
  EXPECT_EQ(program_locations().locate("quillark-test-smi"), std::nullopt);
  ProbeOptions stub;
  stub.root = dir;
  // The probe starts no program at all here, so the changed lookup that follows can only come from
  // the probe dropping the remembered locations.
  stub.run = [](const std::string&, const std::vector<std::string>&) { return std::optional<std::string>(); };
  stub.cpu_features = [] { return CpuFeatures{}; };
  (void)probe_hardware(stub);
  EXPECT_EQ(program_locations().locate("quillark-test-smi"), (dir / "bin/quillark-test-smi").string());
  // Without options the runner uses the process-wide locations, which now hold the path just
  // found.
  EXPECT_EQ(run_hidden_command("quillark-test-smi", {}), "ran\n");
}

}  // namespace
}  // namespace quillark
