// The model server's text and argument rules as tables: launch facts, start-up and crash texts, hints,
// loading stages, the engine option test and filter, the level and performance adjustments, the
// speculative probe, the attempt arguments, the port choice, the command text, the environment by
// level, the log ring and the measured-speed table.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "launch/speeds.h"
#include "server/crash_watch.h"
#include "server/launch_args.h"
#include "server/readiness.h"
#include "server/server_command.h"
#include "server/server_process.h"
#include "server/server_status.h"

namespace quillark {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Args = std::vector<std::string>;

// Each test feeds literal inputs to one group of rule functions and compares what they return.
// Rows that fit two rules at once pin down precedence, so reordering the rules fails here even
// when each still matches alone. Only the port test holds a live system resource, a loopback
// socket. The attempt inputs, the log ring and the speed table are changed step by step within a
// test, so their assertions depend on the statements before them.
TEST(LaunchFacts, LaterLinesWinAndOnlyWholeNumbersCount) {
  struct Case {
    Args lines;
    LaunchFacts facts;
  };
  // The two layer numbers stand or fall together and must touch the slash: "33 /33" gives nothing,
  // and a total of 4294967296, one more than an unsigned 32-bit number holds, discards the 1
  // before it too. A plus sign is accepted, a minus sign is not. n_ctx must be the whole name,
  // which keeps n_ctx_per_seq out, and an unreadable "abc" does not erase the earlier 512.
  const std::vector<Case> cases = {
      {{"load_tensors: offloaded 20/33 layers to GPU", "load_tensors: offloaded 33/33 layers to GPU"}, {33, 33, {}}},
      {{"load_tensors: offloaded 33 /33 layers"}, {}},
      {{"offloaded 1/4294967296 layers"}, {}},
      {{"offloaded +5/+9 layers"}, {5, 9, {}}},
      {{"offloaded -5/9 layers"}, {}},
      {{"llama_context: n_ctx         = 8192"}, {{}, {}, 8192}},
      {{"llama_context: n_ctx=4096"}, {{}, {}, 4096}},
      {{"llama_context: n_ctx_per_seq = 4096"}, {}},
      {{"llama_context: n_ctx = 512", "llama_context: n_ctx = abc"}, {{}, {}, 512}},
  };
  for (const Case& c : cases) EXPECT_EQ(launch_facts_from_lines(c.lines), c.facts) << c.lines.front();
}

TEST(StartFailure, EngineCrashTextsByExitCodeWhenTheEngineWroteNothing) {
  // Launcher lines and blank lines do not count as engine output, so the exit code is the only
  // evidence and the text takes the ENGINE_CRASH| form. They are still quoted below the
  // explanation.
  const Args launcher_only = {"[Quillark] 引擎 bin · 兼容级别 0", "  ", "[启动器] 当前引擎不支持参数 -x，已自动跳过"};
  struct Case {
    std::optional<std::uint32_t> code;
    std::string explanation_start;
    std::string code_text;
  };
  // The code is printed as eight upper-case hex digits, so 1 becomes 0x00000001. Both 1 and a
  // missing code fall to the general explanation.
  const std::vector<Case> cases = {
      {0xC000001D, "CPU 不支持这个引擎用到的指令集", "0xC000001D"},
      {0xC0000135, "缺少运行库或运行库架构不对", "0xC0000135"},
      {0xC000007B, "缺少运行库或运行库架构不对", "0xC000007B"},
      {1, "推理引擎刚启动就退出了", "0x00000001"},
      {std::nullopt, "推理引擎刚启动就退出了", "未知"},
  };
  for (const Case& c : cases) {
    const std::string text = start_failure_text(launcher_only, c.code);
    EXPECT_THAT(text, StartsWith("ENGINE_CRASH|" + c.explanation_start));
    EXPECT_THAT(text, HasSubstr("（退出码 " + c.code_text + "）\n\n[Quillark] 引擎 bin"));
  }
  EXPECT_THAT(start_failure_text({}, 1), HasSubstr("\n请先把显卡驱动更新到最新版再试"));
}

TEST(StartFailure, EngineLinesGiveTheHintForTheLastTwelve) {
  Args lines;
  for (int i = 1; i <= 14; ++i) lines.push_back("line " + std::to_string(i));
  lines.push_back("error: failed to load model");
  const std::string text = start_failure_text(lines, 1);
  EXPECT_THAT(text, StartsWith("模型文件加载失败，可能下载不完整。删除后重新下载试试。\n\nline 4\n"));
  EXPECT_THAT(text, ::testing::EndsWith("line 14\nerror: failed to load model"));
}

TEST(StartFailure, HintRowsInOrder) {
  // The first row fits both the memory hint and the missing library hint and must give the memory
  // one, because the order of the hints decides. Matching ignores case. Text that fits no hint,
  // even empty text, gets the general sentence.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CUDA Out Of Memory while loading libcuda.dll", "显存或内存不够"},
      {"cudaMalloc failed", "显存或内存不够"},
      {"unknown model architecture: 'foo'", "当前引擎版本不支持这个模型架构"},
      {"error: invalid argument: --bogus", "引擎不认识某个启动参数"},
      {"llama_model_load: error loading model", "模型文件加载失败"},
      {"couldn't bind HTTP server socket", "端口被占用"},
      {"ggml-cuda.dll missing", "缺少运行库"},
      {"llama-server: error while loading shared libraries: libggml.so", "缺少运行库"},
      {"libfoo.so: cannot open shared object file", "缺少运行库"},
      {"something else", "启动失败，详细原因见下方日志。"},
      {"", "启动失败，详细原因见下方日志。"},
  };
  for (const auto& [text, hint] : cases) {
    const std::string out = explain_start_failure(text);
    EXPECT_THAT(out, StartsWith(hint)) << text;
    EXPECT_THAT(out, ::testing::EndsWith("\n\n" + text));
  }
}

