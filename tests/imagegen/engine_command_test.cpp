// The engine's argument list for built-in models: the documented example, the two-expert video model,
// missing files, an engine that lacks options, and memory saving from the files' real sizes.
#include "imagegen/engine/engine_command.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "imagegen/models/image_paths.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The ull suffix makes the whole product 64 bits wide, which a figure such as 80 * GiB needs.
constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;

// Every option the launcher may add.
const std::string kFullHelp =
    "--model-dir --diffusion-model --high-noise-diffusion-model --llm --vae --lora-model-dir --diffusion-fa "
    "--vae-tiling --offload-to-cpu --clip-on-cpu --backend te=cpu --high-noise-cfg-scale";

// Gives a test its own models folder. Paths come from the same resolve functions that the code
// under test is meant to agree with, so no test spells out the folder layout itself. dir is
// declared before settings because the constructor derives models_dir from it.
struct Models {
  testing::TempDir dir;
  Settings settings;
  Models() { settings.models_dir = (dir / "models").string(); }

  // Creates `path` with `size` bytes (a hole: no disk space taken).
  static void make(const fs::path& path, std::uint64_t size = 16) {
    // An ofstream creates a file but not its folders, so the parents have to exist first.
    fs::create_directories(path.parent_path());
    // The unnamed stream closes at the end of this statement, so the four bytes are on disk before
    // the resize. With the default size of 16 the file is "GGUF" followed by 12 zero bytes; a size
    // below 4 would cut the text short.
    std::ofstream(path) << "GGUF";
    fs::resize_file(path, size);
  }
  fs::path main_file(const ImageModelDef& m, const ImageQuantDef& q) const {
    return resolve_main_file(settings, m.id, q.file);
  }
  fs::path part(const ImagePartDef& p) const { return resolve_part_file(settings, p.file); }
  // The main file, the high-noise file and every part, each of `size` bytes.
  void install(const ImageModelDef& m, const ImageQuantDef& q, std::uint64_t size = 16) const {
    make(main_file(m, q), size);
    // A model without a second expert resolves to nothing here, and then no high-noise file is
    // made.
    if (auto hn = resolve_high_noise_file(settings, m.id, q.hn_file)) make(*hn, size);
    for (const auto& p : m.parts) make(part(p), size);
  }
};

// Returns a reference into m.quants, so the model definition has to outlive it. An unknown name
// throws, which GoogleTest reports as a failed test, instead of handing back some other
// quantisation.
const ImageQuantDef& quant_of(const ImageModelDef& m, std::string_view name) {
  for (const auto& q : m.quants) {
    if (q.quant == name) return q;
  }
  throw std::runtime_error("no quant");
}

TEST(EngineCommand, TheDocumentedQwenImageExample) {
  Models models;
  const ImageModelDef& m = *image_model_def("qwen-image");
  const ImageQuantDef& q = quant_of(m, "Q4_K_M");
  models.install(m, q);
  // The expected list indexes parts[0] and parts[1], so any other number of parts has to end the
  // test here.
  ASSERT_EQ(m.parts.size(), 2u);
  // clang-format off
  const Args expected = {"--listen-ip", "127.0.0.1", "--listen-port", "8790",
                         "--model-dir", (fs::path(models.settings.models_dir) / "image").string(),
                         "--diffusion-model", models.main_file(m, q).string(),
                         "--llm", models.part(m.parts[0]).string(), "--vae", models.part(m.parts[1]).string(),
                         "--steps", "20", "--cfg-scale", "2.5", "--sampling-method", "euler", "-W", "1024", "-H", "1024",
                         "--flow-shift", "3", "--lora-model-dir", loras_dir(models.settings).string(), "--diffusion-fa"};
  // clang-format on
  auto args = build_image_engine_args({m, q, models.settings, kFullHelp, 80 * GiB, 8790});
  // The files are 16 bytes each against 80 GiB of video memory, so the list ends at
  // "--diffusion-fa" with no memory-saving option behind it.
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(*args, expected);

  // The current engine has no "--model-dir": it goes, the rest stays.
  Args without = expected;
  // Elements 0 to 3 are the two listen options with their values, which puts "--model-dir" and its
  // value at 4 and 5.
  without.erase(without.begin() + 4, without.begin() + 6);
  std::string help = kFullHelp;
  // Cuts the option and the space behind it from the front. This works because "--model-dir" comes
  // first in kFullHelp.
  help.erase(0, std::string("--model-dir ").size());
  args = build_image_engine_args({m, q, models.settings, help, 80 * GiB, 8790});
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(*args, without);

  // An engine that cannot be asked: no optional option at all.
  args = build_image_engine_args({m, q, models.settings, "", 80 * GiB, 8790});
  ASSERT_TRUE(args) << args.error();
  // In the full list "--lora-model-dir", its value and "--diffusion-fa" follow the flow shift, so
  // ending in "3" shows that all of them were left out.
  EXPECT_EQ(args->back(), "3");  // ends with the flow shift
}

