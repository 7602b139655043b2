// What the program learns about an engine: the processor of its files (ELF and PE headers), its
// device listing, its version tag; against fixture files, small scripts standing in for engines
// (listings, a hang) and the real engine.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/arch_check.h"
#include "engine/engine_probe.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::TempDir;

// Checks three ways of learning about an engine: reading the processor from the headers of its
// files, parsing its device listing, and running it. elf() and pe() build just enough of a header
// for the first, literal text serves the second, and shell scripts that echo what they were given
// serve the third. A run that lists devices also updates a process-wide device list, which the
// tests reset or compare. The last test needs a real engine named by an environment variable.
std::string elf(std::uint16_t machine) {
  std::string bytes =
      "\x7f"
      "ELF";
  bytes += '\x02';  // 64-bit
  bytes += '\x01';  // little-endian
  bytes.resize(18, '\0');
  bytes += static_cast<char>(machine & 0xFF);
  bytes += static_cast<char>(machine >> 8);
  bytes.resize(64, '\0');
  return bytes;
}

// The DOS header keeps the position of the PE header in the four bytes at 60, lowest first, so 200
// is stored as C8 00 00 00. `offset` must be at least 64, or the resize would cut into that field.
std::string pe(std::uint16_t machine, std::uint32_t offset = 64) {
  std::string bytes = "MZ";
  bytes.resize(60, '\0');
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((offset >> (8 * i)) & 0xFF);
  bytes.resize(offset, '\0');
  // The explicit length keeps the two NULs, at which a plain literal would end.
  bytes += std::string("PE\0\0", 4);
  bytes += static_cast<char>(machine & 0xFF);
  bytes += static_cast<char>(machine >> 8);
  return bytes;
}

fs::path executable(const TempDir& dir, const std::string& name, const std::string& bytes) {
  fs::path p = dir.write(name, bytes);
  // The owner's exec bit matters: a file without a library name is examined only if it is
  // executable.
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  return p;
}

TEST(ArchitectureCheck, ElfFilesOfTheFolder) {
  TempDir dir;
  executable(dir, "e/llama-server", elf(62));
  dir.write("e/libggml.so", elf(62));
  dir.write("e/libggml-base.so.0.0.1", elf(183));
  dir.write("e/libold.so.1", elf(3));
  dir.write("e/libriscv.so", elf(243));
  executable(dir, "e/tool", elf(183));
  dir.write("e/data.bin", elf(183));  // neither a library name nor executable
  dir.write("e/libshort.so",
            "\x7f"
            "ELF");  // too short
  executable(dir, "e/script.sh", "#!/bin/sh\n");
  dir.write("e/sub/libdeep.so", elf(183));                                 // subfolders are not read
  fs::create_symlink("libggml-base.so.0.0.1", dir / "e/libggml-base.so");  // the link is not a file of its own
  // The order is checked too. The files with machine 62 match and are not listed, and neither the
  // truncated header nor the script counts as a mismatch.
  EXPECT_THAT(
      check_engine_architecture(dir / "e", BinaryFormat::elf),
      ElementsAre("libggml-base.so.0.0.1（ARM64）", "libold.so.1（x86）", "libriscv.so（其他架构）", "tool（ARM64）"));
  EXPECT_TRUE(check_engine_architecture(dir / "missing", BinaryFormat::elf).empty());
}

TEST(ArchitectureCheck, PeFilesOfTheFolder) {
  TempDir dir;
  dir.write("w/llama-server.exe", pe(0x8664));
  // Endings are recognised in any letter case, and the report keeps the name as it is on disk.
  dir.write("w/GGML.DLL", pe(0x014C));
  // A header at 200 instead of 64 shows that the position is read from the file rather than
  // assumed.
  dir.write("w/arm.dll", pe(0xAA64, 200));
  dir.write("w/thumb.Dll", pe(0x01C4));
  // A name without a dot and a bare ".dll" both carry an x86 header, yet neither counts as a
  // program file.
  dir.write("w/exe", pe(0x014C));
  dir.write("w/.dll", pe(0x014C));
  dir.write("w/short.dll", "MZ");
  // The file is cut to 64 bytes and its position field set to 65535, far past the end; the reader
  // must give up quietly.
  dir.write("w/far.dll", pe(0x014C).substr(0, 64).replace(60, 4, std::string("\xff\xff\x00\x00", 4)));
  dir.write("w/nope.dll", std::string(64, 'M'));
  dir.write("w/readme.txt", pe(0x014C));
  EXPECT_THAT(check_engine_architecture(dir / "w", BinaryFormat::pe),
              ElementsAre("GGML.DLL（x86）", "arm.dll（ARM64）", "thumb.Dll（其他架构）"));
}