TEST(CrashDiagnosis, RowsGpuFlagAndMessageShape) {
  struct Case {
    Args tail;
    std::uint32_t code;
    std::string explanation_start;
    bool gpu_error;
  };
  // Text in the tail is tried before the exit code: "out of memory" wins over 0xC0000409 and
  // "Device Lost" over 0xC000001D. A bare vk_error has no explanation of its own, so the code
  // chooses one, yet it still sets the GPU flag. The flag is therefore decided apart from the
  // explanation and cannot be derived from it.
  const std::vector<Case> cases = {
      {{"CUDA ERROR: out of memory"}, 0xC0000409, "显存不够了", true},
      {{"an illegal memory access was encountered"}, 1, "显卡计算出错", true},
      {{"vk_error: something"}, 0xC0000005, "推理引擎崩溃了", true},
      {{"VK_ERROR: Device Lost"}, 0xC000001D, "显卡计算出错", true},
      {{"vk_error"}, 0xC000001D, "这台电脑的 CPU 不支持", true},
      {{"vk_error"}, 7, "模型进程意外退出了。", true},
      {{"GGML_ASSERT(x) failed"}, 134, "推理引擎内部出错", false},
      {{}, 0, "模型进程意外退出了。", false},
  };
  for (const Case& c : cases) {
    const CrashInfo info = explain_crash(c.tail, c.code, "/m.gguf");
    EXPECT_THAT(info.message, StartsWith(c.explanation_start)) << ::testing::PrintToString(c.tail);
    EXPECT_EQ(info.gpu_error, c.gpu_error) << ::testing::PrintToString(c.tail);
    EXPECT_EQ(info.model_path, "/m.gguf");
  }
  EXPECT_THAT(explain_crash({}, 0, "").message, ::testing::EndsWith("\n\n退出码 0x00000000\n"));
  EXPECT_THAT(explain_crash({"a", "b"}, 3221226505u, "").message, ::testing::EndsWith("退出码 0xC0000409\na\nb"));
  // A death by signal: the explanation of its mapped code, the signal by name.
  const CrashInfo killed = explain_crash({"a"}, 0xC0000005u, "", SIGSEGV);
  EXPECT_THAT(killed.message, ::testing::StartsWith("推理引擎崩溃了（内存访问错误）"));
  // The signal name takes the place of the exit code line, since the mapped code was never a real
  // exit code.
  EXPECT_THAT(killed.message, ::testing::EndsWith("\n\n被信号 SIGSEGV 终止\na"));
  EXPECT_THAT(
      start_failure_text({}, 0xC000001Du, SIGILL),
      ::testing::StartsWith(
          "ENGINE_CRASH|CPU 不支持这个引擎用到的指令集（比较老的 CPU）。可以改用 CPU 版引擎试试。（被信号 SIGILL 终止）"));
}

