// The image catalog over sparse model files at the table's sizes, with the hardware given: fit tiers
// and recommendations, sizes still needed, missing parts, presence rules with a linked ComfyUI folder,
// and the two tidying passes (which never write into the ComfyUI folder).
#include "imagegen/models/image_catalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files_fixture.h"
#include "imagegen/models/comfy_index.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
// Lays out sparse model files in a temporary models folder, and in some tests a ComfyUI folder,
// then builds the catalog for a stated machine and checks the ratings, the bytes still needed and
// the missing parts. Building also tidies the folder, so files have to be in place before
// `build_image_catalog` and the disk is inspected after it. The catalog is a snapshot: a test that
// adds a file builds it again. Real table sizes matter, since a file in the own folder counts as
// present by its size, while a ComfyUI file counts whatever its size.
constexpr std::uint64_t GiB = 1ull << 30;
constexpr std::uint64_t MiB = 1ull << 20;

// Without a VRAM figure the GPU list stays empty and no primary GPU is named, which stands for a
// machine without a graphics card.
HardwareInfo machine(std::optional<std::uint64_t> vram, std::uint64_t ram) {
  HardwareInfo info;
  if (vram) {
    GpuInfo gpu;
    gpu.vram_bytes = *vram;
    info.gpus.push_back(gpu);
    info.primary_gpu = 0;
  }
  info.memory.total_bytes = ram;
  return info;
}

class ImageCatalog : public ::testing::Test {
 protected:
  // The ComfyUI index outlives a single catalog build, so it is reset before and after each test.
  // Otherwise files found in one test's temporary folder could show up in the next.
  void SetUp() override {
    reset_comfy_index();
    settings.models_dir = (dir / "models").string();
  }
  void TearDown() override { reset_comfy_index(); }

  fs::path image() const { return dir / "models/image"; }

  // The reference points into the caller's vector, which must stay alive and unchanged while it is
  // used. An unknown id throws, so the test fails there instead of going on with a wrong entry.
  const ImageCatalogEntry& entry(const std::vector<ImageCatalogEntry>& entries, const std::string& id) {
    for (const ImageCatalogEntry& e : entries) {
      if (e.model->id == id) return e;
    }
    throw std::runtime_error("no entry " + id);
  }

  // As with `entry`, the result refers into its argument and an unknown name throws.
  const ImageQuantEntry& quant(const ImageCatalogEntry& e, const std::string& name) {
    for (const ImageQuantEntry& q : e.quants) {
      if (q.quant == name) return q;
    }
    throw std::runtime_error("no quant " + name);
  }

  std::vector<std::string> tiers(const ImageCatalogEntry& e) {
    std::vector<std::string> out;
    for (const ImageQuantEntry& q : e.quants) out.push_back(q.tier);
    return out;
  }

  testing::TempDir dir;
  Settings settings;
};

constexpr std::uint64_t kZLlm = 2497281120ull;
constexpr std::uint64_t kZVae = 335304388ull;
constexpr std::uint64_t kA14bQ8 = 15406608896ull;
// Text encoder plus VAE for the A14B model, 6296883574 bytes in all. The main files are added
// separately because this model needs two of them.
constexpr std::uint64_t kA14bParts = 6043068256ull + 253815318ull;

