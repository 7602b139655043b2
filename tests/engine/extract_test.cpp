// Unpacking engine archives: entry names that try to leave the destination, links, exec bits, files
// replaced rather than written in place, reader errors; and the search for the server executable.
#include "engine/extract.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_writer.h"
#include "failed_imports.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "util/file_read.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::file_entry;
using testing::folder_entry;
using testing::hardlink_entry;
using ::testing::HasSubstr;
using testing::link_entry;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_archive;

// Unpacks hand-made archives into a temporary folder and checks both what arrived and what must
// not exist, inside the destination and around it. Most archives come from write_archive; a few
// are patched afterwards or packed by the zip program, to get entries libarchive is not asked for
// here. exists_here looks at the link itself rather than its target, so a dangling link still
// counts as present, while content() follows links. The last test covers the search for the server
// executable in an unpacked tree.
bool exists_here(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The marker keeps a missing file apart from an empty one.
std::string content(const fs::path& p) { return read_whole_file(p).value_or("<none>"); }

TEST(ExtractZip, UnsafeNamesAreSkippedAndTheRestUnpacked) {
  TempDir dir;
  const fs::path archive = dir / "engine.ZIP";
  // In a ZIP, ".." is resolved first: "a/../b.dll" stays inside and becomes b.dll, while
  // "a/../../c.dll" climbs out and is skipped. Backslashes count as separators, as the last entry
  // shows.
  write_archive(
      archive,
      {file_entry("../evil.dll", "x"), file_entry("/abs/x.dll", "x"), file_entry("\\\\server\\share\\x.dll", "x"),
       file_entry("C:\\x.dll", "x"), file_entry("C:y.dll", "x"), file_entry("a/../b.dll", "b"),
       file_entry("a/../../c.dll", "x"), folder_entry("bin/"), file_entry("build\\bin\\llama-server", "s", 0755)},
      true);
  // Two levels deep, so a name that climbs one level lands in dir/out, still within the folder
  // walked below.
  const fs::path out = dir / "out/deeper";
  ASSERT_TRUE(extract_archive(archive, out));
  EXPECT_EQ(content(out / "b.dll"), "b");
  EXPECT_TRUE(fs::is_directory(out / "bin"));
  EXPECT_EQ(content(out / "build/bin/llama-server"), "s");
  EXPECT_EQ(::access((out / "build/bin/llama-server").c_str(), X_OK), 0);
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    names.push_back(fs::relative(e.path(), dir.path()));
  for (const std::string& name : names) {
    EXPECT_THAT(name, ::testing::AnyOf(StartsWith("out"), StartsWith("engine.ZIP"))) << name;
  }
  // The "a" in "a/../b.dll" is resolved away and never created as a folder.
  EXPECT_FALSE(exists_here(dir / "out/deeper/a"));
  // The prefix check above accepts whatever lies below out, so this climb of one level is checked
  // by name.
  EXPECT_FALSE(exists_here(dir / "out/c.dll"));
  EXPECT_FALSE(exists_here(out / "abs"));
  EXPECT_FALSE(exists_here(out / "x.dll"));
}

TEST(ExtractZip, NameWithNulNeverLeavesTheDestination) {
  TempDir dir;
  const fs::path archive = dir / "nul.zip";
  write_archive(archive, {file_entry("good.dll", "g"), file_entry("evilX/../../../x.dll", "x")}, true);
  // The packer cannot write a NUL; put one in place of the "X" in both headers.
  std::string bytes = *read_whole_file(archive);
  // A replacement of equal length keeps the archive's offsets valid. The loop ends because a
  // patched name no longer matches "evilX".
  for (std::size_t at; (at = bytes.find("evilX")) != std::string::npos;) bytes[at + 4] = '\0';
  dir.write("nul.zip", bytes);
  // The result is ignored: skipping the entry and refusing the archive are both acceptable, as
  // long as nothing lands outside.
  const fs::path out = dir / "out";
  (void)extract_archive(archive, out);
  EXPECT_FALSE(exists_here(dir / "x.dll"));
  // One folder down and three up from out ends in the parent of the temporary folder.
  EXPECT_FALSE(exists_here(dir.path().parent_path() / "x.dll"));
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_THAT(e.path().string(), ::testing::AnyOf(StartsWith(out.string()), StartsWith(archive.string())));
  }
}

