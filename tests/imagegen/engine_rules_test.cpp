// The engine's rules as tables: memory-saving options, logged option names, numbers, port choice, the
// help cache and the exit diagnosis of a video job.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <csignal>

#include "imagegen/engine/engine_args.h"
#include "imagegen/engine/exit_diagnosis.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;
// The options a memory-saving choice can draw on. Rows that stand for an older engine use a
// shorter text instead.
const std::string kAll = "--diffusion-fa --vae-tiling --offload-to-cpu --clip-on-cpu --backend te=cpu";

TEST(MemorySaving, OptionsFollowTheHelpAndTheMemory) {
  struct Case {
    const char* name;
    std::string help;
    // Filled by position in the rows: video memory, whether it is a video job, the sizes of the
    // model, the text encoder and the remaining files, and last the flag for minimax.
    MemorySavingInput in;
    Args out;
  };
  // A memory figure of 0 means no GPU, and then nothing is moved or offloaded however large the
  // files are. In the 10 GiB row 11.5 GiB is left after the encoder has moved, so offloading joins
  // in. The first minimax row would need 8 + 5.5 + 4 + 1 = 18.5 of 96 GiB and moves its encoder
  // all the same. The last row is far too short of memory, yet an empty help text still adds
  // nothing.
  const Case cases[] = {
      {"no gpu: attention only", kAll, {0, false, 20 * GiB, 8 * GiB, GiB, false}, {"--diffusion-fa"}},
      {"no gpu, video: tiling too", kAll, {0, true, 20 * GiB, 8 * GiB, GiB, true}, {"--diffusion-fa", "--vae-tiling"}},
      {"room to spare", kAll, {48 * GiB, false, 8 * GiB, 4 * GiB, GiB, false}, {"--diffusion-fa"}},
      // 8 + 2.5 + 4 + 1 = 15.5 GiB needed: the text encoder moves, then 11.5 GiB fits in 12.
      {"encoder to the processor",
       kAll,
       {12 * GiB, false, 8 * GiB, 4 * GiB, GiB, false},
       {"--diffusion-fa", "--backend", "te=cpu"}},
      {"encoder moved and still short",
       kAll,
       {10 * GiB, false, 8 * GiB, 4 * GiB, GiB, false},
       {"--diffusion-fa", "--backend", "te=cpu", "--offload-to-cpu"}},
      {"clip-on-cpu where --backend is missing",
       "--diffusion-fa --offload-to-cpu --clip-on-cpu",
       {12 * GiB, false, 8 * GiB, 4 * GiB, GiB, false},
       {"--diffusion-fa", "--clip-on-cpu"}},
      // Neither way to move the encoder: its bytes stay in the sum, so offloading follows.
      {"no way to move the encoder",
       "--diffusion-fa --offload-to-cpu",
       {12 * GiB, false, 8 * GiB, 4 * GiB, GiB, false},
       {"--diffusion-fa", "--offload-to-cpu"}},
      {"minimax always moves a sized encoder",
       kAll,
       {96 * GiB, true, 8 * GiB, 4 * GiB, GiB, true},
       {"--diffusion-fa", "--vae-tiling", "--backend", "te=cpu"}},
      {"minimax without an encoder", kAll, {96 * GiB, true, 8 * GiB, 0, GiB, true}, {"--diffusion-fa", "--vae-tiling"}},
      // Video headroom 5.5 GiB: 8 + 5.5 + 1 = 14.5 > 14 GiB.
      {"video headroom",
       kAll,
       {14 * GiB, true, 8 * GiB, 0, GiB, false},
       {"--diffusion-fa", "--vae-tiling", "--offload-to-cpu"}},
      {"empty help adds nothing", "", {4 * GiB, true, 8 * GiB, 4 * GiB, GiB, true}, {}},
  };
  // The row's name is printed on a mismatch, since the option lists alone would not tell which
  // rule broke.
  for (const Case& c : cases) EXPECT_EQ(memory_saving_args(c.help, c.in), c.out) << c.name;
}

TEST(LoggedOptions, NamesWithoutValuesPathsOrListenOptions) {
  // clang-format off
  const Args args = {"--listen-ip", "127.0.0.1", "--listen-port", "8790", "--model-dir", "/m/image",
                     "--diffusion-model", "/m/a.gguf", "--llm", "/m/llm.gguf", "--vae", "/m/vae.gguf",
                     "--steps", "20", "--cfg-scale", "2.5", "--sampling-method", "euler", "-W", "1024",
                     "-H", "1024", "--flow-shift", "3", "--lora-model-dir", "/m/loras", "--diffusion-fa", "--", "-"};
  // What remains are words that begin with "--", so "-W", "-H" and "-" drop out along with the
  // values, while a bare "--" stays. "--llm" and "--vae" keep their names and lose their paths;
  // the listen, folder and "--diffusion-model" options are left out by name.
  EXPECT_EQ(logged_option_names(args), "--llm --vae --steps --cfg-scale --sampling-method --flow-shift --diffusion-fa --");
  // clang-format on
  EXPECT_EQ(logged_option_names({}), "");
}