TEST_F(ImageCatalog, TiersAndRecommendationsFollowTheHardware) {
  const auto gpu8 = build_image_catalog(settings, machine(8 * GiB, 16 * GiB));
  ASSERT_EQ(gpu8.size(), 13u);
  EXPECT_EQ(gpu8.front().model->id, "qwen-image-2.1");
  EXPECT_EQ(gpu8.back().model->id, "wan2.2-i2v-a14b");
  const ImageCatalogEntry& z = entry(gpu8, "z-image-turbo");
  // The tiers come in the order of the quants. With 8 GiB of VRAM the first, Q3_K, is the one
  // rated fast, and it is also the recommended one.
  EXPECT_EQ(tiers(z), (std::vector<std::string>{"fast", "ok", "ok", "slow"}));
  EXPECT_EQ(z.rec_quant, "Q3_K");
  EXPECT_EQ(quant(z, "Q4_K").tier_label, "能跑");
  // The size of a quant covers its parts too: 3143559104 + 2497281120 + 335304388 = 5976144612,
  // the number that appears again in the JSON below.
  EXPECT_EQ(quant(z, "Q3_K").bytes, 3143559104ull + kZLlm + kZVae);
  // Nothing on disk: everything is needed, and nothing is listed as missing without a main file.
  EXPECT_EQ(quant(z, "Q3_K").need_bytes, 3143559104ull + kZLlm + kZVae);
  EXPECT_FALSE(quant(z, "Q3_K").has_main);
  EXPECT_TRUE(quant(z, "Q3_K").missing.empty());

  const auto no_gpu = build_image_catalog(settings, machine(std::nullopt, 32 * GiB));
  EXPECT_EQ(tiers(entry(no_gpu, "z-image-turbo")), (std::vector<std::string>{"slow", "slow", "slow", "slow"}));
  // A recommendation is given even when every quant is slow, so the page has something to offer on
  // a machine without a GPU.
  EXPECT_EQ(entry(no_gpu, "z-image-turbo").rec_quant, "Q3_K");

  const auto big = build_image_catalog(settings, machine(24 * GiB, 64 * GiB));
  const ImageCatalogEntry& a14b = entry(big, "wan2.2-i2v-a14b");
  // No quant is rated fast here and all of them are ok; in that case the choice falls on Q8_0 and
  // not on a smaller one.
  EXPECT_EQ(tiers(a14b), (std::vector<std::string>{"ok", "ok", "ok", "ok", "ok"}));
  EXPECT_EQ(a14b.rec_quant, "Q8_0");
  // Both noise experts count as main files: 2 x 15406608896 + 6296883574 = 37110101366.
  EXPECT_EQ(quant(a14b, "Q8_0").bytes, 2 * kA14bQ8 + kA14bParts);

  // The text is compared, not the parsed values, so key order and number form are fixed as well:
  // `cfg` has to appear as 1.0, not 1.
  const std::string json = write_json_compact(image_catalog_json(gpu8));
  EXPECT_NE(json.find("{\"quant\":\"Q3_K\",\"bytes\":5976144612,\"need_bytes\":5976144612,\"tier\":\"fast\","
                      "\"tier_label\":\"流畅\",\"installed\":false,\"has_main\":false,\"missing\":[]}"),
            std::string::npos);
  EXPECT_NE(
      json.find("\"rec_quant\":\"Q3_K\",\"steps\":8,\"cfg\":1.0,\"width\":1024,\"height\":1024,\"kind\":\"image\","
                "\"frames\":1,\"fps\":0,\"i2v\":false,\"edit\":false,\"edit_only\":false,\"hd\":false,"
                "\"audio\":false,\"end_frame\":false,\"refs\":0}"),
      std::string::npos);
}

