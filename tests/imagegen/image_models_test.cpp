// The built-in model table: its invariants, its sums and its lookups.
#include "imagegen/models/image_models.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "imagegen/models/image_paths.h"
#include "util/repo_id.h"

namespace quillark {
namespace {

TEST(ImageModelTable, HoldsTheThirteenModelsInCatalogOrder) {
  const std::vector<std::string> order = {"qwen-image-2.1", "minimax-h3-image", "z-image-turbo",   "qwen-image",
                                          "flux1-schnell",  "flux2-klein-4b",   "qwen-image-edit", "wan2.1-t2v-1.3b",
                                          "wan2.2-ti2v-5b", "ltx-2.3",          "minimax-h3",      "minimax-h3-ref",
                                          "wan2.2-i2v-a14b"};
  // This stops the test on a length mismatch, since the loop below would otherwise index past the
  // end of the shorter list.
  ASSERT_EQ(IMAGE_MODELS.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(IMAGE_MODELS[i].id, order[i]);
}

TEST(ImageModelTable, KeepsItsInvariants) {
  std::set<std::string> ids;
  for (const auto& m : IMAGE_MODELS) {
    SCOPED_TRACE(m.id);
    // insert reports false for an id already in the set, which is how a duplicate shows.
    EXPECT_TRUE(ids.insert(m.id).second);
    EXPECT_GE(m.quants.size(), 1u);
    EXPECT_GE(m.parts.size(), 2u);
    EXPECT_EQ(m.sampler, "euler");
    EXPECT_EQ(m.kind.size(), 5u);
    EXPECT_TRUE(m.kind == "image" || m.kind == "video");
    // The repository id is checked for every model here and for every companion part further down,
    // as each part names its own repository.
    EXPECT_TRUE(is_safe_repo_id(m.repo)) << m.repo;
    // Image models make one frame and no frame rate.
    if (m.kind == "image") {
      EXPECT_EQ(m.frames, 1u);
      EXPECT_EQ(m.fps, 0u);
    }
    for (const auto& q : m.quants) {
      // The main and the high-noise file follow the same naming rule. A blank high-noise name
      // means the model has no such file, so it is passed over.
      for (const std::string& file : {q.file, q.hn_file}) {
        if (file.empty()) continue;
        const std::string base(image_file_base_name(file));
        // What remains after the folders are cut off must work as a file name by itself: not
        // blank, not one of the two dot entries, and without a backslash, which Windows would read
        // as a folder separator.
        EXPECT_FALSE(base.empty() || base == "." || base == ".." || base.find('\\') != std::string::npos) << file;
      }
      // Only the two-file model has high-noise experts, of the same size as its main files.
      if (m.id == "wan2.2-i2v-a14b") {
        EXPECT_FALSE(q.hn_file.empty());
        EXPECT_EQ(q.bytes, q.hn_bytes);
      } else {
        EXPECT_TRUE(q.hn_file.empty());
        EXPECT_EQ(q.hn_bytes, 0u);
      }
    }
    for (const auto& p : m.parts) {
      EXPECT_TRUE(is_safe_repo_id(p.repo)) << p.repo;
      const std::string base(image_file_base_name(p.file));
      EXPECT_FALSE(base.empty() || base == "." || base == ".." || base.find('\\') != std::string::npos) << p.file;
    }
  }
}

// The per-model sums of main, high-noise and part bytes, added up by hand from the published sizes.
TEST(ImageModelTable, SizesAddUpPerModel) {
  // The sums need 64 bits: nearly all of them are above 4294967295, the largest value of a 32-bit
  // integer. A changed size, or a quant or part added to the table, must be matched here.
  const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> expected = {
      // id: sum of (bytes + hn_bytes) over all quants, sum of part sizes
      {"qwen-image-2.1", {20990000000ull, 6150000000ull}},   {"minimax-h3-image", {55579436928ull, 19386570336ull}},
      {"z-image-turbo", {18848489216ull, 2832585508ull}},    {"qwen-image", {83329539264ull, 4936878758ull}},
      {"flux1-schnell", {24999201504ull, 10369289564ull}},   {"flux2-klein-4b", {6761008000ull, 2833492604ull}},
      {"qwen-image-edit", {84275322432ull, 5789998470ull}},  {"wan2.1-t2v-1.3b", {2838303560ull, 6296883574ull}},
      {"wan2.2-ti2v-5b", {13044978720ull, 7452469216ull}},   {"ltx-2.3", {81284820128ull, 11561483622ull}},
      {"minimax-h3", {78851924544ull, 24031128328ull}},      {"minimax-h3-ref", {78640851187ull, 24031128328ull}},
      {"wan2.2-i2v-a14b", {110060303360ull, 6296883574ull}},
  };
  for (const auto& m : IMAGE_MODELS) {
    SCOPED_TRACE(m.id);
    std::uint64_t quants = 0, parts = 0;
    // For a model with a single main file hn_bytes is 0, so one formula serves both layouts. For
    // wan2.2-i2v-a14b both numbers are equal, so half of its 110060303360 bytes is high-noise
    // data.
    for (const auto& q : m.quants) quants += q.bytes + q.hn_bytes;
    for (const auto& p : m.parts) parts += p.size;
    // Checked first because at() throws for an id that is not in the map.
    ASSERT_TRUE(expected.contains(m.id));
    EXPECT_EQ(quants, expected.at(m.id).first);
    EXPECT_EQ(parts, expected.at(m.id).second);
  }
}

// Companion parts are shared on disk by base name: one base name always means one file.
TEST(ImageModelTable, SharedPartBaseNamesAgreeOnRepositoryAndSize) {
  std::map<std::string, const ImagePartDef*> seen;
  std::set<std::string> files;
  for (const auto& m : IMAGE_MODELS) {
    for (const auto& p : m.parts) {
      files.insert(p.file);
      // emplace stores the part only when its base name is new. Otherwise it points to the earlier
      // part with that name, and the three checks below compare the two. The stored pointers stay
      // valid because they point into the table itself.
      auto [it, fresh] = seen.emplace(std::string(image_file_base_name(p.file)), &p);
      if (fresh) continue;
      EXPECT_EQ(it->second->repo, p.repo) << p.file;
      EXPECT_EQ(it->second->file, p.file);
      EXPECT_EQ(it->second->size, p.size);
    }
  }
  // Counts distinct full file names, so a part used by several models counts once. As each base
  // name stands for one file, this is also the number of distinct companion files on disk.
  EXPECT_EQ(files.size(), 23u);
}

TEST(ImageModelTable, LooksUpWholeIdsOnly) {
  struct Case {
    const char* id;
    const char* found;  // nullptr: none
  } cases[] = {
      // clang-format off
      {"minimax-h3", "MiniMax-H3 有声视频"}, {"minimax-h3-ref", "MiniMax-H3 多图参考视频"},
      {"qwen-image", "Qwen-Image"},          {"Qwen-Image", nullptr},
      {" qwen-image", nullptr},              {"qwen-image-", nullptr},
      {"minimax", nullptr},                  {"", nullptr},
      // clang-format on
  };
  // The match is exact: case matters, blanks are not trimmed, and the beginning of an id is not
  // enough, so "minimax" finds nothing although three ids start with it. A blank id finds nothing
  // either.
  for (const auto& c : cases) {
    const ImageModelDef* m = image_model_def(c.id);
    if (c.found == nullptr) {
      EXPECT_EQ(m, nullptr) << c.id;
    } else {
      ASSERT_NE(m, nullptr) << c.id;
      EXPECT_EQ(m->name, c.found);
    }
  }
  // The lookup returns the address of the table entry, not of a copy, so callers may keep the
  // pointer or compare it. Index 3 follows from the catalog order tested above.
  EXPECT_EQ(image_model_def("qwen-image"), &IMAGE_MODELS[3]);
}

TEST(ImageModelTable, CarriesTheDefaultsAndFlagsOfEachModel) {
  const ImageModelDef& q21 = *image_model_def("qwen-image-2.1");
  EXPECT_TRUE(q21.edit);
  // The flags are joined with "or", so a single one that is set fails the check.
  EXPECT_FALSE(q21.exact_sizes || q21.edit_only || q21.i2v || q21.hd || q21.audio || q21.end_frame);
  for (const auto& m : IMAGE_MODELS) {
    // Compares the flag with the condition itself, which proves both directions: it is set on
    // every other model and clear on this one.
    EXPECT_EQ(m.exact_sizes, m.id != "qwen-image-2.1") << m.id;
  }
  const ImageModelDef& h3 = *image_model_def("minimax-h3");
  // The float values compared here, such as 12, 0 and 3.5, have exact binary forms, so plain
  // equality is enough.
  EXPECT_EQ(h3.flow_shift, 12.0f);
  EXPECT_EQ(h3.frames, 56u);
  EXPECT_TRUE(h3.i2v && h3.audio && h3.end_frame);
  EXPECT_EQ(h3.extra_args, (std::vector<std::string>{"--rng", "cpu"}));
  EXPECT_EQ(image_model_def("minimax-h3-ref")->refs, 4u);
  // Zero stands for no flow shift; the body of a video job for this model then has no such key.
  EXPECT_EQ(image_model_def("ltx-2.3")->flow_shift, 0.0f);
  const ImageModelDef& a14b = *image_model_def("wan2.2-i2v-a14b");
  EXPECT_EQ(a14b.cfg, 3.5f);
  EXPECT_TRUE(a14b.edit_only && a14b.i2v);
  EXPECT_EQ(a14b.extra_args.size(), 6u);
  const ImageModelDef& t2v = *image_model_def("wan2.1-t2v-1.3b");
  // Must hold before quants[0] is read in the next checks.
  ASSERT_EQ(t2v.quants.size(), 1u);
  EXPECT_EQ(t2v.quants[0].quant, "FP16");
  EXPECT_EQ(image_file_base_name(t2v.quants[0].file), "wan2.1_t2v_1.3B_fp16.safetensors");
  // A part may have size 0 in the table. It then adds nothing to the model's sum of 6150000000
  // above.
  EXPECT_EQ(image_model_def("qwen-image-2.1")->parts[2].size, 0u);
}

}  // namespace
}  // namespace quillark
