// The image area's records written by hand and read back through their field tables: the works
// history (every field set, awkward text, numbers at the ends of their ranges) and the image engine's
// record, each from its text and from the file the program writes.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <limits>
#include <vector>

#include "imagegen/engine/image_engine_record.h"
#include "imagegen/works/works_history.h"
#include "support/awkward_text.h"
#include "support/temp_dir.h"
#include "util/file_read.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::awkward_name;
using testing::awkward_text;
using testing::TempDir;

// Works on real files (the load drops records whose file is gone), each field away from its default.
std::vector<ImageRecord> works(const TempDir& dir) {
  const std::string a = awkward_text();
  ImageRecord picture;
  picture.path = dir.write(awkward_name() + "/" + awkward_name() + ".png", "png").string();
  picture.prompt = a;
  picture.negative_prompt = "no " + a;
  picture.model = "Z-Image " + a;
  picture.width = std::numeric_limits<std::uint32_t>::max();
  picture.height = 1;
  picture.steps = 4294967294u;
  picture.cfg_scale = 0.1f;
  picture.seed = std::numeric_limits<std::int64_t>::min();
  picture.time = std::numeric_limits<std::int64_t>::max();
  picture.secs = 0.1 + 0.2;
  picture.kind = a;
  picture.frames = 1;
  picture.fps = 2;

  ImageRecord video = picture;
  video.path = dir.write("video.mp4", "mp4").string();
  video.kind = "video";
  video.cfg_scale = FLT_MAX;  // written in its shortest form, 3.4028235e+38, a little above FLT_MAX
  video.seed = -1;
  video.secs = 5e-324;
  video.frames = 4294967295u;
  video.fps = 4294967295u;

  ImageRecord tiny = picture;
  tiny.path = dir.write("tiny.png", "png").string();
  tiny.cfg_scale = -FLT_TRUE_MIN;
  return {picture, video, tiny};
}

TEST(ImageRecordsRoundTrip, WorksHistoryGivesBackEveryRecord) {
  TempDir dir;
  const std::vector<ImageRecord> records = works(dir);

  Result<std::vector<ImageRecord>> parsed = parse_image_history(image_history_text(records));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, records);

  const fs::path file = dir / "data/images.json";
  fs::create_directories(file.parent_path());
  save_image_history(file, records);
  EXPECT_EQ(load_image_history(file), records);
}

// A file this writer wrote, kept in the tree: it reads back to the records, and the writer still writes
// it byte for byte (so a change of the format, in the writer and the reader at once, still fails here).
TEST(ImageRecordsRoundTrip, StoredWorksHistoryOfThisWriterReadsBack) {
  TempDir dir;
  std::vector<ImageRecord> records = works(dir);
  for (ImageRecord& r : records) r.path = "/works/" + fs::path(r.path).filename().string();
  const fs::path fixture = fs::path(QUILLARK_SOURCE_DIR) / "tests/imagegen/fixtures/every_field_images.json";
  const std::optional<std::string> stored = read_whole_file(fixture);
  ASSERT_TRUE(stored) << fixture;
  Result<std::vector<ImageRecord>> read = parse_image_history(*stored);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, records);
  EXPECT_EQ(image_history_text(records), *stored);
}

TEST(ImageRecordsRoundTrip, EngineRecordGivesBackEveryField) {
  TempDir dir;
  const DataDirs dirs{std::nullopt, dir / "share"};
  const EngineRecordOptions options = image_engine_record_options(dirs);
  const ImgEngine info{awkward_text(), "cpu " + awkward_text(),
                       dir.write(awkward_name() + "/sd-server " + awkward_name(), "#!/bin/sh\n").string()};

  Result<EngineInfo> parsed = parse_engine_info(write_image_engine_info(info));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, info);

  ASSERT_TRUE(store_image_engine_info(info, options));
  EXPECT_EQ(read_image_engine_info(options), info);
}

}  // namespace
}  // namespace quillark