TEST_F(ImageCatalog, MissingPartsAndTheBytesStillNeeded) {
  // Z-Image has its main file and text encoder but no VAE. The A14B model has one of its two main
  // files and none of its parts.
  testing::sparse_gguf(image() / "z-image-turbo/z_image_turbo-Q4_K.gguf", 3864250304ull);
  testing::sparse_gguf(image() / "common/Qwen3-4B-Instruct-2507-Q4_K_M.gguf", kZLlm);
  testing::sparse_gguf(image() / "wan2.2-i2v-a14b/Wan2.2-I2V-A14B-LowNoise-Q4_K_M.gguf", 9651728896ull);
  const auto entries = build_image_catalog(settings, machine(8 * GiB, 16 * GiB));

  const ImageQuantEntry& z = quant(entry(entries, "z-image-turbo"), "Q4_K");
  EXPECT_TRUE(z.has_main);
  EXPECT_FALSE(z.installed);
  // The main file and the encoder on disk are subtracted, which leaves the 335304388 bytes of the
  // VAE.
  EXPECT_EQ(z.need_bytes, kZVae);
  ASSERT_EQ(z.missing.size(), 1u);
  EXPECT_EQ(z.missing[0], (MissingPart{"ae.safetensors", (image() / "common").string(), "VAE（画面解码）", kZVae}));

  const ImageQuantEntry& a14b = quant(entry(entries, "wan2.2-i2v-a14b"), "Q4_K_M");
  // The low-noise half is enough for `has_main`, while `installed` also needs the high-noise half,
  // which is therefore listed first among the missing files.
  EXPECT_TRUE(a14b.has_main);
  EXPECT_FALSE(a14b.installed);
  ASSERT_EQ(a14b.missing.size(), 3u);
  EXPECT_EQ(a14b.missing[0],
            (MissingPart{"Wan2.2-I2V-A14B-HighNoise-Q4_K_M.gguf", (image() / "wan2.2-i2v-a14b").string(),
                         "高噪声专家（主体的另一半）", 9651728896ull}));
  EXPECT_EQ(a14b.missing[1].label, "文本编码器");
  // Both halves are counted here, including the one on disk: 2 x 9651728896 + 6296883574 =
  // 25600341366. The missing list, in contrast, names the absent half alone.
  EXPECT_EQ(a14b.need_bytes, 2 * 9651728896ull + kA14bParts);
}

TEST_F(ImageCatalog, APartWithoutATableSizeMustBePresentToBeInstalled) {
  testing::sparse_gguf(image() / "qwen-image-2.1/qwen_image_2.1-Q3_K.gguf", 3240000000ull);
  testing::sparse_gguf(image() / "common/Qwen3VL-8B-Instruct-Q4_K_M.gguf", 5000000000ull);
  testing::sparse_gguf(image() / "common/mmproj-Qwen3VL-8B-Instruct-F16.gguf", 1150000000ull);
  auto entries = build_image_catalog(settings, machine(8 * GiB, 16 * GiB));
  const ImageQuantEntry& before = quant(entry(entries, "qwen-image-2.1"), "Q3_K");
  // The missing VAE adds nothing to the sum because its size is unknown. A need of 0 bytes
  // therefore does not mean installed; the presence of each part has to be checked.
  EXPECT_EQ(before.need_bytes, 0u);
  EXPECT_FALSE(before.installed) << "the VAE the table gives no size for is still missing";
  ASSERT_EQ(before.missing.size(), 1u);
  EXPECT_EQ(before.missing[0].file, "qwen_image_2.1_vae_bf16.safetensors");

  // With no table size to compare against, 64 bytes are enough for the VAE to count as present.
  testing::sparse_safetensors(image() / "common/qwen_image_2.1_vae_bf16.safetensors", 64);
  // Assigning the new catalog ends the life of the old entries, so `before` must not be used from
  // here on.
  entries = build_image_catalog(settings, machine(8 * GiB, 16 * GiB));
  EXPECT_TRUE(quant(entry(entries, "qwen-image-2.1"), "Q3_K").installed);
}