TEST(DeviceListing, LinesAndFlags) {
  struct Line {
    const char* text;
    std::optional<EngineGpu> gpu;
  };
  // The name ends at the first "(", and memory is read only there: "(TM)" holds no number, so that
  // card gets 0. A leading plus is accepted. The prefix must be a known one in its exact letter
  // case, followed by a digit.
  const std::vector<Line> lines = {
      {"  CUDA0: NVIDIA GeForce RTX 4090 (24563 MiB, 23040 MiB free)",
       EngineGpu{"CUDA0", "NVIDIA GeForce RTX 4090", 24563}},
      {"Vulkan0: AMD Radeon (TM) Graphics (8192 MiB, 8000 MiB free)", EngineGpu{"Vulkan0", "AMD Radeon", 0}},
      {"Vulkan1: Intel Arc", EngineGpu{"Vulkan1", "Intel Arc", 0}},
      {"MTL0: Apple M2 (+16384 MiB)", EngineGpu{"MTL0", "Apple M2", 16384}},
      {"CUDA: x (1 MiB)", std::nullopt},
      {"cuda0: x (1 MiB)", std::nullopt},
      {"BLAS0: x (1 MiB)", std::nullopt},
      {"no colon here", std::nullopt},
  };
  for (const Line& line : lines) EXPECT_EQ(parse_device_line(line.text), line.gpu) << line.text;

  // Carriage returns, blank lines and the final line break go, while the indentation of device
  // lines stays.
  EngineCheck check = read_device_listing(
      "Available devices:\r\n  CUDA0: A (100 MiB, 90 MiB free)\r\n   \r\n\r\n  CUDA1: B (200 MiB)\n  Vulkan0: C (x)\n",
      {"x"});
  EXPECT_EQ(check.devices,
            "Available devices:\n  CUDA0: A (100 MiB, 90 MiB free)\n  CUDA1: B (200 MiB)\n  Vulkan0: C (x)");
  // A device whose parentheses hold no memory figure still counts as a GPU.
  EXPECT_EQ(check.gpus.size(), 3u);
  EXPECT_TRUE(check.gpu_ok);
  EXPECT_FALSE(check.unknown);
  EXPECT_THAT(check.bad_arch, ElementsAre("x"));

  // The two flags are independent: text that mentions CUDA sets gpu_ok although no listing was
  // recognised.
  check = read_device_listing("ggml_cuda_init: found 1 CUDA devices\n", {});
  EXPECT_TRUE(check.gpu_ok);
  EXPECT_TRUE(check.unknown);
  // "chip" contains "hip".
  EXPECT_TRUE(read_device_listing("a chip appears", {}).gpu_ok);  // a substring test, as it is
  // A heading with no device below it is a clear answer, no GPU, and so not unknown.
  check = read_device_listing("Available devices:\n  (none)\n", {});
  EXPECT_FALSE(check.gpu_ok);
  EXPECT_FALSE(check.unknown);
  check = read_device_listing("", {});
  EXPECT_TRUE(check.unknown);
  EXPECT_EQ(engine_check_json(check).dump(), R"({"bad_arch":[],"devices":"","gpu_ok":false,"unknown":true,"gpus":[]})");
}

TEST(VersionTag, Table) {
  // Digits are copied as text, so "0099" keeps its zeros. A build number wins over a dotted
  // version, and the label is matched with letter case.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"version: 4521 (a1b2c3d)\nbuilt with cc", "b4521"},
      {"version:\t0099", "b0099"},
      {"version: 0.4.0 (build 4521, commit 80fb11a)", "b4521"},
      {"version: 0.4.0-dev (build 1, commit 80fb11a)", "b1"},
      {"version: abc", "local"},
      {"Version: 4521", "local"},
      {"", "local"},
  };
  for (const auto& [text, tag] : cases) EXPECT_EQ(version_tag(text), tag) << text;
}

// A shell script in a folder of its own stands in for an engine.
fs::path script_engine(const TempDir& dir, const std::string& body) {
  return executable(dir, "engine/llama-server", "#!/bin/sh\n" + body);
}