TEST(LoadingStage, NewestMatchingLineDecidesWithItsFirstRow) {
  struct Case {
    Args newest_first;
    std::string stage;
  };
  // The list is newest first, so load_tensors in front beats the older warm-up line. Within one
  // line the order of the rows decides, which is why "mmproj warmup" reports the warm-up. Without
  // a match the stage stays at starting the engine.
  const std::vector<Case> cases = {
      {{}, "启动推理引擎"},
      {{"nothing here"}, "启动推理引擎"},
      {{"load_tensors: offloading", "common_init: warmup"}, "读取模型权重"},
      {{"mmproj warmup"}, "预热模型（第一次计算）"},
      {{"clip_model_loader: x"}, "加载看图模块"},
      {{"llama_context: n_ctx = 1"}, "分配对话缓存"},
      {{"LLAMA_MODEL_LOADER: meta"}, "读取模型信息"},
      {{"ggml_vulkan: Found 1 Vulkan devices"}, "初始化显卡"},
      {{"Found 2 CUDA Device(s)"}, "初始化显卡"},
  };
  for (const Case& c : cases) EXPECT_EQ(loading_stage(c.newest_first), c.stage);
}

TEST(LoadProgressRules, FractionAndCharacterCut) {
  EXPECT_EQ(load_fraction(true, false, 0, 0), 1.0);
  // -1.0 stands for an unknown fraction: the second flag is off, or the total is zero and cannot
  // be divided by.
  EXPECT_EQ(load_fraction(false, false, 50, 100), -1.0);
  EXPECT_EQ(load_fraction(false, true, 50, 0), -1.0);
  EXPECT_EQ(load_fraction(false, true, 50, 100), 0.5);
  EXPECT_EQ(load_fraction(false, true, 500, 100), 0.99);
  std::string chinese;
  for (int i = 0; i < 200; ++i) chinese += "字";
  // The character takes three bytes in UTF-8, so 160 characters are 480 bytes; cutting at 160
  // bytes would split one.
  EXPECT_EQ(first_characters(chinese, 160).size(), 160u * 3);
  EXPECT_EQ(first_characters("abc", 160), "abc");
}

TEST(EngineOptions, WholeWordTest) {
  const std::string help = "-fa, --flash-attn FA   x\n--fit-target N\n-mg N\n--ctx-size N\n-c";
  EXPECT_TRUE(help_has_option(help, "-fa"));
  EXPECT_TRUE(help_has_option(help, "--flash-attn"));
  EXPECT_FALSE(help_has_option(help, "--fit"));
  EXPECT_TRUE(help_has_option(help + " --fit on", "--fit"));
  // The text -c does occur in --ctx-size, right after the first dash, so the character before a
  // match has to be checked as well as the one after it.
  EXPECT_FALSE(help_has_option("--ctx-size N", "-c"));
  EXPECT_FALSE(help_has_option("-mg N", "-m"));
  EXPECT_TRUE(help_has_option(help, "-c"));             // at the very end
  EXPECT_TRUE(help_has_option("-fa at start", "-fa"));  // at the very start
}

TEST(EngineOptions, FilterDropsUnknownOptionsWithTheirValues) {
  const std::string with_load_mode = "--port N\n--load-mode M\n-ngl N\n-t N\n";
  struct Case {
    std::string help;
    Args in;
    Args kept;
    std::size_t notes;
  };
  // --no-mmap becomes --load-mode none where the help lists --load-mode, stays where the help
  // lists it, and is otherwise dropped without a note; it takes no value, so the 5 behind it
  // survives. An unknown option takes the next argument with it unless that begins with a dash,
  // which saves -t in the fifth row. Empty help gives nothing to judge by, so the arguments pass
  // unfiltered.
  const std::vector<Case> cases = {
      {with_load_mode, {"--no-mmap", "-ngl", "99"}, {"--load-mode", "none", "-ngl", "99"}, 0},
      {"--port N\n--no-mmap\n", {"--no-mmap"}, {"--no-mmap"}, 0},
      {"--port N\n", {"--no-mmap", "5"}, {"5"}, 0},
      {with_load_mode, {"--unknown", "7", "-t", "2"}, {"-t", "2"}, 1},
      {with_load_mode, {"--unknown", "-t", "2"}, {"-t", "2"}, 1},
      {with_load_mode, {"-t", "-1"}, {"-t"}, 1},  // a negative number is judged as an option
      {"", {"--anything", "1"}, {"--anything", "1"}, 0},
      {with_load_mode, {"", "x", "plain"}, {"", "x", "plain"}, 0},
  };
  for (const Case& c : cases) {
    const FilteredArgs out = filter_engine_args(c.help, c.in);
    EXPECT_EQ(out.kept, c.kept) << ::testing::PrintToString(c.in);
    EXPECT_EQ(out.notes.size(), c.notes) << ::testing::PrintToString(c.in);
  }
  EXPECT_THAT(filter_engine_args(with_load_mode, {"--bogus", "1"}).notes,
              ElementsAre("[启动器] 当前引擎不支持参数 --bogus，已自动跳过"));
}