TEST_F(ImageCatalog, ComfyUIFilesCountWhateverTheirSizeButTheOwnFileIsTestedFirst) {
  const fs::path comfy = dir / "ComfyUI";
  settings.comfy_dir = comfy.string();
  // Q3_K only in ComfyUI, small; Q8_0 interrupted in the own folder beside a complete ComfyUI copy.
  testing::sparse_gguf(comfy / "models/unet/z_image_turbo-Q3_K.gguf", 2 * MiB);
  // This copy has the full table size, so the Q8_0 result below cannot be blamed on the ComfyUI
  // file.
  testing::sparse_gguf(comfy / "models/diffusion_models/z_image_turbo-Q8_0.gguf", 6577440704ull);
  // Half the table size stands for an interrupted download. It is found first and rejected, and
  // the complete ComfyUI copy does not step in for it.
  testing::sparse_gguf(image() / "z-image-turbo/z_image_turbo-Q8_0.gguf", 6577440704ull / 2);
  // The parts: the llm in ComfyUI under its alternate name, the VAE in ComfyUI's vae folder.
  testing::sparse_safetensors(comfy / "models/text_encoders/qwen_3_4b.safetensors", 4 * MiB);
  testing::sparse_safetensors(comfy / "models/vae/ae.safetensors", 4 * MiB);
  const auto entries = build_image_catalog(settings, machine(8 * GiB, 16 * GiB));
  const ImageCatalogEntry& z = entry(entries, "z-image-turbo");
  EXPECT_TRUE(quant(z, "Q3_K").has_main);
  // 2 MiB is far below the 3143559104 bytes of the table, yet the file counts because it lies in
  // the ComfyUI folder; the two 4 MiB parts count for the same reason.
  EXPECT_TRUE(quant(z, "Q3_K").installed);
  EXPECT_EQ(quant(z, "Q3_K").need_bytes, 0u);
  EXPECT_FALSE(quant(z, "Q8_0").has_main);
  // Just the main file remains to be fetched, since the encoder and the VAE are found in ComfyUI.
  EXPECT_EQ(quant(z, "Q8_0").need_bytes, 6577440704ull);
}

TEST_F(ImageCatalog, ALocalFileIsRatedAfterTheBuiltInOnesAndMayBeRecommended) {
  testing::sparse_gguf(image() / "z-image-turbo/my-z.gguf", 1 * GiB);
  const auto entries = build_image_catalog(settings, machine(8 * GiB, 16 * GiB));
  const ImageCatalogEntry& z = entry(entries, "z-image-turbo");
  ASSERT_EQ(z.quants.size(), 5u);
  // A file the table does not know is listed under "local:" and its file name, after the four
  // built-in quants.
  EXPECT_EQ(z.quants.back().quant, "local:my-z.gguf");
  EXPECT_TRUE(z.quants.back().has_main);
  EXPECT_EQ(z.quants.back().tier, "fast");
  // Q3_K is also fast on this machine, as the first test shows, but the user's own file is the one
  // recommended.
  EXPECT_EQ(z.rec_quant, "local:my-z.gguf");
}

