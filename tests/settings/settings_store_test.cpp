// The settings record's one writer: readers never wait for the disk, writers never lose each other's
// changes, a failed write changes nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "app/app_state.h"
#include "settings/settings_commands.h"
#include "settings/settings_file.h"
#include "settings/settings_store.h"
#include "support/temp_dir.h"
#include "util/file_read.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A pipe whose read end a held-up write waits on.
class Gate {
 public:
  Gate() {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
  }
  ~Gate() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void wait() {
    char byte;
    (void)::read(fds_[0], &byte, 1);
  }
  void open() { (void)::write(fds_[1], "x", 1); }

 private:
  int fds_[2];
};

class SettingsStoreTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "Quillark" / "settings.json"; }
  std::string stored() const { return read_whole_file(file()).value_or(""); }

  TempDir dir_;
  DataDirs dirs_{std::nullopt, dir_.path()};
};

TEST_F(SettingsStoreTest, GetSettingsAnswersWhileAWriteIsHeldUp) {
  Gate gate;
  std::promise<void> writing;
  AppState state(default_settings(), [&](const Settings& settings, const DataDirs& dirs) {
    writing.set_value();
    gate.wait();  // the disk that does not answer
    return save_settings_file(settings, dirs);
  });

  std::thread writer([&] {
    Result<Json> reply = set_hf_mirror(state, "off", dirs_);
    EXPECT_TRUE(reply) << reply.error();
  });
  writing.get_future().wait();

  // The write is under way and cannot end: the reader is answered, with the record as it was.
  Result<Json> now = get_settings(state);
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)["hf_mirror"], "");
  EXPECT_FALSE(fs::exists(file()));

  gate.open();
  writer.join();
  EXPECT_EQ((*get_settings(state))["hf_mirror"], "off");
  EXPECT_EQ(stored(), write_settings_text(settings_snapshot(state)));
}

TEST_F(SettingsStoreTest, ConcurrentWritersKeepEachOthersChanges) {
  Gate gate;
  std::promise<void> first_writing;
  bool first = true;
  SettingsStore store(default_settings(), [&](const Settings& settings, const DataDirs& dirs) {
    if (first) {
      first = false;
      first_writing.set_value();
      gate.wait();
    }
    return save_settings_file(settings, dirs);
  });

  std::thread one([&] {
    EXPECT_TRUE(update_settings(store, dirs_, [](Settings& s) {
      s.port = 9000;
      return true;
    }));
  });
  first_writing.get_future().wait();
  // The second writer starts while the first is held up; it must see the first's change.
  std::thread two([&] {
    EXPECT_TRUE(update_settings(store, dirs_, [](Settings& s) {
      s.imported.push_back("/m/a.gguf");
      return true;
    }));
  });
  EXPECT_EQ(settings_snapshot(store).port, 8686);
  gate.open();
  one.join();
  two.join();

  const Settings now = settings_snapshot(store);
  EXPECT_EQ(now.port, 9000);
  EXPECT_EQ(now.imported, std::vector<std::string>{"/m/a.gguf"});
  EXPECT_EQ(stored(), write_settings_text(now));
}

TEST_F(SettingsStoreTest, AFailedWriteChangesNeitherMemoryNorFile) {
  // Something to keep: the file as the last good write left it.
  SettingsStore store(default_settings());
  ASSERT_TRUE(update_settings(store, dirs_, [](Settings& s) {
    s.port = 1234;
    return true;
  }));
  const std::string before_file = stored();
  const Settings before = settings_snapshot(store);

  // A disk that fills up: no file may grow past a few bytes.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Result<bool> written = update_settings(store, dirs_, [](Settings& s) {
    s.port = 1;
    s.hf_token = "secret";
    return true;
  });
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("(os error"), std::string::npos) << written.error();
  EXPECT_EQ(settings_snapshot(store), before);
  EXPECT_EQ(stored(), before_file);
}

TEST_F(SettingsStoreTest, NothingToStoreWritesNothing) {
  int writes = 0;
  SettingsStore store(default_settings(), [&](const Settings&, const DataDirs&) -> Result<void> {
    ++writes;
    return {};
  });
  Result<bool> written = update_settings(store, dirs_, [](Settings& s) {
    s.port = 1;  // changed on the copy, but the change says there is nothing to store
    return false;
  });
  ASSERT_TRUE(written);
  EXPECT_FALSE(*written);
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(settings_snapshot(store).port, 8686);
}

}  // namespace
}  // namespace quillark