TEST(Adjustments, CompatibilityLevels) {
  const Args plan = {
      "-ngl",          "99", "-b", "512", "--cache-type-k", "q8_0", "--flash-attn", "on", "--cache-type-v", "q8_0",
      "--ubatch-size", "128"};
  EXPECT_EQ(apply_safe_level_args(plan, 0), plan);
  EXPECT_EQ(apply_safe_level_args(plan, 1),
            (Args{"-ngl", "99", "-b", "512", "--flash-attn", "on", "--ubatch-size", "128"}));
  // Levels add up: level 2 keeps the removal of level 1 and writes -fa off in the place where
  // --flash-attn on stood.
  EXPECT_EQ(apply_safe_level_args(plan, 2), (Args{"-ngl", "99", "-b", "512", "-fa", "off", "--ubatch-size", "128"}));
  // At level 5 the old batch sizes are removed under either spelling and 256 is appended for both,
  // so 512 goes down while 128 goes up.
  EXPECT_EQ(apply_safe_level_args(plan, 5), (Args{"-ngl", "99", "-fa", "off", "-b", "256", "-ub", "256"}));
  EXPECT_EQ(apply_safe_level_args({"-t"}, 5), (Args{"-t", "-b", "256", "-ub", "256"}));
}

TEST(Adjustments, PerformanceSettings) {
  const Args plan = {"-fa", "on", "--cache-type-k", "q8_0", "--cache-type-v", "q8_0"};
  EXPECT_EQ(apply_perf_settings(plan, "on", "q8_0"), plan);
  EXPECT_EQ(apply_perf_settings(plan, "on", "f16"), (Args{"-fa", "on"}));
  EXPECT_EQ(apply_perf_settings(plan, "on", "q4_0"),
            (Args{"-fa", "on", "--cache-type-k", "q4_0", "--cache-type-v", "q4_0"}));
  // Turning flash attention off also removes the value cache type but not the key cache type,
  // since llama.cpp needs flash attention for a quantised value cache.
  EXPECT_EQ(apply_perf_settings(plan, "off", "q8_0"), (Args{"-fa", "off", "--cache-type-k", "q8_0"}));
  EXPECT_EQ(apply_perf_settings({"x", "-fa"}, "off", "f16"), (Args{"x", "-fa"}));
}