TEST_F(ImageCatalog, TidyingMovesMainFilesHomeAndPartsIntoCommon) {
  // Pass 1: a qwen-image file in flux1-schnell's folder goes home; one already there stays.
  testing::sparse_gguf(image() / "flux1-schnell/Qwen_Image-Q2_K.gguf", 2 * MiB);
  testing::sparse_gguf(image() / "flux1-schnell/qwen-image-mine.gguf", 2 * MiB);
  // The two files of the same name differ in size, 3 MiB here and 2 MiB in the wrong folder, so
  // the size checked later reveals whether the move overwrote the file at home.
  testing::sparse_gguf(image() / "qwen-image/qwen-image-mine.gguf", 3 * MiB);
  testing::sparse_gguf(image() / "flux1-schnell/flux1-schnell-mine.gguf", 2 * MiB);
  testing::sparse_gguf(image() / "flux1-schnell/unknown.gguf", 2 * MiB);
  // Pass 2: a complete ae.safetensors in image/vae replaces a truncated one in common; the T5 encoder
  // from a model folder; a truncated CLIP in a side folder stays.
  testing::sparse_safetensors(image() / "vae/ae.safetensors", kZVae);
  // Half the table size marks this copy as truncated, which is what allows the complete one to
  // take its place.
  testing::sparse_safetensors(image() / "common/ae.safetensors", kZVae / 2);
  testing::sparse_safetensors(image() / "flux1-schnell/t5xxl_fp16.safetensors", 9787841024ull);
  testing::sparse_safetensors(image() / "clip/clip_l.safetensors", 1000);

  (void)build_image_catalog(settings, machine(8 * GiB, 16 * GiB));
  EXPECT_TRUE(fs::exists(image() / "qwen-image/Qwen_Image-Q2_K.gguf"));
  EXPECT_FALSE(fs::exists(image() / "flux1-schnell/Qwen_Image-Q2_K.gguf"));
  EXPECT_TRUE(fs::exists(image() / "flux1-schnell/qwen-image-mine.gguf"));
  EXPECT_EQ(fs::file_size(image() / "qwen-image/qwen-image-mine.gguf"), 3 * MiB);
  EXPECT_TRUE(fs::exists(image() / "flux1-schnell/flux1-schnell-mine.gguf"));
  // A file whose name gives no hint of its model stays where it is.
  EXPECT_TRUE(fs::exists(image() / "flux1-schnell/unknown.gguf"));
  EXPECT_EQ(fs::file_size(image() / "common/ae.safetensors"), kZVae);
  // The source is gone, so the file was moved and not copied.
  EXPECT_FALSE(fs::exists(image() / "vae/ae.safetensors"));
  EXPECT_TRUE(fs::exists(image() / "common/t5xxl_fp16.safetensors"));
  EXPECT_TRUE(fs::exists(image() / "clip/clip_l.safetensors"));
  // The CLIP file is too short to be complete and is not brought into the shared folder, where it
  // would pass for a usable part.
  EXPECT_FALSE(fs::exists(image() / "common/clip_l.safetensors"));
}

TEST_F(ImageCatalog, TidyingNeverWritesIntoTheComfyUIFolder) {
  const fs::path comfy = dir / "ComfyUI/models";
  settings.comfy_dir = (dir / "ComfyUI").string();
  testing::sparse_safetensors(comfy / "vae/ae.safetensors", kZVae);
  testing::sparse_gguf(comfy / "unet/Qwen_Image-Q2_K.gguf", 2 * MiB);
  testing::sparse_safetensors(comfy / "unet/t5xxl_fp16.safetensors", 9787841024ull);
  // models/image/vae and models/image/flux1-schnell are links into the ComfyUI tree; a truncated copy
  // in common would be deleted by a move from there.
  fs::create_directories(image());
  // Through these links, files of the ComfyUI folder appear under paths inside the own models
  // folder. A check on the path as written would take them for own files and move them, so the
  // real location has to decide.
  fs::create_directory_symlink(comfy / "vae", image() / "vae");
  fs::create_directory_symlink(comfy / "unet", image() / "flux1-schnell");
  // In the previous test a truncated copy like this one was replaced. Here its replacement would
  // have to come out of the ComfyUI folder, so it must keep its 100 bytes.
  testing::sparse_safetensors(image() / "common/ae.safetensors", 100);
  // The snapshot is taken after all files are laid out and before the build, so any difference
  // comes from the build itself.
  const auto before = testing::tree_snapshot(dir / "ComfyUI");

  const auto entries = build_image_catalog(settings, machine(8 * GiB, 16 * GiB));
  EXPECT_EQ(testing::tree_snapshot(dir / "ComfyUI"), before);
  // The snapshot shows that nothing left the ComfyUI folder; this and the checks below show that
  // nothing was copied out of it either.
  EXPECT_FALSE(fs::exists(image() / "qwen-image/Qwen_Image-Q2_K.gguf"));
  EXPECT_EQ(fs::file_size(image() / "common/ae.safetensors"), 100u);
  EXPECT_FALSE(fs::exists(image() / "common/t5xxl_fp16.safetensors"));
  // The linked files still count, from where they are.
  EXPECT_TRUE(quant(entry(entries, "qwen-image"), "Q2_K").has_main);
}

}  // namespace
}  // namespace quillark
