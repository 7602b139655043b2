// The ComfyUI models folder, its file index with the one-minute reuse, and the file locations that
// fall back on it.
#include "imagegen/models/comfy_index.h"

#include <gtest/gtest.h>

#include <chrono>

#include "imagegen/models/image_paths.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// The text is trimmed first, then a "models" folder inside it is preferred, and without one the
// folder itself is the answer: plain holds vae but no models, so plain comes back unchanged.
TEST(ComfyModelsDir, TakesTheModelsFolderOrTheFolderItself) {
  TempDir root;
  fs::create_directories(root / "comfy/models/vae");
  fs::create_directories(root / "plain/vae");
  root.write("file", "x");
  EXPECT_EQ(comfy_models_dir((root / "comfy").string()), root / "comfy/models");
  // U+3000, the ideographic space, is trimmed like an ASCII blank. It takes three bytes in UTF-8,
  // so a trim that tests single bytes for ASCII white space would leave it on the path and the
  // folder would not be found.
  EXPECT_EQ(comfy_models_dir("  " + (root / "comfy").string() + "\u3000"), root / "comfy/models");
  EXPECT_EQ(comfy_models_dir((root / "comfy/models").string()), root / "comfy/models");
  EXPECT_EQ(comfy_models_dir((root / "plain").string()), root / "plain");
  // Blank text counts as no folder, the same as an empty string, and is not read as a relative
  // path.
  EXPECT_EQ(comfy_models_dir(" \t "), std::nullopt);
  EXPECT_EQ(comfy_models_dir(""), std::nullopt);
  EXPECT_EQ(comfy_models_dir((root / "missing").string()), std::nullopt);
  // Existing is not enough: the path has to be a directory.
  EXPECT_EQ(comfy_models_dir((root / "file").string()), std::nullopt);
}

TEST(ComfyIndex, IndexesModelFilesByLowerCaseNameFirstFolderWinning) {
  TempDir root;
  const auto m = root / "models";
  root.write("models/unet/Model.GGUF", "u");
  // These two names differ in case alone, so they share one key. diffusion_models comes before
  // checkpoints in the folder order, so its file keeps the entry.
  root.write("models/diffusion_models/Shared.safetensors", "d");
  root.write("models/checkpoints/shared.safetensors", "c");
  // Depth limit: deep3 lies three folders below loras and is indexed, deep4 lies four below and is
  // left out.
  root.write("models/loras/a/b/c/deep3.safetensors", "3");
  root.write("models/loras/a/b/c/d/deep4.safetensors", "4");
  // Files are chosen by extension: .txt and .bin stay out, while .gguf, .safetensors, .pt and
  // .ckpt get in, in upper case too.
  root.write("models/vae/notes.txt", "n");
  root.write("models/vae/model.bin", "b");
  // The key is lowered beyond ASCII: "Ä.PT" is found as "ä.pt". The stored path keeps the spelling
  // on disk.
  root.write("models/vae/Ä.PT", "p");
  root.write("models/clip/x.ckpt", "k");
  // The extension would do, but "other" is not one of the model folders that are scanned.
  root.write("models/other/elsewhere.gguf", "o");
  root.write("models/text_encoders/te.gguf", "t");
  fs::create_directory_symlink(m / "text_encoders", m / "text_encoders" / "loop");  // a folder link that loops
  fs::create_symlink(m / "missing-target.gguf", m / "vae" / "dangling.gguf");

  const ComfyIndex index = build_comfy_index(m);
  EXPECT_EQ(index.at("model.gguf"), m / "unet/Model.GGUF");
  EXPECT_EQ(index.at("shared.safetensors"), m / "diffusion_models/Shared.safetensors");
  EXPECT_EQ(index.at("deep3.safetensors"), m / "loras/a/b/c/deep3.safetensors");
  EXPECT_FALSE(index.contains("deep4.safetensors"));
  EXPECT_FALSE(index.contains("notes.txt"));
  EXPECT_FALSE(index.contains("model.bin"));
  EXPECT_FALSE(index.contains("elsewhere.gguf"));
  EXPECT_EQ(index.at("ä.pt"), m / "vae/Ä.PT");
  EXPECT_EQ(index.at("x.ckpt"), m / "clip/x.ckpt");
  // The looping link makes the same file reachable as te.gguf and as loop/te.gguf, so the check is
  // for the folder and not for one exact path.
  EXPECT_TRUE(path_starts_with(index.at("te.gguf"), m / "text_encoders"));
  // An entry whose type cannot be read is judged by its name alone.
  EXPECT_EQ(index.at("dangling.gguf"), m / "vae/dangling.gguf");
}