TEST(EngineNumber, ShortestFormWithoutExponent) {
  // 0.1f has to come out as "0.1" and not with the digits of its nearest binary value, and 1e-5f
  // has to be written out in full. Whole numbers get no decimal point.
  const std::pair<float, const char*> cases[] = {{6.0f, "6"},   {2.5f, "2.5"},      {12.0f, "12"}, {0.1f, "0.1"},
                                                 {3.5f, "3.5"}, {1e-5f, "0.00001"}, {0.0f, "0"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(engine_number(value), text);
}

TEST(PortChoice, SkipsATakenPortAndFallsBackToTheFirst) {
  // The claim is a temporary that ends with this statement. Just the number is kept, so the port
  // is free for the socket below.
  const std::uint16_t free_port = pick_image_engine_port().port();
  // Hold that port: the next choice is another one.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(free_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket occupies the port on loopback without going through a claim. The next pick must
  // therefore notice ports taken by other programs too. The descriptor stays open to the end
  // because the fallback check needs the port to be busy as well.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  const PortClaim other = pick_image_engine_port();
  EXPECT_NE(other.port(), free_port);
  EXPECT_GE(other.port(), kImageEngineFirstPort);
  EXPECT_TRUE(other.held());
  // Every port of a range of one busy: the first is named anyway, without a claim.
  const PortClaim fallback = pick_image_engine_port(free_port, 1);
  // The range starts at the busy port and is one port long, so there is nothing else to choose. A
  // caller can tell this result from a real choice by held() alone, since the port number looks
  // valid either way.
  EXPECT_EQ(fallback.port(), free_port);
  EXPECT_FALSE(fallback.held());
  ::close(fd);
}

TEST(HelpText, CachedPerExecutableAndBoundedInTime) {
  testing::TempDir dir;
  const auto script = dir / "sd-server";
  auto write_engine = [&](const std::string& body) {
    // The stream closes at the end of the statement. The script is then complete, and Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    // A new file is not executable by default, and a script has to be before it can be started by
    // its path.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  };
  // Writes one option to each stream, so the expected text shows that both are collected, standard
  // output first. Each start also adds a line to a file beside the script, which makes the starts
  // countable.
  write_engine("echo --diffusion-fa; echo --vae-tiling >&2; echo run >> \"$(dirname \"$0\")/runs\"");
  // Starts empty and holds at most one entry. It belongs to the caller, so nothing is remembered
  // from one test to another.
  Guarded<std::optional<ImageEngineHelpEntry>> cache;
  EXPECT_EQ(image_engine_help_text(cache, script.string(), 10s), "--diffusion-fa\n--vae-tiling\n");
  EXPECT_EQ(image_engine_help_text(cache, script.string(), 10s), "--diffusion-fa\n--vae-tiling\n");
  std::ifstream runs(dir / "runs");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(runs)), {}), "run\n");  // asked once

  // Replaced in place (another size): asked again.
  write_engine("echo --offload-to-cpu --and-more");
  // The path is the same as before, so the path alone cannot be what marks an entry as current.
  EXPECT_EQ(image_engine_help_text(cache, script.string(), 10s), "--offload-to-cpu --and-more\n");

  // A hanging engine gives "" at the time limit; a missing one "" at once.
  write_engine("sleep 30");
  // The entry stored for this path is not used as a substitute: after the change a timeout gives
  // "", not the older help text.
  EXPECT_EQ(image_engine_help_text(cache, script.string(), 200ms), "");
  EXPECT_EQ(image_engine_help_text(cache, (dir / "absent").string(), 10s), "");
}

