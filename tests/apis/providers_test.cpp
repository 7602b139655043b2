// The provider store on real files: what reads, what is written, and the keys at rest.
#include "apis/providers.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/file_read.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The key text is distinctive, so one search of a stored file or an error message shows whether
// the plain key got out.
constexpr const char* kCanary = "sk-CANARY-7f3e9a1b";

// Data and secret key sit in separate subfolders of the temporary folder, so a test can move or
// damage one and leave the other alone. options() builds a new value on each call, so changing a
// copy redirects just that copy.
class ProviderStore : public ::testing::Test {
 protected:
  ProviderStoreOptions options() const { return {temp_ / "data", {temp_ / "config/quillark/secret.key"}}; }
  fs::path file() const { return temp_ / "data/apis.json"; }
  std::string stored() const { return read_whole_file(file()).value_or("<none>"); }
  void write(std::string_view text) const { temp_.write("data/apis.json", text); }

  TempDir temp_;
};

// The spaces around base_url and the non-ASCII name are deliberate: the tests compare whole
// records, so a store that trimmed or escaped them lastingly would fail.
Provider sample(std::string id = "p1", std::string key = kCanary) {
  return Provider{id, "示例 Provider", " https://api.example.test/v1/ ", key, {"m-a", "m-b"}, "m-a"};
}

// One bad record costs the good ones too: a valid record followed by one without base_url must
// load as 0 providers, not 1. Unknown members are tolerated, but a repeated member or a null key
// is not.
TEST_F(ProviderStore, ReadsWholeFileOrNothing) {
  const std::string good = R"({"id":"a","name":"A","base_url":"u"})";
  struct Case {
    const char* name;
    std::string text;
    std::size_t count;
  } cases[] = {
      {"empty array", "[]", 0},
      {"defaults for key, models, model", "[" + good + "]", 1},
      {"trailing white space", "[" + good + "]\n  \t", 1},
      {"two with the same id", "[" + good + "," + good + "]", 2},
      {"unknown member ignored", R"([{"id":"a","name":"A","base_url":"u","extra":[1,{}]}])", 1},
      {"trailing character", "[" + good + "]x", 0},
      {"missing base_url", R"([{"id":"a","name":"A"}])", 0},
      {"one bad record empties all", "[" + good + R"(,{"id":"b","name":"B"}])", 0},
      {"repeated member", R"([{"id":"a","id":"b","name":"A","base_url":"u"}])", 0},
      {"null key", R"([{"id":"a","name":"A","base_url":"u","key":null}])", 0},
      {"models not strings", R"([{"id":"a","name":"A","base_url":"u","models":[1]}])", 0},
      {"not an array", R"({"id":"a"})", 0},
      {"not UTF-8", "[{\"id\":\"\xFF\",\"name\":\"A\",\"base_url\":\"u\"}]", 0},
      {"empty file", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    std::vector<Provider> list = load_providers(options());
    // ASSERT, not EXPECT, because list[0] below must not be reached with an empty list.
    ASSERT_EQ(list.size(), c.count);
    if (c.count > 0) {
      // Each case that loads begins with the same record, so one comparison also proves the
      // defaults: empty key, no models, empty model.
      EXPECT_EQ(list[0], (Provider{"a", "A", "u", "", {}, ""}));
    }
  }
  fs::remove(file());
  EXPECT_TRUE(load_providers(options()).empty());  // no file yet
}

TEST_F(ProviderStore, SavesLayoutAndRoundTripsWithKeyProtected) {
  ASSERT_TRUE(save_providers({}, options()));
  EXPECT_EQ(stored(), "[]");

  ASSERT_TRUE(save_providers({sample(), sample("p2", "")}, options()));
  const std::string text = stored();
  EXPECT_EQ(text.find(kCanary), std::string::npos) << text;
  EXPECT_NE(text.find("\"name\": \"示例 Provider\""), std::string::npos) << text;  // UTF-8, not escaped
  // Pins the indentation: two spaces a level, so members stand at four and the entries of models
  // at six.
  EXPECT_NE(text.find("\"models\": [\n      \"m-a\",\n      \"m-b\"\n    ],"), std::string::npos) << text;
  EXPECT_NE(text.find("\"key\": \"\",\n"), std::string::npos) << text;  // an empty key stays empty
  EXPECT_EQ(text.back(), ']');
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode, leaving the permissions: owner read and write,
  // nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  struct stat key_st {};
  ASSERT_EQ(::stat(options().secrets.key_file.c_str(), &key_st), 0);
  EXPECT_EQ(key_st.st_mode & 0777, 0600u);

  // Reading back through the same key file shows that the sealed key opens to the original text.
  EXPECT_EQ(load_providers(options()), (std::vector<Provider>{sample(), sample("p2", "")}));
}

TEST_F(ProviderStore, PlainKeyIsReadThenProtectedAtTheNextSave) {
  write(std::string(R"([{"id":"a","name":"A","base_url":"u","key":")") + kCanary + R"(","other":1}])");
  std::vector<Provider> list = load_providers(options());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].key, kCanary);
  ASSERT_TRUE(save_providers(list, options()));
  EXPECT_EQ(stored().find(kCanary), std::string::npos);
  EXPECT_EQ(stored().find("other"), std::string::npos);  // unknown members are gone
  EXPECT_EQ(load_providers(options())[0].key, kCanary);
}