TEST(ComfyIndex, FindsCandidatesAndPartAlternatesInOrder) {
  TempDir root;
  root.write("ComfyUI/models/unet/Model.GGUF", "u");
  root.write("ComfyUI/models/text_encoders/umt5-xxl-encoder-Q6_K.gguf", "6");
  root.write("ComfyUI/models/clip/umt5_xxl_fp16.safetensors", "16");
  const std::string dir = (root / "ComfyUI").string();
  // The lookups below share one index for the whole process and may reuse it for a minute.
  // Dropping it makes the first lookup scan this test's tree.
  reset_comfy_index();
  // Candidates are tried in the order given: absent.gguf has no entry, so the second one answers.
  // Case is ignored in the question, and the result has the name as it is on disk.
  EXPECT_EQ(comfy_index_lookup(dir, {"absent.gguf", "MODEL.gguf"}), root / "ComfyUI/models/unet/Model.GGUF");
  EXPECT_EQ(comfy_index_lookup(dir, {"absent.gguf"}), std::nullopt);
  EXPECT_EQ(comfy_index_lookup("", {"model.gguf"}), std::nullopt);
  // Both alternates are present: the first in the row wins, whatever folder it is in.
  EXPECT_EQ(find_part_in_comfy(dir, "umt5-xxl-encoder-Q8_0.gguf"),
            root / "ComfyUI/models/clip/umt5_xxl_fp16.safetensors");
  // The part under its own base name wins over every alternate.
  root.write("ComfyUI/models/vae/umt5-xxl-encoder-Q8_0.gguf", "8");
  // The index scanned above is still young enough to be reused and does not know the file just
  // written, so without this reset the alternate would be found again.
  reset_comfy_index();
  EXPECT_EQ(find_part_in_comfy(dir, "umt5-xxl-encoder-Q8_0.gguf"),
            root / "ComfyUI/models/vae/umt5-xxl-encoder-Q8_0.gguf");
  EXPECT_EQ(find_part_in_comfy(dir, "split_files/vae/ae.safetensors"), std::nullopt);
  // Leaves no entries of this tree for later tests in the same process.
  reset_comfy_index();
}

// The slot reads the time through the function it is given, so the test moves `now` by hand and
// never sleeps.
TEST(ComfyIndexSlot, ReusesTheIndexForSixtySecondsOfItsClock) {
  TempDir root;
  root.write("c/models/vae/first.safetensors", "1");
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ComfyIndexSlot slot([&] { return now; });
  const std::string dir = (root / "c").string();

  EXPECT_TRUE(slot.index(dir)->contains("first.safetensors"));
  root.write("c/models/vae/later.safetensors", "2");
  now += std::chrono::seconds(10);
  EXPECT_FALSE(slot.index(dir)->contains("later.safetensors"));
  // Measured from the scan, the clock stands at +10, -20, +59 and +60 s. The step back must not
  // move the scan time either: counted from -20 s, the check at +59 s would see an age of 79 s and
  // rebuild too early.
  now -= std::chrono::seconds(30);  // a clock that went back counts as no time passed
  EXPECT_FALSE(slot.index(dir)->contains("later.safetensors"));
  now += std::chrono::seconds(79);  // 59 s after the scan
  EXPECT_FALSE(slot.index(dir)->contains("later.safetensors"));
  // The limit itself is outside the reuse: an age of exactly 60 s already rebuilds.
  now += std::chrono::seconds(1);  // 60 s after the scan
  EXPECT_TRUE(slot.index(dir)->contains("later.safetensors"));

  root.write("c/models/vae/third.safetensors", "3");
  // The clock has not moved since the last scan, so it is the reset alone that makes
  // third.safetensors visible.
  slot.reset();
  EXPECT_TRUE(slot.index(dir)->contains("third.safetensors"));

  // Lookups within the age share one index; a reset or a rebuild leaves the one a caller holds intact.
  const SharedComfyIndex held = slot.index(dir);
  // This compares the shared handles, not the contents: a second scan with equal entries would
  // fail here.
  EXPECT_EQ(slot.index(dir), held);
  slot.reset();
  root.write("c/models/vae/fourth.safetensors", "4");
  EXPECT_NE(slot.index(dir), held);
  // The three are first, later and third. The fourth file is in the new index, which the slot
  // built without touching this one.
  EXPECT_EQ(held->size(), 3u);
  EXPECT_EQ(held->at("third.safetensors"), root / "c/models/vae/third.safetensors");

  // Another folder rebuilds at once; an unlinked one leaves the slot alone.
  root.write("d/vae/other.gguf", "o");
  EXPECT_TRUE(slot.index((root / "d").string())->contains("other.gguf"));
  EXPECT_EQ(slot.index("  "), nullptr);
  // Tells whether the blank lookup emptied the slot: if it had, the next call would scan d again
  // and find this file.
  root.write("d/vae/fourth.gguf", "4");
  EXPECT_FALSE(slot.index((root / "d").string())->contains("fourth.gguf"));
}