TEST(VideoExit, CausesExitCodesAndTail) {
  // These three texts are shared by several rows; the rarer causes are written out where they
  // occur.
  const std::string oom = "显存或内存不够。可以换小一号的量化版本、缩短时长，关掉其他占显存的程序后再试。";
  const std::string other = "多半是显存或内存不够，也可能是引擎版本问题（可以在「设置」里更新画图引擎）。";
  const std::string abort = "引擎检测到错误后主动退出了，具体原因见下面的日志。";
  struct Case {
    Args lines;
    std::optional<std::uint32_t> code;
    std::string head;  // the text up to "\n\n最后的日志："
  };
  // A cause found in the log goes before the exit code: "OUT OF MEMORY" decides the first row, in
  // capitals too. The second row also contains "illegal memory access", but the failed model build
  // is the cause that is named. Where the log says nothing useful the code decides, and 3 and 134
  // give the same text. The code is shown in hex, so 134 appears as 0x86, and without a code the
  // brackets are missing.
  const Case cases[] = {
      {{"CUDA error: OUT OF MEMORY"}, 0xC0000409u, "视频引擎中途退出了（退出码 0xC0000409）：" + oom},
      {{"failed to build model runners", "illegal memory access"},
       std::nullopt,
       "视频引擎中途退出了：模型文件和画图引擎不兼容（文件内部结构对不上）。网上有些 GGUF 是专门给 ComfyUI 转换的，画图引擎读不了。"
       "请在「模型」页这个模型的卡片上直接下载清单里的版本；如果已经是清单里的版本，到「画图」页点「检查更新」更新画图引擎。"},
      {{"unexpected tensor"}, 0xE06D7363u, "视频引擎中途退出了（退出码 0xE06D7363）：" + oom},
      {{"misaligned address"},
       1u,
       "视频引擎中途退出了（退出码 0x1）：显卡计算出错（非法内存访问）。常见原因是显卡超频或显存频率不稳定，请恢复默认频率后再试；也可能是引擎版本问题。"},
      {{"x"},
       0xC0000005u,
       "视频引擎中途退出了（退出码 0xC0000005）：引擎崩溃（内存访问错误）。多半是内存（不是显存）不够、虚拟内存太小，或者引擎和这个模型不兼容。"
       "可以把 Windows 虚拟内存调大、换小一号量化，或在「设置」里更新画图引擎。"},
      {{"x"}, 3u, "视频引擎中途退出了（退出码 0x3）：" + abort},
      {{"x"}, 134u, "视频引擎中途退出了（退出码 0x86）：" + abort},
      {{"x"}, 1u, "视频引擎中途退出了（退出码 0x1）：" + other},
      {{"x"}, std::nullopt, "视频引擎中途退出了：" + other},
      {{"ALLOC_BUFFER Ä failed"}, std::nullopt, "视频引擎中途退出了：" + oom},
  };
  for (const Case& c : cases) {
    const std::string text = video_exit_text(c.lines, c.code);
    // Compares the text before the log heading; the tail has its own check below. If the heading
    // were missing, find would return npos and the whole text would be compared.
    EXPECT_EQ(text.substr(0, text.find("\n\n最后的日志：")), c.head) << c.lines[0];
  }
  // With no lines at all the heading is still there, followed by nothing.
  EXPECT_EQ(video_exit_text({}, std::nullopt), "视频引擎中途退出了：" + other + "\n\n最后的日志：\n");

  // The tail: the 8 newest lines that are no progress bars, oldest first.
  Args mixed;
  for (int i = 0; i < 12; ++i) {
    mixed.push_back("line " + std::to_string(i));
    mixed.push_back("|===| " + std::to_string(i) + "/12 - 1MB/s");
  }
  mixed.push_back("|");  // one "|" is no bar
  const std::string text = video_exit_text(mixed, std::nullopt);
  // find and size both count bytes, so the offset is right although the heading is not ASCII.
  EXPECT_EQ(text.substr(text.find("最后的日志：\n") + std::string("最后的日志：\n").size()),
            "line 5\nline 6\nline 7\nline 8\nline 9\nline 10\nline 11\n|");
}

TEST(VideoExit, ReadsTheSlotsLogAndExitCode) {
  ImageEngineSlots slots;
  // The failed allocation in the log outweighs the crash code set on the next line, which by
  // itself would give the memory access text.
  slots.image_engine_log->append(0, "ggml_backend_cpu_buffer_type_alloc_buffer: failed");
  slots.image_engine_exit_code.set(ExitStatus{0xC0000005u, SIGSEGV});
  // When the exit status has a signal, the brackets name the signal in place of the hex code.
  EXPECT_EQ(
      diagnose_video_exit(slots),
      "视频引擎中途退出了（被信号 SIGSEGV 终止）：显存或内存不够。可以换小一号的量化版本、缩短时长，关掉其他占显存的程序后再试。"
      "\n\n最后的日志：\nggml_backend_cpu_buffer_type_alloc_buffer: failed");
}

}  // namespace
}  // namespace quillark
