// Program update, in process: the address rules, the signature check, the private folder and the
// detached start of a signed installer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/signature.h"
#include "support/temp_dir.h"
#include "update/update_folder.h"
#include "update/update_names.h"
#include "util/file_read.h"
#include "util/text.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(UpdateNames, FileNameStaysOneFileInsideTheFolder) {
  // The query is cut off before the last slash is looked for: setup.sh?token=a/b&x=1 gives
  // setup.sh, where the other order would give b&x=1. An address without a path has its last slash
  // in the scheme's //, so the host becomes the name. An empty name, one or two dots alone, and
  // names with a backslash or a colon fall back to the fixed name. Percent escapes stay undecoded,
  // so ..%5C..%5Cevil is one odd but plain file name.
  const std::pair<const char*, const char*> cases[] = {
      {"https://dl.example/rel/Quillark-3.2.1.sh", "Quillark-3.2.1.sh"},
      {"https://dl.example/rel/", "Quillark-update.exe"},
      {"https://dl.example/rel/setup.sh?token=a/b&x=1", "setup.sh"},
      {"https://dl.example", "dl.example"},
      {"https://dl.example/rel/.", "Quillark-update.exe"},
      {"https://dl.example/rel/..", "Quillark-update.exe"},
      {"https://dl.example/rel/..?x", "Quillark-update.exe"},
      {"https://dl.example/rel/..%5C..%5Cevil", "..%5C..%5Cevil"},
      {"https://dl.example/rel/a\\..\\b.sh", "Quillark-update.exe"},
      {"https://dl.example/rel/c:evil.sh", "Quillark-update.exe"},
      {"https://dl.example/rel/%E6%9B%B4%E6%96%B0.sh", "%E6%9B%B4%E6%96%B0.sh"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(update_file_name(url), name) << url;
}

TEST(UpdateNames, OnlyLowerCaseHttpAndHttpsAddresses) {
  // The scheme is compared as written from the first character on, so a capital, a leading space
  // or a missing slash is enough for a refusal. A loopback address with a port passes.
  const std::pair<const char*, bool> cases[] = {
      {"https://dl.example/a.sh", true}, {"http://127.0.0.1:8/a.sh", true},   {"HTTPS://dl.example/a.sh", false},
      {"Http://dl.example/a.sh", false}, {"ftp://dl.example/a.sh", false},    {"", false},
      {"https:/dl.example/a.sh", false}, {" https://dl.example/a.sh", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(is_update_url(url), ok) << url;
}

TEST(UpdateNames, SignatureSitsBesideThePathBeforeTheQuery) {
  EXPECT_EQ(signature_url("https://d.example/a/setup.sh"), "https://d.example/a/setup.sh.sig");
  // The first question mark ends the path, so .sig goes before ?t=1?u and the second mark stays
  // part of the query.
  EXPECT_EQ(signature_url("https://d.example/a/setup.sh?t=1?u"), "https://d.example/a/setup.sh.sig?t=1?u");
}

// Each test of this fixture starts with a fresh key pair and a 300018-byte file, so signing and
// checking have to cover far more than a short string. A failed key generation stops SetUp, as the
// tests would have no key to use.
class Signatures : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = make_signing_key();
    ASSERT_TRUE(made) << made.error();
    key_ = *made;
    file_ = dir_.write("setup.sh", std::string(300000, 'x') + "#!/bin/sh\necho ok\n");
  }

  Result<void> verify(const fs::path& file, const std::string& signature, const std::string& key) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto result = verify_file_signature(fd, signature, key);
    ::close(fd);
    return result;
  }

  testing::TempDir dir_;
  SigningKey key_;
  fs::path file_;
};

TEST_F(Signatures, AcceptsTheMakersSignatureAndRefusesEveryOtherForm) {
  auto signature = sign_file(file_, key_.secret_hex);
  ASSERT_TRUE(signature) << signature.error();
  ASSERT_EQ(signature->size(), kSignatureBytes);
  EXPECT_TRUE(verify(file_, *signature, key_.public_hex));

  // A signature by a second key has the right length and form, so its refusal must come from the
  // check against the key.
  auto other = make_signing_key();
  ASSERT_TRUE(other);
  auto foreign = sign_file(file_, other->secret_hex);
  ASSERT_TRUE(foreign);
  const fs::path tampered = dir_.write("tampered.sh", *read_whole_file(file_) + " ");

  EXPECT_EQ(verify(file_, *foreign, key_.public_hex).error(), kSignatureMismatch);
  EXPECT_EQ(verify(tampered, *signature, key_.public_hex).error(), kSignatureMismatch);
  // Wrong lengths, here 0 and kSignatureBytes + 1, are reported as a bad signature file and not as
  // a mismatch.
  EXPECT_EQ(verify(file_, "", key_.public_hex).error(), kBadSignatureFile);
  EXPECT_EQ(verify(file_, *signature + "x", key_.public_hex).error(), kBadSignatureFile);
  // An unconfigured build refuses everything, and a key that is no key is said so.
  EXPECT_EQ(verify(file_, *signature, "").error(), kNoSigningKey);
  // This key is two digits short; the next has 64 characters, but g is not a hexadecimal digit.
  EXPECT_EQ(verify(file_, *signature, key_.public_hex.substr(2)).error(), kBadSigningKey);
  EXPECT_EQ(verify(file_, *signature, std::string(64, 'g')).error(), kBadSigningKey);
}