TEST(EngineCommand, TheTwoExpertVideoModel) {
  Models models;
  const ImageModelDef& m = *image_model_def("wan2.2-i2v-a14b");
  const ImageQuantDef& q = m.quants.front();
  // Without a high-noise file name the missing-file check below would have nothing to find.
  ASSERT_FALSE(q.hn_file.empty());

  // Just the main file exists at this point. Any parts of the model are absent too, yet the error
  // names the high-noise file, so that one is checked before the parts.
  models.make(models.main_file(m, q));
  auto missing = build_image_engine_args({m, q, models.settings, kFullHelp, 0, 8790});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "模型还没下载完（缺少高噪声专家文件）");

  models.install(m, q);
  auto args = build_image_engine_args({m, q, models.settings, kFullHelp, 0, 8791});
  ASSERT_TRUE(args) << args.error();
  // clang-format off
  const Args tail = {"--high-noise-cfg-scale", "3.5", "--high-noise-sampling-method", "euler", "--high-noise-steps", "8",
                     "--lora-model-dir", loras_dir(models.settings).string(), "--diffusion-fa", "--vae-tiling",
                     "--video-frames", "33", "--fps", "16"};
  // clang-format on
  ASSERT_GE(args->size(), tail.size());
  // The size check above keeps this subtraction from going before begin(). A memory figure of 0
  // adds no option for moving or offloading, so the tail holds tiling and the video options alone.
  EXPECT_EQ(Args(args->end() - static_cast<std::ptrdiff_t>(tail.size()), args->end()), tail);
  // Two listen pairs and the "--model-dir" pair fill 0 to 5. The main file's path is then at 7,
  // and the second expert follows at 8 and 9.
  EXPECT_EQ((*args)[6], "--diffusion-model");
  EXPECT_EQ((*args)[8], "--high-noise-diffusion-model");
  EXPECT_EQ((*args)[9], resolve_high_noise_file(models.settings, m.id, q.hn_file)->string());

  // Only the first extra "--" option is tested: an engine without it is too old.
  std::string old_help = kFullHelp;
  // erase with a position alone removes everything from there to the end. The option is the last
  // one in kFullHelp, so nothing else is lost.
  old_help.erase(old_help.find(" --high-noise-cfg-scale"));
  auto old = build_image_engine_args({m, q, models.settings, old_help, 0, 8791});
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(),
            "画图引擎版本太旧，还不支持 Wan2.2 图生视频 A14B。请到「画图」页点「检查更新」更新画图引擎后再试");
}

TEST(EngineCommand, AMissingPartIsNamedByItsLastPathElement) {
  Models models;
  const ImageModelDef& m = *image_model_def("qwen-image");
  const ImageQuantDef& q = quant_of(m, "Q4_K_M");
  // The main file and the first part exist and the second part does not, so the error can only be
  // about parts[1].
  models.make(models.main_file(m, q));
  models.make(models.part(m.parts[0]));
  const std::string file = m.parts[1].file;
  auto args = build_image_engine_args({m, q, models.settings, kFullHelp, 0, 8790});
  ASSERT_FALSE(args);
  // For "a/b/c.gguf" this gives "c.gguf". A name without a slash also works: rfind returns npos,
  // adding 1 wraps to 0, and the whole name is kept.
  EXPECT_EQ(args.error(), "缺少配套文件 " + file.substr(file.rfind('/') + 1) + "，请重新点一次下载");
}

TEST(EngineCommand, MemorySavingFromTheFilesSizes) {
  Models models;
  const ImageModelDef& m = *image_model_def("qwen-image");
  const ImageQuantDef& q = quant_of(m, "Q4_K_M");
  models.make(models.main_file(m, q), 8 * GiB);
  models.make(models.part(m.parts[0]), 4 * GiB);  // llm: text encoder
  models.make(models.part(m.parts[1]), GiB);      // vae
  // Returns what follows "--lora-model-dir" and its value, hence the step of 2. The options before
  // that point do not depend on the memory figure and are covered by the first test.
  auto tail_after_loras = [&](std::uint64_t vram) {
    auto args = build_image_engine_args({m, q, models.settings, kFullHelp, vram, 8790});
    EXPECT_TRUE(args);
    const auto loras = std::find(args->begin(), args->end(), "--lora-model-dir");
    return Args(loras + 2, args->end());
  };
  EXPECT_EQ(tail_after_loras(48 * GiB), (Args{"--diffusion-fa"}));
  // 8 + 4 + 1 GiB of files and 2.5 GiB of headroom make 15.5, too much for 12. Without the 4 GiB
  // encoder 11.5 is left, which fits.
  EXPECT_EQ(tail_after_loras(12 * GiB), (Args{"--diffusion-fa", "--backend", "te=cpu"}));
  // Even the 11.5 GiB left after moving the encoder is more than 10, so offloading is added as
  // well.
  EXPECT_EQ(tail_after_loras(10 * GiB), (Args{"--diffusion-fa", "--backend", "te=cpu", "--offload-to-cpu"}));
  EXPECT_EQ(tail_after_loras(0), (Args{"--diffusion-fa"}));
}

}  // namespace
}  // namespace quillark
