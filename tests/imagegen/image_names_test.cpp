// The name rules that place a loose model file: the normalised name, the model a name belongs to and
// the family a name names.
#include "imagegen/names/image_names.h"
#include "imagegen/models/image_models.h"

#include <gtest/gtest.h>

namespace quillark {
namespace {

// ASCII letters are lowered, digits stay, and each other character becomes one "_" however many
// bytes it has. Neighbours are not merged: the two Chinese characters and the dot give three in a
// row. The file name rules below are written against this form, so a change here can alter which
// model a file is given to.
TEST(NormalisedImageName, LowersAndReplacesEveryOtherCharacterOnce) {
  struct Case {
    const char* name;
    const char* normalised;
  } cases[] = {
      {"Qwen-Image 2.1_Q4.gguf", "qwen_image_2_1_q4_gguf"},
      {"ÄBC.gguf", "_bc_gguf"},  // Ä lowers to ä, two bytes, one "_"
      {"模型.gguf", "___gguf"},  // three-byte characters, one "_" each
      {"emoji😀x", "emoji_x"},    // four bytes, one "_"
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalised_image_name(c.name), c.normalised) << c.name;
}

// Order matters where one name fits several rules. "Qwen-Image-Edit-2511" also contains the plain
// Qwen-Image name, so the edit rule has to win first. Some words rule a model out: "layered",
// "base" and "dev" each turn a name that would otherwise fit into no match. A rule that fails this
// way does not end the search, as the later rules are still tried. The low-noise A14B file gets no
// model at all.
TEST(ImageModelByFileName, FollowsTheRulesInOrder) {
  struct Case {
    const char* name;
    const char* id;  // nullptr: none
  } cases[] = {
      {"Qwen-Image-Edit-2511-Q4_K_M.gguf", "qwen-image-edit"},
      {"qwen_image_2.1-Q4_K.gguf", "qwen-image-2.1"},
      {"QwenImage2.1.gguf", nullptr},  // "qwenimage2_1" is no pattern of rule 1
      {"qwen-image2.1-q8.gguf", "qwen-image-2.1"},
      {"Qwen_Image-Q4_K_M.gguf", "qwen-image"},
      {"Qwen-Image-Layered-Q4_K.gguf", nullptr},
      {"qwen-image-layered-z-image-turbo.gguf", "z-image-turbo"},  // rule 3 fails, rule 4 holds
      {"z_image_tubro-Q8_0.gguf", "z-image-turbo"},
      {"ZImage-Turbo.safetensors", "z-image-turbo"},
      {"flux-2-klein-4b-Q8_0.gguf", "flux2-klein-4b"},
      {"flux-2-klein-4b-base-Q8_0.gguf", nullptr},
      {"FLUX.1-schnell-Q4_K.gguf", "flux1-schnell"},
      {"flux1-schnell-q3_k.gguf", "flux1-schnell"},
      {"wan2.1_t2v_1.3B_fp16.safetensors", "wan2.1-t2v-1.3b"},
      {"Wan2.2-TI2V-5B-Q8_0.gguf", "wan2.2-ti2v-5b"},
      {"ltx-2.3-22b-distilled-1.1-Q4_K_M.gguf", "ltx-2.3"},
      {"ltx-2.3-22b-dev-Q4_K_M.gguf", nullptr},
      {"minimax_h3_image_pruned-Q8_0.gguf", "minimax-h3-image"},
      {"minimax_h3_fl2va_pruned-Q2_K.gguf", "minimax-h3"},
      {"MiniMax-H3-Ref2VA.gguf", "minimax-h3-ref"},
      {"Wan2.2-I2V-A14B-LowNoise-Q4_K_M.gguf", nullptr},
      {"sd_xl_base_1.0.safetensors", nullptr},
  };
  for (const auto& c : cases) {
    const ImageModelDef* m = image_model_by_file_name(c.name);
    if (c.id == nullptr) {
      // The conditional keeps the message from reading through a null pointer, since it is built
      // only when the check fails but m may be either.
      EXPECT_EQ(m, nullptr) << c.name << " gave " << (m ? m->id : "");
    } else {
      // Ends the test here on null, because the next line reads through m.
      ASSERT_NE(m, nullptr) << c.name;
      EXPECT_EQ(m->id, c.id) << c.name;
    }
  }
}

// A name that carries the model's own family is accepted even if it also names another, as with
// "qwen3vl_32b_minimax_h3" for minimax-h3. Otherwise the first family found is reported: for
// flux1-schnell, "minimax_qwen_image" gives MiniMax and not Qwen. A name with no known family
// gives no mismatch. Families are broad, so a FLUX.1 file passes for the FLUX.2 model.
TEST(FamilyMismatch, NamesTheFirstOtherFamily) {
  struct Case {
    const char* id;
    const char* name;
    const char* family;  // nullptr: none
  } cases[] = {
      {"qwen-image", "z_image_turbo-Q4_K.gguf", "Z-Image"},
      {"z-image-turbo", "z_image_turbo-Q4_K.gguf", nullptr},
      {"qwen-image", "QwenImage-Q4.gguf", nullptr},
      {"qwen-image", "sd_xl_base_1.0.safetensors", "Stable Diffusion"},
      {"flux1-schnell", "my_model.gguf", nullptr},
      {"flux1-schnell", "minimax_qwen_image.gguf", "MiniMax"},
      {"minimax-h3", "qwen3vl_32b_minimax_h3-Q4_K_M.gguf", nullptr},
      {"wan2.2-ti2v-5b", "Wan_2.2-anything.gguf", nullptr},  // "wan_2" is the model's own family
      {"ltx-2.3", "hunyuan_video.gguf", "HunyuanImage / HunyuanVideo"},
      {"flux2-klein-4b", "FLUX.1-dev.gguf", nullptr},
  };
  for (const auto& c : cases) {
    const auto family = family_mismatch(c.id, c.name);
    if (c.family == nullptr) {
      EXPECT_FALSE(family) << c.id << " / " << c.name << " gave " << family.value_or("");
    } else {
      // The placeholder makes a missing family fail with readable text instead of reading an empty
      // optional.
      EXPECT_EQ(family.value_or("(none)"), c.family) << c.id << " / " << c.name;
    }
  }
}

}  // namespace
}  // namespace quillark
