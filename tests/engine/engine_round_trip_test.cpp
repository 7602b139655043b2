// The engine record written by hand and read back through its field table: awkward text in every
// field (the server's path a real file with such a name) comes back unchanged, from the text and from
// the file. The image engine's record, read in its object form only, is in tests/imagegen.
#include <gtest/gtest.h>

#include "engine/engine_record.h"
#include "support/awkward_text.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {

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

}  // namespace
}  // namespace quillark
