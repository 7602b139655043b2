// The engine record written by hand and read back through its field table: awkward text in every
// field (the server's path a real file with such a name) comes back unchanged, from the text and from
// the file. The image engine's record, read in its object form only, is in tests/imagegen.
#include <gtest/gtest.h>

#include "engine/engine_record.h"
#include "support/awkward_text.h"
#include "support/temp_dir.h"
#include "util/file_read.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::awkward_name;
using testing::awkward_text;
using testing::TempDir;

TEST(EngineRecordRoundTrip, EveryFieldComesBack) {
  TempDir dir;
  const EngineRecordOptions options{dir / "engines", std::nullopt};
  const EngineInfo info{awkward_text(), "cuda-12.4 " + awkward_text(),
                        dir.write(awkward_name() + "/" + awkward_name() + "-server", "#!/bin/sh\n").string()};

  Result<EngineInfo> parsed = parse_engine_info(engine_info_text(info));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, info);

  ASSERT_TRUE(write_engine_info(info, options));
  EXPECT_EQ(read_engine_info(options), info);
}

// A file this writer wrote, kept in the tree: it reads back to the value, and the writer still writes
// it byte for byte (so a change of the format, in the writer and the reader at once, still fails here).
TEST(EngineRecordRoundTrip, StoredFileOfThisWriterReadsBack) {
  const EngineInfo info{awkward_text(), "cuda-12.4 " + awkward_text(), "/engines/" + awkward_name() + "/llama-server"};
  const fs::path fixture = fs::path(QUILLARK_SOURCE_DIR) / "tests/engine/fixtures/every_field_engine.json";
  const std::optional<std::string> stored = read_whole_file(fixture);
  ASSERT_TRUE(stored) << fixture;
  Result<EngineInfo> read = parse_engine_info(*stored);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, info);
  EXPECT_EQ(engine_info_text(info), *stored);
}

}  // namespace
}  // namespace quillark
