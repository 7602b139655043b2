// The works history: the file's exact form, the strict reading and its defaults, pruning, the cap,
// damaged files set aside, `delete_image` on real folders and links, concurrent prepends, and a saver
// killed mid-save.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imagegen/works/works_history.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "util/file_read.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::TempDir;

// A record with fixed values for all but the path and the seed. The tests use the seed as the
// record's identity when they check order and loss, and the path decides whether it survives
// pruning.
ImageRecord record(const fs::path& path, std::int64_t seed = 1) {
  ImageRecord r;
  r.path = path.string();
  r.prompt = "a cat";
  r.model = "Z-Image Q4_K";
  r.width = 512;
  r.height = 768;
  r.steps = 8;
  r.cfg_scale = 1.0f;
  r.seed = seed;
  r.time = 1700000000000;
  r.secs = 2.5;
  return r;
}

// Keeps the order of the records, so one comparison checks both which records are there and how
// they are sorted.
std::vector<std::int64_t> seeds(const std::vector<ImageRecord>& records) {
  std::vector<std::int64_t> out;
  for (const ImageRecord& r : records) out.push_back(r.seed);
  return out;
}

// Pins the saved text byte for byte, key order included, then reads it back and expects an equal
// record, so that writer and reader cannot drift apart.
TEST(WorksHistoryText, GoldenCompactForm) {
  EXPECT_EQ(image_history_text({}), "[]");
  ImageRecord r;
  r.path = "/w/Quillark_1_1.png";
  r.prompt = "猫 \"quoted\"\n";
  r.model = "Z-Image Turbo Q4_K";
  r.width = 1024;
  r.height = 768;
  r.steps = 8;
  // 0.1 has no exact binary form. Widened to a double, this float would print as
  // 0.10000000149011612; the golden text wants the short 0.1.
  r.cfg_scale = 0.1f;
  r.seed = -42;
  r.time = 1700000000123;
  // A whole number in a floating-point field keeps its ".0" in the text.
  r.secs = 7.0;
  const std::string golden =
      R"([{"path":"/w/Quillark_1_1.png","prompt":"猫 \"quoted\"\n","negative_prompt":"","model":"Z-Image Turbo Q4_K",)"
      R"("width":1024,"height":768,"steps":8,"cfg_scale":0.1,"seed":-42,"time":1700000000123,"secs":7.0,)"
      R"("kind":"image","frames":0,"fps":0}])";
  EXPECT_EQ(image_history_text({r}), golden);
  // The JSON value built from the records must give the same text as the direct writer.
  EXPECT_EQ(write_json_compact(image_records_to_json({r})), golden);
  auto back = parse_image_history(golden);
  ASSERT_TRUE(back) << back.error();
  EXPECT_THAT(*back, ElementsAre(r));
}

TEST(WorksHistoryText, ReadsDefaultsAndSkipsUnknownKeys) {
  // Blanks around the array are accepted, and so are the integers 7 and 6 for the floating-point
  // fields. The keys `negative_prompt`, `kind`, `frames` and `fps` are left out to get their
  // defaults, and the unknown `extra` holds a nested value that has to be skipped whole.
  auto read = parse_image_history(
      " \r\n\t[{\"path\":\"p\",\"prompt\":\"\",\"model\":\"m\",\"width\":1,\"height\":2,\"steps\":3,"
      "\"cfg_scale\":7,\"seed\":4,\"time\":5,\"secs\":6,\"extra\":{\"x\":[1]}}] \n");
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 1u);
  const ImageRecord& r = read->front();
  EXPECT_EQ(r.negative_prompt, "");
  EXPECT_EQ(r.kind, "image");
  EXPECT_EQ(r.frames, 0u);
  EXPECT_EQ(r.fps, 0u);
  EXPECT_EQ(r.cfg_scale, 7.0f);
  EXPECT_EQ(r.secs, 6.0);
}