TEST(ExtractZip, EncryptedEntryStopsAfterTheEarlierOnes) {
  TempDir dir;
  const fs::path archive = dir / "enc.zip";
  for (const char* name : {"one.dll", "two.dll", "three.dll", "four.dll"}) dir.write(std::string("in/") + name, name);
  // The packer adds the first two plainly, then the third with a password, then the fourth plainly.
  auto pack = [&](std::vector<std::string> args) {
    // zip adds to an existing archive, and a password applies only to the files added by that
    // call. Running inside "in" stores the names without a folder.
    SpawnOptions options;
    options.argv = {"zip", "-q", archive.string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.working_dir = (dir / "in").string();
    Result<RunOutput> ran = run(options, std::chrono::seconds(30));
    ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error());
  };
  pack({"one.dll", "two.dll"});
  pack({"-P", "secret", "three.dll"});
  pack({"four.dll"});
  Result<void> done = extract_archive(archive, dir / "out");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "unsupported Zip archive: Password required to decrypt file");
  EXPECT_EQ(content(dir / "out/one.dll"), "one.dll");
  EXPECT_EQ(content(dir / "out/two.dll"), "two.dll");
  // The encrypted entry leaves no empty or partial file, and the plain one after it is not
  // reached.
  EXPECT_FALSE(exists_here(dir / "out/three.dll"));
  EXPECT_FALSE(exists_here(dir / "out/four.dll"));
}

TEST(ExtractTar, NamesLinksAndExecBits) {
  TempDir dir;
  const fs::path archive = dir / "x.Tar.Gz";
  write_archive(
      archive,
      {folder_entry("llama-b1/"), file_entry("llama-b1/llama-server", "server", 0755),
       file_entry("llama-b1/libggml.so.0.1", "lib"), link_entry("llama-b1/libggml.so.0", "libggml.so.0.1"),
       link_entry("llama-b1/libggml.so", "libggml.so.0"), hardlink_entry("llama-b1/hard.so", "llama-b1/libggml.so.0.1"),
       file_entry("../evil", "x"), file_entry("a/../b.dll", "x"), file_entry("/abs/x.dll", "abs"),
       file_entry("./c.txt", "c"), link_entry("out-abs", "/etc"), link_entry("llama-b1/out-rel", "../../x"),
       file_entry("readonly.txt", "r", 0444),
       // Each link points inside when it is made; together they point above the destination.
       link_entry("f", "."), link_entry("d", "g/.."), link_entry("g", "f")},
      false);
  const fs::path out = dir / "out";
  // The second extraction in the message runs only if the first one failed.
  ASSERT_TRUE(extract_archive(archive, out)) << extract_archive(archive, out).error();
  EXPECT_EQ(content(out / "llama-b1/llama-server"), "server");
  EXPECT_EQ(::access((out / "llama-b1/llama-server").c_str(), X_OK), 0);
  // Mode 0644 in the archive must not gain an exec bit.
  EXPECT_NE(::access((out / "llama-b1/libggml.so.0.1").c_str(), X_OK), 0);
  EXPECT_EQ(fs::read_symlink(out / "llama-b1/libggml.so"), "libggml.so.0");
  EXPECT_EQ(content(out / "llama-b1/libggml.so"), "lib");
  EXPECT_EQ(content(out / "llama-b1/hard.so"), "lib");
  // A TAR entry with an absolute name loses its leading slash and is unpacked inside; the ZIP test
  // above expects such a name to be skipped.
  EXPECT_EQ(content(out / "abs/x.dll"), "abs");
  EXPECT_EQ(content(out / "c.txt"), "c");
  EXPECT_FALSE(exists_here(dir / "evil"));
  // In a TAR a name with ".." is skipped as a whole, even where it would resolve to a place
  // inside.
  EXPECT_FALSE(exists_here(out / "b.dll"));
  EXPECT_FALSE(exists_here(out / "a"));
  EXPECT_FALSE(exists_here(out / "out-abs"));
  // From out/llama-b1, "../../x" leads to dir/x, one level above the destination.
  EXPECT_FALSE(exists_here(out / "llama-b1/out-rel"));
  EXPECT_TRUE(fs::is_symlink(out / "f"));
  // When d is made, g is missing and "g/.." looks like out itself. Then g leads through f to ".",
  // so "g/.." becomes the folder above out. Links must therefore be judged again once all entries
  // are unpacked.
  EXPECT_FALSE(exists_here(out / "d"));  // it resolved outside once "g" existed
  struct stat st {};
  ASSERT_EQ(::stat((out / "readonly.txt").c_str(), &st), 0);
  // The mask covers the write bits of owner, group and others; mode 0444 must survive unpacking.
  EXPECT_EQ(st.st_mode & 0222, 0u);
}