TEST(EngineRuns, ListingVersionAndCudaProbe) {
  TempDir dir;
  // The script reports its surroundings through its output: the working folder as the device name,
  // the library path on stderr, and "stdin-open" if a line could be read from standard input.
  const fs::path engine = script_engine(dir,
                                        "case \"$1\" in\n"
                                        "--list-devices) echo 'Available devices:'; echo \"  CUDA0: $(pwd) (10 MiB)\"; "
                                        "echo \"$LD_LIBRARY_PATH\" >&2; read x && echo stdin-open;;\n"
                                        "--version) echo 'version: 77 (abc)' >&2;;\n"
                                        "esac\n");
  dir.write("engine/libarm.so", elf(183));
  // The list is shared by the whole process; clearing it proves that the value compared below
  // comes from this run.
  engine_device_list().set(std::nullopt);
  const EngineCheck check = list_engine_devices({"b1", "cpu", engine.string()});
  ASSERT_EQ(check.gpus.size(), 1u) << check.devices;
  EXPECT_EQ(check.gpus[0].name, (dir / "engine").string());                            // run in its own folder
  EXPECT_THAT(check.devices, ::testing::HasSubstr("\n" + (dir / "engine").string()));  // first on the library path
  EXPECT_THAT(check.devices, ::testing::Not(::testing::HasSubstr("stdin-open")));
  EXPECT_THAT(check.bad_arch, ElementsAre("libarm.so（ARM64）"));
  EXPECT_EQ(engine_device_list().get(), EngineDeviceList(check.gpus));
  EXPECT_TRUE(probe_engine_cuda(engine.string()));
  // The script prints its version on stderr, so that stream must be read as well.
  EXPECT_EQ(engine_version_tag(engine.string()), "b77");

  const EngineCheck missing = list_engine_devices({"b1", "cpu", (dir / "none/llama-server").string()});
  EXPECT_TRUE(missing.unknown);
  EXPECT_FALSE(missing.gpu_ok);
  // A failed run stores an empty list, not nullopt, which would mean that no check has taken
  // place.
  EXPECT_EQ(engine_device_list().get(), EngineDeviceList(std::vector<EngineGpu>{}));
  EXPECT_FALSE(probe_engine_cuda((dir / "none/llama-server").string()));
  EXPECT_EQ(engine_version_tag((dir / "none/llama-server").string()), "local");
}

TEST(EngineRuns, AHangingEngineIsStoppedAtTheLimit) {
  TempDir dir;
  // The output already holds a heading, a version and a CUDA device, so the empty results below
  // show that partial output is dropped at the limit. `exec` makes the sleep replace the shell,
  // leaving no child behind when the process is killed.
  const fs::path engine = script_engine(dir, "echo 'Available devices:'; echo 'version: 5 CUDA0: x'; exec sleep 600\n");
  EngineProbeOptions quick;
  quick.list_devices_limit = quick.version_limit = quick.cuda_probe_limit = std::chrono::milliseconds(200);
  const EngineCheck check = list_engine_devices({"b1", "cpu", engine.string()}, quick);
  EXPECT_EQ(check.devices, "");
  EXPECT_FALSE(check.gpu_ok);
  EXPECT_TRUE(check.unknown);
  EXPECT_EQ(engine_version_tag(engine.string(), quick), "local");
  EXPECT_FALSE(probe_engine_cuda(engine.string(), quick));
}

TEST(EngineRuns, TheRealEngine) {
  const char* server = std::getenv("QUILLARK_LLAMA_SERVER");
  if (server == nullptr || !fs::exists(server)) {
    // With CI set to "true" a missing engine is a failure; elsewhere the test is skipped. The null
    // check must come first, since a std::string cannot be built from a null pointer.
    if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true")
      FAIL() << "QUILLARK_LLAMA_SERVER missing";
    GTEST_SKIP() << "no real engine (scripts/test-engine)";
  }
  const EngineCheck check = list_engine_devices({"b1", "cpu", server});
  EXPECT_FALSE(check.unknown) << check.devices;
  // The engine is expected to give a readable listing without a GPU.
  EXPECT_FALSE(check.gpu_ok) << check.devices;
  EXPECT_TRUE(check.bad_arch.empty());
  EXPECT_THAT(engine_version_tag(server), ::testing::MatchesRegex("b[0-9]+"));
}

}  // namespace
}  // namespace quillark