TEST(WorksHistoryText, RefusesWholeFileOnAnyFault) {
  // A complete record without its closing brace, so that a case can either close it or first
  // append one more key.
  const std::string ok =
      R"({"path":"p","prompt":"","model":"m","width":1,"height":2,"steps":3,"cfg_scale":1.5,"seed":4,"time":5,"secs":6.0)";
  // One bad record refuses the whole file, even after a good one. The width 4294967296 is 2^32,
  // one more than 32 unsigned bits can hold, and 1e40 lies beyond the largest float, about 3.4e38.
  // The empty text is refused too: an empty history is "[]".
  const std::string cases[] = {
      "\xEF\xBB\xBF[" + ok + "}]",  // byte-order mark
      ok + "}",                     // an object, not an array
      "[" + ok + "}," +
          R"({"path":"q","prompt":"","model":"m","width":1,"height":2,"steps":3,"cfg_scale":1,"seed":4,"time":5}])",  // no secs
      "[" + ok + R"(,"path":"again"}])",  // a repeated key
      "[" + ok + R"(,"width":1.0}])",     // (also repeated) float for an integer
      R"([{"path":"p","prompt":"","model":"m","width":1.0,"height":2,"steps":3,"cfg_scale":1,"seed":4,"time":5,"secs":6}])",
      R"([{"path":"p","prompt":"","model":"m","width":-1,"height":2,"steps":3,"cfg_scale":1,"seed":4,"time":5,"secs":6}])",
      R"([{"path":"p","prompt":"","model":"m","width":4294967296,"height":2,"steps":3,"cfg_scale":1,"seed":4,"time":5,"secs":6}])",
      R"([{"path":"p","prompt":"","model":"m","width":1,"height":2,"steps":3,"cfg_scale":1e40,"seed":4,"time":5,"secs":6}])",
      // the first number that rounds to a float's infinity: FLT_MAX plus half a unit in its last place
      R"([{"path":"p","prompt":"","model":"m","width":1,"height":2,"steps":3,"cfg_scale":3.4028235677973366e38,"seed":4,"time":5,"secs":6}])",
      R"([{"path":"p","prompt":null,"model":"m","width":1,"height":2,"steps":3,"cfg_scale":1,"seed":4,"time":5,"secs":6}])",
      R"([{"path":"p","prompt":"","model":"m","width":"1","height":2,"steps":3,"cfg_scale":1,"seed":4,"time":5,"secs":6}])",
      "[" + ok + "}] x",  // trailing text
      "",
  };
  for (const std::string& text : cases) EXPECT_FALSE(parse_image_history(text)) << text;
}

// Gives each test a history file path and a works folder below one temporary folder. The works
// folder is created here, but the folder of the history file is not, so tests that save without
// writing that file first create it themselves.
class WorksHistory : public ::testing::Test {
 protected:
  WorksHistory() { fs::create_directories(works()); }
  fs::path file() const { return temp_ / "data" / "images.json"; }
  fs::path works() const { return temp_ / "works"; }
  // Creates a real file, because loading drops records whose picture does not exist.
  fs::path work(const std::string& name) const { return temp_.write("works/" + name, "picture"); }
  TempDir temp_;
};

TEST_F(WorksHistory, PrependsInOrderPrunesMissingFilesAndDropsUnknownKeys) {
  fs::create_directories(file().parent_path());
  EXPECT_TRUE(load_image_history(file()).empty());  // no file yet

  // The second path is never created, so its record is saved but must not be loaded.
  prepend_image_records(file(), {record(work("a.png"), 1), record(temp_ / "works" / "gone.png", 2)});
  EXPECT_THAT(seeds(load_image_history(file())), ElementsAre(1));  // pruned on load, not in the file
  // Parsing the raw text goes around the pruning and shows what the file really holds.
  EXPECT_THAT(seeds(*parse_image_history(*read_whole_file(file()))), ElementsAre(1, 2));

  prepend_image_records(file(), {record(work("b.png"), 3), record(work("c.png"), 4)});
  // A batch goes in front in its own order, so 3 and 4 come before 1. Record 2 is now gone from
  // the file as well, since the save wrote the pruned list.
  EXPECT_THAT(seeds(load_image_history(file())), ElementsAre(3, 4, 1));
  EXPECT_THAT(seeds(*parse_image_history(*read_whole_file(file()))), ElementsAre(3, 4, 1));

  // A key the program does not know is read, and gone after the next save.
  std::string text = *read_whole_file(file());
  // `find` gives the first match, so the unknown key lands in the first record, just before its
  // prompt.
  text.insert(text.find("\"prompt\""), "\"rating\":5,");
  temp_.write("data/images.json", text);
  EXPECT_THAT(seeds(load_image_history(file())), ElementsAre(3, 4, 1));
  // An empty batch still rewrites the file, which is what drops the unknown key.
  prepend_image_records(file(), {});
  EXPECT_EQ(read_whole_file(file())->find("rating"), std::string::npos);
}

