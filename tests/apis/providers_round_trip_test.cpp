// The provider record written by hand and read back through its field table: every field set, with
// awkward text, comes back unchanged from the page's value and from apis.json (the key sealed at rest
// and opened again).
#include <gtest/gtest.h>

#include <vector>

#include "apis/providers.h"
#include "support/awkward_text.h"
#include "support/temp_dir.h"
#include "util/file_read.h"
#include "util/json_reader.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::awkward_text;
using testing::TempDir;

std::vector<Provider> every_field_set() {
  const std::string a = awkward_text();
  return {Provider{a, "名 " + a, "https://api.example.test/v1/" + a, "sk-" + a, {a, "m-b", ""}, a + "m"},
          Provider{"p2", "", " ", "", {}, ""}};
}

TEST(ProviderRoundTrip, EveryFieldComesBack) {
  const std::vector<Provider> list = every_field_set();

  Json value = Json::array();
  for (const Provider& p : list) value.push_back(provider_json(p));
  Result<std::vector<Provider>> from_value = read_json_value(value, list_of(provider_reader()));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, list);

  TempDir dir;
  const ProviderStoreOptions options{dir / "data", {dir / "config/secret.key"}};
  ASSERT_TRUE(save_providers(list, options));
  EXPECT_EQ(load_providers(options), list);
}

// A file this writer wrote (keys as the user entered them, as an older version stored them), kept in the
// tree: it loads back to the list, and the record's writer still writes it byte for byte.
TEST(ProviderRoundTrip, StoredFileOfThisWriterReadsBack) {
  const std::vector<Provider> list = every_field_set();
  Json value = Json::array();
  for (const Provider& p : list) value.push_back(provider_json(p));
  const fs::path fixture = fs::path(QUILLARK_SOURCE_DIR) / "tests/apis/fixtures/every_field_apis.json";
  const std::optional<std::string> stored = read_whole_file(fixture);
  ASSERT_TRUE(stored) << fixture;
  EXPECT_EQ(write_json_pretty(value), *stored);

  TempDir dir;
  dir.write("data/apis.json", *stored);
  EXPECT_EQ(load_providers({dir / "data", {dir / "config/secret.key"}}), list);
}

}  // namespace
}  // namespace quillark