TEST(ExtractTar, NothingIsWrittenThroughALink) {
  TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  const fs::path out = dir / "out";
  fs::create_directories(out / "sub");
  fs::create_directory_symlink(outside, out / "escape");  // put there by someone else

  const fs::path through_old = dir / "a.tar.gz";
  // The entry in the middle is the refused one, so the files around it show that unpacking stops
  // there and does not undo earlier work.
  write_archive(through_old,
                {file_entry("first.txt", "1"), file_entry("escape/x.dll", "x"), file_entry("last.txt", "l")}, false);
  Result<void> done = extract_archive(through_old, out);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "解压失败：trying to unpack outside of destination path: " + out.string());
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(content(out / "first.txt"), "1");  // what came before stays
  EXPECT_FALSE(exists_here(out / "last.txt"));

  // A link the archive itself made, even to a folder inside, is not written through.
  const fs::path through_own = dir / "b.tgz";
  // "sub" was created in out above, so the link leads to a real folder inside the destination.
  write_archive(through_own, {link_entry("inner", "sub"), file_entry("inner/x.dll", "x")}, false);
  done = extract_archive(through_own, out);
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error(), StartsWith("解压失败："));
  EXPECT_FALSE(exists_here(out / "sub/x.dll"));
}

TEST(ExtractTar, LinksTurnedOutwardGoAlsoWhenTheArchiveIsRefused) {
  TempDir dir;
  write_archive(dir / "l.tar.gz", {link_entry("b", "."), link_entry("c", "b/.."), file_entry("b/x", "x")}, false);
  Result<void> done = extract_archive(dir / "l.tar.gz", dir / "out");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "解压失败：refusing to unpack through a link: b");
  EXPECT_TRUE(fs::is_symlink(dir / "out/b"));
  // b is ".", so "b/.." is the parent of out. The check of finished links must run on the failure
  // path too, or c would remain.
  EXPECT_FALSE(exists_here(dir / "out/c"));  // it resolved to the folder above
}

// What an archive may unpack to: the sizes it declares, summed before each file is written, within the
// bound and the volume's free space; every file exactly its declared size.
TEST(ExtractArchive, SizesBeyondTheBoundTheDiskOrTheDeclarationAreRefused) {
  TempDir dir;
  testing::write_sparse_tar(dir / "tib.tar.gz", {{"big", 1ull << 40}}, {{"first.txt", "1"}});
  // Declares 8 << 20 = 8,388,608 bytes but delivers none, hence 0/8388608 in the expected message.
  testing::write_sparse_tar(dir / "hole.tar.gz", {{"hole.bin", 8u << 20}});
  testing::write_bytes(dir / "three.zip", testing::write_zip({{.name = "a", .zeros = 1u << 20},
                                                              {.name = "b", .zeros = 1u << 20},
                                                              {.name = "c", .zeros = 1u << 20}}));
  UnpackLimits small;
  // 2.5 MiB: files a and b reach 2 MiB and fit, and c would make it 3.
  small.max_bytes = (5u << 20) / 2;
  UnpackLimits full_disk;
  // Reports 1.5 MiB free on every call. File a needs 1 MiB and fits; with b the declared total is
  // 2 MiB, so b is refused before it is written.
  full_disk.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(3u << 19); };
  struct Case {
    const char* archive;
    UnpackLimits limits;
    std::string error;
    std::vector<const char*> written;
  };
  const std::vector<Case> cases = {
      {"tib.tar.gz", {}, "解压失败：压缩包解开后超过 4 GB，不像是引擎发布包", {}},
      {"three.zip", small, unpacked_too_large_text(small.max_bytes), {"a", "b"}},
      {"three.zip", full_disk, unpack_no_room_text(2u << 20, 3u << 19), {"a"}},
      {"hole.tar.gz", {}, "解压失败：hole.bin 解开的大小和压缩包里写的不一样（0/8388608 字节）", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const fs::path out = dir / "out";
    // Each case compares the whole folder, so files left by the one before would spoil the result.
    fs::remove_all(out);
    Result<void> done = extract_archive(dir / c.archive, out, c.limits);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename());
    // Directory iteration has no fixed order.
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ::testing::ElementsAreArray(c.written));
  }
}