TEST_F(WorksHistory, KeepsTheNewestThousand) {
  fs::create_directories(file().parent_path());
  // All records name the same existing file, so pruning removes none and the cap alone explains
  // what is lost.
  const fs::path shared = work("shared.png");
  std::vector<ImageRecord> old;
  // The seeds run from 1000 to 1999, newest first.
  for (int i = 0; i < 1000; ++i) old.push_back(record(shared, 1000 + i));
  prepend_image_records(file(), old);
  prepend_image_records(file(), {record(shared, 1), record(shared, 2), record(shared, 3), record(shared, 4)});
  const std::vector<std::int64_t> loaded = seeds(load_image_history(file()));
  ASSERT_EQ(loaded.size(), 1000u);
  EXPECT_THAT(std::vector<std::int64_t>(loaded.begin(), loaded.begin() + 5), ElementsAre(1, 2, 3, 4, 1000));
  // The four new records leave room for 996 old ones, seeds 1000 to 1995; the oldest four, 1996 to
  // 1999, fall off the end.
  EXPECT_EQ(loaded.back(), 1995);
}

TEST_F(WorksHistory, DamagedFileReadsEmptyAndIsSetAsideBeforeTheNextSave) {
  const std::string damaged[] = {
      "\xEF\xBB\xBF[]", R"({"path":"x"})",
      R"([{"path":"p","prompt":"","model":"m","width":1,"height":2,"steps":3,"cfg_scale":1,"seed":4,"time":5}])",
      R"([{"path":"p","prompt":"","model":"m","wi)",  // a torn write
  };
  for (const std::string& text : damaged) {
    temp_.write("data/images.json", text);
    EXPECT_TRUE(load_image_history(file()).empty()) << text;
    EXPECT_EQ(read_whole_file(file()), text);  // a load never writes
    // The save has to move the damaged text aside before it writes; otherwise the only copy of the
    // old history would be overwritten.
    prepend_image_records(file(), {record(work("new.png"), 9)});
    // The name is the same in each round, so this also shows that a newer damaged file replaces
    // the one set aside before.
    EXPECT_EQ(read_whole_file(temp_ / "data" / "images.broken.json"), text);
    EXPECT_THAT(seeds(load_image_history(file())), ElementsAre(9));
    fs::remove(file());
  }
}

// The check works on the path's components, not on its leading characters, so "QuillarkOther" is
// not inside "Quillark". Doubled slashes, "." and backslashes are evened out, but a ".." refuses
// the path even where it would lead back inside. The folder does not lie inside itself, and a
// relative path never matches an absolute folder.
TEST(WorksHistoryPaths, InsideByComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  } cases[] = {
      {"/home/u/Pictures/Quillark/a.png", "/home/u/Pictures/Quillark", true},
      {"/home/u/Pictures/Quillark/sub/a.png", "/home/u/Pictures/Quillark/", true},
      {"//home/u/./Pictures//Quillark/a.png", "/home/u/Pictures/Quillark", true},
      {"\\home\\u\\Pictures\\Quillark\\a.png", "/home/u/Pictures/Quillark", true},
      {"/home/u/Pictures/quillark/a.png", "/home/u/Pictures/Quillark", false},  // letter case counts
      {"/home/u/Pictures/Quillark/../secret.txt", "/home/u/Pictures/Quillark", false},
      {"/home/u/Pictures/Quillark/sub/../a.png", "/home/u/Pictures/Quillark", false},
      {"/home/u/Pictures/QuillarkOther/a.png", "/home/u/Pictures/Quillark", false},
      {"/home/u/Pictures/Quillark", "/home/u/Pictures/Quillark", false},
      {"/home/u/Pictures/Quillark/.", "/home/u/Pictures/Quillark", false},
      {"home/u/Pictures/Quillark/a.png", "/home/u/Pictures/Quillark", false},
      {"/etc/passwd", "/home/u/Pictures/Quillark", false},
  };
  for (const Case& c : cases) EXPECT_EQ(path_lies_inside(c.path, c.folder), c.inside) << c.path;
}