TEST_F(ProviderStore, AnotherUsersKeyReadsEmptyAndTheRecordStays) {
  ASSERT_TRUE(save_providers({sample()}, options()));
  ProviderStoreOptions elsewhere = options();
  // Only the key path changes. The same data file is read with a key file that does not exist, so
  // the record loads but its key cannot be opened.
  elsewhere.secrets.key_file = temp_ / "other-home/config/quillark/secret.key";
  std::vector<Provider> list = load_providers(elsewhere);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].key, "");
  EXPECT_EQ(list[0].name, "示例 Provider");
  EXPECT_FALSE(fs::exists(elsewhere.secrets.key_file));  // reading never makes a key

  // The key file is made once and never replaced: a second save keeps the first key readable.
  const std::string key_before = read_whole_file(options().secrets.key_file).value();
  ASSERT_TRUE(save_providers({sample()}, options()));
  EXPECT_EQ(read_whole_file(options().secrets.key_file).value(), key_before);

  // A damaged key file is an error for the save, never replaced.
  temp_.write("config/quillark/secret.key", "short");
  // The failure must come before any key is replaced: a new key would leave everything sealed with
  // the old one unreadable.
  Result<void> saved = save_providers({sample()}, options());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("保存失败：")) << saved.error();
  EXPECT_EQ(saved.error().find(kCanary), std::string::npos);
  EXPECT_EQ(read_whole_file(options().secrets.key_file).value(), "short");
}

TEST_F(ProviderStore, UnreadableFileIsKeptAsideBeforeASave) {
  write("[{\"id\": broken");
  ASSERT_TRUE(save_providers({sample()}, options()));
  EXPECT_EQ(read_whole_file(temp_ / "data/apis.broken.json").value_or(""), "[{\"id\": broken");
  EXPECT_EQ(load_providers(options()).size(), 1u);
}

TEST_F(ProviderStore, FailedWriteAnswersTheSaveError) {
  // A folder at this path makes the write fail even for root, which permission bits would not do.
  fs::create_directories(file());  // a folder where the file should be
  Result<void> saved = save_providers({sample()}, options());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("保存失败：")) << saved.error();
}

// Saves killed at random moments never leave a file that reads as no providers.
TEST_F(ProviderStore, KilledSavesNeverLeaveAnEmptyList) {
  // A first complete save means that a list of 1 or of 40 is correct after a kill, and an empty
  // one is not.
  ASSERT_TRUE(save_providers({sample()}, options()));
  // The delay before the kill grows by 400 microseconds a round, from 500 to 10100, so the kills
  // land at different stages of a save.
  for (int round = 0; round < 25; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<Provider> list;
      for (int i = 0; i < 40; ++i) list.push_back(sample("p" + std::to_string(i)));
      // The child never leaves this loop, so it cannot go on into the test framework or delete the
      // temporary folder the parent still uses.
      for (;;) (void)save_providers(list, options());
    }
    ::usleep(static_cast<useconds_t>(500 + round * 400));
    ::kill(pid, SIGKILL);
    // Waiting for the child ensures it has ended before the file is read and before the next round
    // starts.
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::vector<Provider> list = load_providers(options());
    ASSERT_FALSE(list.empty()) << "round " << round << ": " << stored();
    // The last record's key must open as well, so the list and the secret key file still belong
    // together.
    EXPECT_EQ(list.back().key, kCanary);
  }
}

}  // namespace
}  // namespace quillark