TEST(Adjustments, LevelChoice) {
  struct Case {
    std::optional<std::uint8_t> requested, stored;
    LevelChoice choice;
  };
  // The level is the larger of the two, a missing one counting as 0, capped at 5: 2 and 3 give 3,
  // and 7 alone gives 5. The flag is true just where the request exceeds the stored level, so a
  // stored 6 becomes 5 with the flag false.
  const std::vector<Case> cases = {
      {2, 3, {3, false}},
      {7, std::nullopt, {5, true}},
      {std::nullopt, 6, {5, false}},
      {4, 1, {4, true}},
      {std::nullopt, std::nullopt, {0, false}},
      {0, 0, {0, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_safe_level(c.requested, c.stored), c.choice);
}

TEST(Adjustments, SpeculativeTests) {
  EXPECT_TRUE(has_spec_args({"--spec-type=ngram-mod"}));
  EXPECT_TRUE(has_spec_args({"-md", "x.gguf"}));
  EXPECT_FALSE(has_spec_args({"-m", "x.gguf"}));
  EXPECT_TRUE(is_spec_failure_text("unsupported MTP head"));
  EXPECT_FALSE(is_spec_failure_text("out of memory"));

  const std::string help =
      "--port N\n--cache-reuse N\n--spec-type none,draft-mtp,ngram-mod\n--spec-draft-n-max N\n"
      "--spec-ngram-mod-n-match N\n--spec-ngram-mod-n-max N\n";
  // The first flag switches speculation off but leaves cache reuse in place. The last one chooses
  // the kind, draft-mtp when true and ngram-mod when false, and the second member names that
  // choice.
  EXPECT_EQ(speculative_args_for_help(help, false, true, true), (SpecArgs{{"--cache-reuse", "256"}, ""}));
  EXPECT_EQ(speculative_args_for_help(help, true, true, true),
            (SpecArgs{{"--cache-reuse", "256", "--spec-type", "draft-mtp", "--spec-draft-n-max", "3"}, "mtp"}));
  EXPECT_EQ(speculative_args_for_help(help, true, true, false),
            (SpecArgs{{"--cache-reuse", "256", "--spec-type", "ngram-mod", "--spec-ngram-mod-n-match", "24",
                       "--spec-ngram-mod-n-max", "64"},
                      "ngram"}));
  EXPECT_EQ(speculative_args_for_help("--cache-reuse N", true, true, true), SpecArgs{});
}

TEST(AttemptArgs, AutoFitTargetsDevicesAndNote) {
  const Args launcher = {"-ngl", "99", "-c", "8192", "--n-cpu-moe", "3", "-fa", "on", "-ngl"};
  AttemptInputs in;
  in.launcher_args = launcher;
  in.auto_fit = true;
  in.has_projector = true;
  in.projector_bytes = 900ull << 20;
  in.context_length = 8192;
  // Automatic fitting replaces -ngl, -c and --n-cpu-moe, including the last -ngl that has no
  // value. The target is in MiB: 1024 as a base, 900 for the projector and 512 more beside it make
  // 2436.
  EXPECT_EQ(build_attempt_args(in).args,
            (Args{"-fa", "on", "--fit", "on", "--fit-target", "2436", "--fit-ctx", "8192"}));
  in.spec = {{"--spec-type", "draft-mtp"}, "mtp"};
  // A requested context stays as -c, and --fit-ctx is then left out. Together with MTP and two
  // devices the target rises by 1024, from 2436 to 3460.
  in.ctx_requested = true;
  in.gpu_devices = {"CUDA0", "CUDA1"};
  const AttemptArgs mtp = build_attempt_args(in);
  EXPECT_EQ(mtp.args, (Args{"-c", "8192", "-fa", "on", "--fit", "on", "--fit-target", "3460", "--device", "CUDA0,CUDA1",
                            "--spec-type", "draft-mtp"}));
  EXPECT_EQ(mtp.note, "[启动器] 已开启投机解码加速：MTP 多词预测（模型自带的预测头），回答内容和不加速时完全一样");

  AttemptInputs plain;
  plain.launcher_args = {"-ngl", "5"};
  plain.auto_fit = true;
  // --fit-ctx is the context length capped at 16384, so 131072 is cut and 8192 stays; a length of
  // 0 also gives 16384.
  for (const auto& [context, fit_ctx] :
       std::vector<std::pair<std::uint32_t, std::string>>{{0, "16384"}, {8192, "8192"}, {131072, "16384"}}) {
    plain.context_length = context;
    EXPECT_EQ(build_attempt_args(plain).args, (Args{"--fit", "on", "--fit-target", "1024", "--fit-ctx", fit_ctx}));
  }
  plain.auto_fit = false;
  plain.spec = {{"--spec-type", "ngram-mod"}, "ngram"};
  const AttemptArgs ngram = build_attempt_args(plain);
  EXPECT_EQ(ngram.args, (Args{"-ngl", "5", "--spec-type", "ngram-mod"}));
  EXPECT_THAT(*ngram.note, HasSubstr("n-gram 重复内容加速"));
}

TEST(Port, SkipsAPortSomebodyHolds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in the address is still 0, which lets the kernel choose a free one, so getsockname
  // has to read back the number before the test can ask for it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  const std::uint16_t held = ntohs(addr.sin_port);
  const std::uint16_t chosen = choose_server_port(held);
  EXPECT_NE(chosen, held);
  EXPECT_GT(chosen, held);
  EXPECT_LT(chosen, held + 30);
  ::close(fd);
}

TEST(CommandLine, ArgumentListQuotingAndEnvironment) {
  const Args args =
      server_argument_list("/my models/m.gguf", std::string("/p/mmproj.gguf"), {"-t", "2"}, false, 80, "");
  EXPECT_EQ(args, (Args{"-m", "/my models/m.gguf", "--mmproj", "/p/mmproj.gguf", "-t", "2", "--host", "127.0.0.1",
                        "--port", "80"}));
  EXPECT_EQ(server_command_text(args),
            "llama-server -m \"/my models/m.gguf\" --mmproj /p/mmproj.gguf -t 2 --host 127.0.0.1 --port 80");
  EXPECT_EQ(server_argument_list("m", std::nullopt, {}, true, 8686, "/d/key"),
            (Args{"-m", "m", "--host", "0.0.0.0", "--port", "8686", "--api-key-file", "/d/key"}));

  // Two variables are added at each of levels 1, 3 and 5, so levels 2 and 4 have the same count as
  // the level below them.
  const std::vector<std::pair<int, std::size_t>> counts = {{0, 0}, {1, 2}, {2, 2}, {3, 4}, {4, 4}, {5, 6}};
  for (const auto& [level, count] : counts) EXPECT_EQ(level_environment(level).size(), count) << level;
  EXPECT_EQ(level_environment(5).back(), (std::pair<std::string, std::string>{"GGML_VK_DISABLE_F16", "1"}));
}

TEST(LogRing, LinesBoundAndGenerations) {
  EXPECT_EQ(server_output_line("text\r"), "text");
  EXPECT_EQ(server_output_line("  indented  \t"), "  indented");
  EXPECT_EQ(server_output_line("   "), std::nullopt);
  EXPECT_EQ(server_output_line("bad \xff byte"), "bad \xEF\xBF\xBD byte");

  EngineLog ring;
  ring.restart(2);
  for (int i = 1; i <= 401; ++i) EXPECT_TRUE(ring.append(2, "line " + std::to_string(i)));
  // The ring takes lines only for the number given to restart, so late output of an earlier engine
  // cannot mix into the new log.
  EXPECT_FALSE(ring.append(1, "from an older engine"));
  const std::vector<std::string> lines = server_logs(ring);
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 401");
}

TEST(MeasuredSpeeds, BlendIgnoreAndKeepTheNewest) {
  std::map<std::string, TpsRecord> records;
  std::vector<std::string> recent;
  update_tps_records(records, recent, "/a", 10, 30);
  update_tps_records(records, recent, "/a", 20, 31);
  EXPECT_EQ(records["/a"], (TpsRecord{14, 31}));
  // A stored 0 counts as no measurement: blending would give 3.2, but the new 8 is taken whole.
  records["/zero"] = {0, 5};
  update_tps_records(records, recent, "/zero", 8, 9);
  EXPECT_EQ(records["/zero"], (TpsRecord{8, 9}));

  // 50 models, then a 51st whose path sorts first: it keeps its entry; the least recently updated goes.
  records.clear();
  // The order of updates lives in this list beside the map, so the two have to be cleared
  // together.
  recent.clear();
  for (int i = 10; i < 60; ++i) update_tps_records(records, recent, "/m" + std::to_string(i), 5, 5);
  update_tps_records(records, recent, "/m10", 6, 5);  // /m11 is now the least recently updated
  update_tps_records(records, recent, "/a-first", 7, 5);
  EXPECT_EQ(records.size(), 50u);
  EXPECT_TRUE(records.contains("/a-first"));
  EXPECT_TRUE(records.contains("/m10"));
  EXPECT_FALSE(records.contains("/m11"));
}

TEST(ModelRepo, FolderNames) {
  EXPECT_EQ(model_repo_from_folder("/models/owner__name/m.gguf"), "owner/name");
  // Two separators leave it open where the owner ends, so the result is empty and not a guess.
  EXPECT_EQ(model_repo_from_folder("/models/a__b__c/m.gguf"), std::nullopt);
  EXPECT_EQ(model_repo_from_folder("/models/plain/m.gguf"), std::nullopt);
  EXPECT_EQ(model_repo_from_folder("/models/__name/m.gguf"), std::nullopt);
}

}  // namespace
}  // namespace quillark