TEST_F(WorksHistory, DeleteImageDeletesOnlyRecordedFilesInsideTheWorksFolder) {
  fs::create_directories(file().parent_path());
  const fs::path inside = work("in.png");
  const fs::path unrecorded = work("unrecorded.png");
  const fs::path outside = temp_.write("elsewhere/out.png", "x");
  const fs::path cased = temp_.write("Works/cased.png", "x");  // differs from "works" in letter case only
  const fs::path escaped = temp_.write("escaped.png", "x");
  // Starts with the works folder as text but leads out of it to `escaped`.
  const fs::path dotted = works() / ".." / "escaped.png";
  fs::create_directory_symlink(temp_ / "elsewhere", works() / "linked");
  const fs::path through_link = works() / "linked" / "out.png";  // lexically inside, really outside
  // A folder with a picture's name: it is recorded and lies inside, yet must not be deleted.
  fs::create_directory(works() / "folder.png");

  // `unrecorded` is left out on purpose: lying in the works folder is not enough for a file to be
  // deleted.
  prepend_image_records(file(), {record(inside, 1), record(inside, 2), record(outside, 3), record(cased, 4),
                                 record(dotted, 5), record(through_link, 6), record(works() / "folder.png", 7)});
  // All seven paths exist, so pruning hides none and the records missing later were removed by
  // `delete_image`.
  ASSERT_EQ(load_image_history(file()).size(), 7u);

  struct Case {
    fs::path path;
    bool deleted;
  } cases[] = {
      {inside, true},  // both of its records go
      {outside, false},      {cased, false},      {dotted, false},
      {through_link, false}, {unrecorded, false}, {works() / "folder.png", false},
  };
  for (const Case& c : cases) {
    delete_image(file(), c.path.string(), works());
    EXPECT_EQ(fs::exists(c.path), !c.deleted) << c.path;
    // The record goes even when the file has to stay, so a refused file still disappears from the
    // history.
    for (const ImageRecord& r : load_image_history(file())) EXPECT_NE(r.path, c.path.string());
  }
  EXPECT_TRUE(load_image_history(file()).empty());
  // The records are gone from the file itself, not merely pruned while loading.
  EXPECT_EQ(read_whole_file(file()), "[]");
  EXPECT_TRUE(fs::exists(escaped));
}

// A prepend reads the file, adds to it and saves it. If two threads could do this at once, the
// later save would drop the other's record, and the total of 32 would not be reached.
TEST_F(WorksHistory, EightThreadsPrependingAtOnceLoseNothing) {
  fs::create_directories(file().parent_path());
  const fs::path shared = work("shared.png");
  constexpr int kThreads = 8, kEach = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The seed holds the thread and the step: thread 3 at step 2 writes 302, and 302 / 100 gives
      // the thread back below.
      for (int i = 0; i < kEach; ++i) prepend_image_records(file(), {record(shared, t * 100 + i)});
    });
  }
  for (std::thread& thread : threads) thread.join();
  auto loaded = load_image_history(file());
  ASSERT_EQ(loaded.size(), static_cast<std::size_t>(kThreads * kEach));
  // Each thread's records stand newest first.
  for (int t = 0; t < kThreads; ++t) {
    std::vector<std::int64_t> mine;
    for (const ImageRecord& r : loaded) {
      if (r.seed / 100 == t) mine.push_back(r.seed);
    }
    ASSERT_EQ(mine.size(), static_cast<std::size_t>(kEach));
    // Each prepend goes to the front, so for thread 3 the seeds read 303, 302, 301, 300: the first
    // is 300 + 4 - 1 - 0.
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(mine[i], t * 100 + kEach - 1 - i);
  }
}

TEST_F(WorksHistory, KilledSaverAlwaysLeavesAFileThatParses) {
  fs::create_directories(file().parent_path());
  const fs::path shared = work("shared.png");
  // The rounds share one history file, so each later saver starts from what the killed one left
  // behind.
  for (int round = 0; round < 4; ++round) {
    std::mutex mutex;
    std::condition_variable changed;
    long saves = 0;
    SpawnOptions options;
    options.argv = {QUILLARK_HISTORY_SAVER, file().string(), shared.string()};
    options.stdout_mode = OutputMode::lines;
    // Each line the saver prints counts as one save. The lock guards the counter, which the test
    // thread reads while it waits.
    options.on_stdout_line = [&](std::string_view) {
      std::lock_guard lock(mutex);
      ++saves;
      changed.notify_all();
    };
    auto child = spawn(options);
    ASSERT_TRUE(child) << child.error();
    {
      // Kill at a different point of the save loop each round.
      std::unique_lock lock(mutex);
      // The rounds wait for 2, 5, 8 and 11 lines before the kill.
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return saves >= 2 + round * 3; }));
    }
    // The lock has been released by now, so the line callback can still take it while the child
    // comes to its end.
    ASSERT_TRUE(child->kill());
    // Waiting for the end makes sure that the saver no longer writes when the file is read.
    ASSERT_TRUE(child->wait());
    auto text = read_whole_file(file());
    ASSERT_TRUE(text);
    auto records = parse_image_history(*text);
    ASSERT_TRUE(records) << records.error();
    EXPECT_FALSE(records->empty());
  }
  // A file set aside would mean that some save had met a history that did not parse.
  EXPECT_FALSE(fs::exists(temp_ / "data" / "images.broken.json"));
}

}  // namespace
}  // namespace quillark