TEST(ExtractArchive, ReplacesFilesInsteadOfWritingIntoThem) {
  for (bool zip : {false, true}) {
    TempDir dir;
    const fs::path out = dir / "engine";
    const fs::path library = dir.write("engine/libggml.so", "old");
    dir.write("engine/kept.txt", "kept");
    // A second name of the old file stands for the mapping a running engine holds.
    fs::create_hard_link(library, dir / "mapped");
    const fs::path archive = dir / (zip ? "p.zip" : "p.tar.gz");
    write_archive(archive, {file_entry("libggml.so", "new")}, zip);
    ASSERT_TRUE(extract_archive(archive, out)) << zip;
    EXPECT_EQ(content(library), "new") << zip;
    // Writing into the old file would change this second name too; a new file put in its place
    // leaves it alone.
    EXPECT_EQ(content(dir / "mapped"), "old") << zip;
    EXPECT_EQ(content(out / "kept.txt"), "kept") << zip;
    // No temporary file with a leading dot may remain beside the unpacked ones.
    for (const auto& e : fs::directory_iterator(out))
      EXPECT_THAT(e.path().filename().string(), ::testing::Not(StartsWith(".")));
  }
}

TEST(ExtractArchive, KindByNameAndReaderErrors) {
  TempDir dir;
  write_archive(dir / "engine.TGZ", {file_entry("t.txt", "t")}, false);
  ASSERT_TRUE(extract_archive(dir / "engine.TGZ", dir / "t"));
  EXPECT_EQ(content(dir / "t/t.txt"), "t");

  // A name without a known TAR ending goes to the ZIP reader.
  write_archive(dir / "no-ending", {file_entry("z.txt", "z")}, true);
  ASSERT_TRUE(extract_archive(dir / "no-ending", dir / "z"));
  EXPECT_EQ(content(dir / "z/z.txt"), "z");

  // A TAR whose name does not say so, and a gzip that holds no TAR, both go to the ZIP reader.
  write_archive(dir / "x.tar.gz", {file_entry("a", "a")}, false);
  // The bytes are a valid gzip TAR; only the name differs, which shows that the name decides the
  // reader.
  fs::copy_file(dir / "x.tar.gz", dir / "x.gz");
  for (const char* name : {"x.gz"}) {
    Result<void> done = extract_archive(dir / name, dir / "bad");
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error(), StartsWith("zip 文件损坏：")) << name;
  }
  // The reverse case: the name selects the TAR reader, whatever the content.
  dir.write("broken.tar.gz", "not gzip at all");
  Result<void> broken = extract_archive(dir / "broken.tar.gz", dir / "b2");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error(), StartsWith("解压失败："));

  Result<void> missing = extract_archive(dir / "missing.zip", dir / "m");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), StartsWith("打不开 " + (dir / "missing.zip").string() + "："));
  // Error 2 is ENOENT, no such file.
  EXPECT_THAT(missing.error(), HasSubstr("(os error 2)"));

  write_archive(dir / "empty.zip", {}, true);
  ASSERT_TRUE(extract_archive(dir / "empty.zip", dir / "e/f"));
  // An archive without entries still creates the destination, with its parent folders.
  EXPECT_TRUE(fs::is_directory(dir / "e/f"));
}

TEST(FindEngineExecutable, SearchOrderCaseAndLinks) {
  TempDir dir;
  EXPECT_EQ(find_engine_executable(dir / "missing", "llama-server"), std::nullopt);
  dir.write("root/deep/er/llama-server", "deep");
  fs::create_directories(dir / "root/llama-server");              // a folder of that name is entered, never returned
  fs::create_directory_symlink(dir / "root", dir / "root/loop");  // never entered, so no endless search
  EXPECT_EQ(find_engine_executable(dir / "root", "llama-server"), dir / "root/deep/er/llama-server");
  // Names match in any letter case, and a file directly in the folder wins over one found deeper.
  dir.write("root/LLAMA-SERVER", "top");
  EXPECT_EQ(find_engine_executable(dir / "root", "llama-server"), dir / "root/LLAMA-SERVER");
  // The whole name must match, not just its beginning.
  EXPECT_EQ(find_engine_executable(dir / "root", "llama-serve"), std::nullopt);
}

}  // namespace
}  // namespace quillark