// These are pure path calculations, so nothing has to exist under /m. Main files go to
// image/<model id>, shared parts to image/common, and the folders of the repository path are
// dropped.
TEST(ImagePaths, UsesBaseNamesInTheOwnFolders) {
  const fs::path models = "/m";
  EXPECT_EQ(model_file_path(models, "wan2.2-i2v-a14b", "LowNoise/Wan2.2-I2V-A14B-LowNoise-Q4_K_M.gguf"),
            fs::path("/m/image/wan2.2-i2v-a14b/Wan2.2-I2V-A14B-LowNoise-Q4_K_M.gguf"));
  // An empty name gives no path at all, where a plain join would give the folder /m/image/x.
  EXPECT_EQ(high_noise_file_path(models, "x", ""), std::nullopt);
  EXPECT_EQ(high_noise_file_path(models, "x", "a/b/h.gguf"), fs::path("/m/image/x/h.gguf"));
  EXPECT_EQ(common_part_path(models, "split_files/vae/ae.safetensors"), fs::path("/m/image/common/ae.safetensors"));
  EXPECT_EQ(image_file_base_name("plain.gguf"), "plain.gguf");
  EXPECT_TRUE(path_starts_with("/a/b/c.gguf", "/a/b"));
  EXPECT_TRUE(path_starts_with("/a/b/c.gguf", "/a/b/"));
  // The comparison goes by whole path components: as text "/a/bc" begins with "/a/b", but it is a
  // different folder.
  EXPECT_FALSE(path_starts_with("/a/bc/c.gguf", "/a/b"));
  EXPECT_FALSE(path_starts_with("/a", "/a/b"));
}

TEST(ImagePaths, ResolveOwnFilesFirstThenComfyUi) {
  TempDir root;
  Settings settings;
  settings.models_dir = (root / "models").string();
  settings.comfy_dir = (root / "ComfyUI").string();
  root.write("ComfyUI/models/diffusion_models/Qwen_Image-Q4_K_M.gguf", "c");
  root.write("ComfyUI/models/vae/ae.safetensors", "c");
  root.write("ComfyUI/models/text_encoders/umt5_xxl_fp16.safetensors", "c");
  reset_comfy_index();

  EXPECT_EQ(resolve_main_file(settings, "qwen-image", "Qwen_Image-Q4_K_M.gguf"),
            root / "ComfyUI/models/diffusion_models/Qwen_Image-Q4_K_M.gguf");
  // Neither place has this file, so the answer is its path in the own folder. A returned path is
  // therefore no proof that the file exists.
  EXPECT_EQ(resolve_main_file(settings, "qwen-image", "Qwen_Image-Q8_0.gguf"),
            root / "models/image/qwen-image/Qwen_Image-Q8_0.gguf");
  // Parts may be stood in for by an alternate: the Q8_0 encoder is in neither place, but ComfyUI
  // holds umt5_xxl_fp16.
  EXPECT_EQ(resolve_part_file(settings, "umt5-xxl-encoder-Q8_0.gguf"),
            root / "ComfyUI/models/text_encoders/umt5_xxl_fp16.safetensors");
  EXPECT_EQ(resolve_high_noise_file(settings, "wan2.2-i2v-a14b", ""), std::nullopt);

  // No index reset follows these writes. The own folder is looked at before the index, so a file
  // that appears there wins even while an older index is still in use.
  root.write("models/image/qwen-image/Qwen_Image-Q4_K_M.gguf", "own");
  root.write("models/image/common/ae.safetensors", "own");
  EXPECT_EQ(resolve_main_file(settings, "qwen-image", "Qwen_Image-Q4_K_M.gguf"),
            root / "models/image/qwen-image/Qwen_Image-Q4_K_M.gguf");
  EXPECT_EQ(resolve_part_file(settings, "split_files/vae/ae.safetensors"), root / "models/image/common/ae.safetensors");
  // The high-noise file lies in the same model folder as the main file, without its HighNoise/
  // prefix.
  root.write("models/image/wan2.2-i2v-a14b/Wan2.2-I2V-A14B-HighNoise-Q3_K_M.gguf", "h");
  EXPECT_EQ(resolve_high_noise_file(settings, "wan2.2-i2v-a14b", "HighNoise/Wan2.2-I2V-A14B-HighNoise-Q3_K_M.gguf"),
            root / "models/image/wan2.2-i2v-a14b/Wan2.2-I2V-A14B-HighNoise-Q3_K_M.gguf");
  reset_comfy_index();
}

TEST(ImagePaths, LorasDirCreatesOnlyTheOwnFolder) {
  TempDir root;
  Settings settings;
  settings.models_dir = (root / "models").string();
  const fs::path own = root / "models/image/loras";

  // Asking for the folder also creates it, with the parents that are still missing: nothing exists
  // under models before this call.
  EXPECT_EQ(loras_dir(settings), own);
  EXPECT_TRUE(fs::is_directory(own));

  fs::remove(own);
  fs::create_directories(root / "ComfyUI/models/vae");
  settings.comfy_dir = (root / "ComfyUI").string();
  EXPECT_EQ(loras_dir(settings), own);  // a ComfyUI folder without "loras"
  EXPECT_TRUE(fs::is_directory(own));

  fs::remove(own);
  fs::create_directories(root / "ComfyUI/models/loras");
  // The ComfyUI folder is seen as soon as it exists, with no index reset, and the own folder is
  // then not created as a side effect.
  EXPECT_EQ(loras_dir(settings), root / "ComfyUI/models/loras");
  EXPECT_FALSE(fs::exists(own));
}

}  // namespace
}  // namespace quillark