TEST_F(Signatures, TheSigningToolMakesKeysAndSignaturesTheCheckAccepts) {
  const fs::path secret = dir_ / "maker.key";
  auto keygen = run({.argv = {QUILLARK_UPDATE_SIGN, "keygen", secret.string()}}, std::chrono::seconds(20));
  ASSERT_TRUE(keygen) << keygen.error();
  ASSERT_EQ(keygen->status.code, 0u) << keygen->err;
  const std::string public_hex = std::string(trim(keygen->out));
  EXPECT_EQ(public_hex.size(), 64u);
  EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto sign = run({.argv = {QUILLARK_UPDATE_SIGN, "sign", secret.string(), file_.string()}}, std::chrono::seconds(20));
  ASSERT_TRUE(sign) << sign.error();
  ASSERT_EQ(sign->status.code, 0u) << sign->err;
  // The tool leaves its result beside the file as setup.sh.sig, and the library's own check must
  // accept it with the public key that keygen printed.
  EXPECT_TRUE(verify(file_, *read_whole_file(file_.string() + ".sig"), public_hex));
  // An existing key file is never overwritten.
  auto again = run({.argv = {QUILLARK_UPDATE_SIGN, "keygen", secret.string()}}, std::chrono::seconds(20));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status.code, 1u);
}

TEST(UpdateFolder, PrivateRealFolderOfTheUser) {
  testing::TempDir dir;
  const fs::path folder = dir / "cache" / "Quillark" / "update";
  auto fd = open_update_folder(folder);
  ASSERT_TRUE(fd) << fd.error();
  ::close(*fd);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits as well, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A widened mode is put back.
  ::chmod(folder.c_str(), 0777);
  fd = open_update_folder(folder);
  ASSERT_TRUE(fd);
  ::close(*fd);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A symbolic link in its place (to a folder someone else could write) is refused, not followed.
  const fs::path planted = dir / "planted";
  fs::create_directories(planted);
  const fs::path linked = dir / "cache2" / "Quillark" / "update";
  fs::create_directories(linked.parent_path());
  fs::create_directory_symlink(planted, linked);
  auto refused = open_update_folder(linked);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), StartsWith("更新文件夹不能用：" + linked.string() + "："));
  EXPECT_FALSE(open_update_folder("relative/update"));
}

// Reads `path` until it holds a line, or 10 s have passed.
std::string wait_for_text(const fs::path& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    // A file that is not there yet counts as not ready. Waiting for the newline keeps a
    // half-written line from being returned.
    if (auto text = read_whole_file(path); text && text->find('\n') != std::string::npos) return *text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

TEST(DetachedStart, RunsTheOpenFileInItsOwnSessionAndOutlivesTheChildrenKill) {
  testing::TempDir dir;
  // In the script, set -- splits /proc/$$/stat into $1, $2 and so on, where $4 is the parent and
  // $6 the session; the split holds while the process name in field 2 has no space. The line goes
  // to report.tmp first and is then renamed, so a reader finds report either absent or whole.
  const fs::path report = dir / "report";
  // The script reports its session, parent, standard input and its descriptors, waits for the kill of
  // Quillark's children to have happened, then reports again.
  const fs::path script = dir.write("setup.sh",
                                    "#!/bin/sh\n"
                                    "set -- $(cat /proc/$$/stat)\n"
                                    "echo \"$6 $4 $(readlink /proc/$$/fd/0) $$\" > '" +
                                        // clang-format off
                                        report.string() + ".tmp'\n"
                                        "mv '" + report.string() + ".tmp' '" + report.string() + "'\n"
                                        "while [ ! -e '" + (dir / "go").string() + "' ]; do sleep 0.02; done\n"
                                        "echo alive > '" + (dir / "alive").string() + "'\n");
  // clang-format on
  ::chmod(script.c_str(), 0700);
  const int fd = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // What runs is the open file: a replacement at the path afterwards changes nothing.
  fs::rename(script, dir / "old.sh");
  // The replacement writes no report, so if it ran instead, wait_for_text would give up and the
  // test would fail below.
  dir.write("setup.sh", "#!/bin/sh\necho replaced > /dev/null\n");

  ASSERT_TRUE(start_detached(fd, {script.string()}));
  ::close(fd);
  const std::string line = wait_for_text(report);
  ASSERT_FALSE(line.empty()) << "the script did not run";
  std::istringstream in(line);
  long sid = 0, ppid = 0, pid = 0;
  std::string stdin_target;
  in >> sid >> ppid >> stdin_target >> pid;
  EXPECT_NE(sid, ::getsid(0)) << "not in a session of its own: " << line;
  EXPECT_NE(pid, 0);
  // The script reads its parent from its own /proc entry; a number other than ours means it now
  // belongs to another process.
  EXPECT_NE(ppid, ::getpid()) << "still a child of the starter";
  EXPECT_EQ(stdin_target, "/dev/null");

  // The order matters: the report proves the script is running before the kill, and go appears
  // only after it, so alive can only come from a script that survived.
  kill_all_children();
  dir.write("go", "");
  EXPECT_EQ(wait_for_text(dir / "alive"), "alive\n");
}

TEST(DetachedStart, AFileThatCannotRunIsAnError) {
  testing::TempDir dir;
  const fs::path text = dir.write("notes.txt", "just text\n");
  const int fd = ::open(text.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto started = start_detached(fd, {text.string()});  // no exec bit
  ::close(fd);
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error(), StartsWith("cannot start " + text.string() + ": "));
  // 13 is EACCES on Linux: reading the file was allowed, running it is not. The refusal has to
  // come back to the caller as an error, not be lost in a started process.
  EXPECT_THAT(started.error(), HasSubstr("os error 13"));
}

}  // namespace
}  // namespace quillark
