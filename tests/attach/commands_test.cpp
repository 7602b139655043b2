// The attachment commands through the dispatcher, with a scripted file dialog: choices in order,
// a cancelled dialog, an entry without a local path; and loading several paths at once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "app/app_state.h"
#include "attach/attach_commands.h"
#include "commands/dispatch.h"
#include "support/scripted_dialogs.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {

// Sends load_attachments and pick_attachments through a real dispatcher and checks the JSON
// replies. The fixture registers the attachment commands once per test and holds the state, task
// runtime and scripted dialog host they run with. Its call method turns the reply callback into a
// plain return value, so a test reads as a series of calls. Dialog answers must be queued before
// the command that opens the dialog.
class AttachCommands : public ::testing::Test {
 protected:
  AttachCommands() { attach_attach_commands(registry_); }

  // Calls `cmd` and waits for its reply.
  Result<Json> call(std::string_view cmd, Json args) {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<Json>> reply;
    Dispatcher dispatcher(state_, host_, registry_, runtime_);
    // The callback may run on another thread, so it stores the reply under the mutex before it
    // wakes the waiter.
    EXPECT_TRUE(dispatcher.dispatch_command(cmd, std::move(args), Responder([&](Result<Json> r) {
                                              std::lock_guard lock(mutex);
                                              reply = std::move(r);
                                              done.notify_all();
                                            })));
    std::unique_lock lock(mutex);
    // The predicate covers a reply that came before the wait began. After 30 s without one, the
    // call returns the error "no reply" instead of hanging.
    done.wait_for(lock, std::chrono::seconds(30), [&] { return reply.has_value(); });
    return reply.value_or(Err("no reply"));
  }

  testing::TempDir temp_;
  AppState state_{Settings{}};
  testing::ScriptedDialogHost host_;
  CommandRegistry registry_;
  TaskRuntime runtime_;
};

TEST_F(AttachCommands, LoadsEveryPathInOrder) {
  const std::string a = temp_.write("a.txt", "first").string();
  const std::string missing = (temp_ / "missing.md").string();
  // The same path is given twice with a missing file between: the results must keep their places,
  // with no merging of equal paths.
  Result<Json> out = call("load_attachments", {{"paths", Json::array({a, missing, a})}});
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0], (*out)[2]);
  // clang-format off
  EXPECT_EQ((*out)[0], (Json{{"name", "a.txt"}, {"path", a}, {"kind", "text"}, {"data", "first"}, {"bytes", 5},
                             {"chars", 5}, {"truncated", false}, {"error", ""}}));
  // clang-format on
  EXPECT_EQ((*out)[1]["error"], "打不开：No such file or directory (os error 2)");
  EXPECT_EQ((*out)[1]["kind"], "");
  EXPECT_EQ(call("load_attachments", {{"paths", Json::array()}}).value(), Json::array());
  // A wrong argument type fails the whole command, whereas a missing file only fills the error of
  // its own entry.
  EXPECT_FALSE(call("load_attachments", {{"paths", "a.txt"}}));
}

TEST_F(AttachCommands, PickerChoiceCancelAndRemoteEntry) {
  const std::string b = temp_.write("B.TXT", "second").string();
  const std::string c = temp_.write("c.csv", "x,y").string();
  // One push is the answer to one dialog. Each entry pairs a URI with its local path; the one
  // without a path is left out, so three choices give two attachments.
  host_.scripted.file_answers.push_back(
      {{"file://" + c, c}, {"sftp://host/remote.txt", std::nullopt}, {"file://" + b, b}});
  host_.scripted.file_answers.push_back({});  // cancelled
  Result<Json> picked = call("pick_attachments", Json::object());
  ASSERT_TRUE(picked) << picked.error();
  ASSERT_EQ(picked->size(), 2u);
  EXPECT_EQ((*picked)[0]["data"], "x,y");
  EXPECT_EQ((*picked)[1]["name"], "B.TXT");
  EXPECT_EQ(call("pick_attachments", Json::object()).value(), Json::array());
  // The cancelled dialog counts as a request too.
  ASSERT_EQ(host_.scripted.open_requests.size(), 2u);
  EXPECT_EQ(host_.scripted.open_requests[0].title, "选择图片或文档");
  EXPECT_TRUE(host_.scripted.open_requests[0].multiple);
}

}  // namespace
}  // namespace quillark
