// `pick_image_files` through the dispatcher with a scripted dialog: the dialog asked, choices in order
// with entries that have no local path left out, a cancelled dialog.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "app/app_state.h"
#include "commands/dispatch.h"
#include "imagegen/works_commands.h"
#include "support/scripted_dialogs.h"

namespace quillark {
namespace {

class WorksCommands : public ::testing::Test {
 protected:
  WorksCommands() { attach_works_commands(registry_); }

  Result<Json> call(std::string_view cmd, Json args = Json::object()) {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<Json>> reply;
    Dispatcher dispatcher(state_, host_, registry_, runtime_);
    EXPECT_TRUE(dispatcher.dispatch_command(cmd, std::move(args), Responder([&](Result<Json> r) {
                                              std::lock_guard lock(mutex);
                                              reply = std::move(r);
                                              done.notify_all();
                                            })));
    std::unique_lock lock(mutex);
    done.wait_for(lock, std::chrono::seconds(30), [&] { return reply.has_value(); });
    return reply.value_or(Err("no reply"));
  }

  AppState state_{Settings{}};
  testing::ScriptedDialogHost host_;
  CommandRegistry registry_;
  TaskRuntime runtime_;
};

TEST_F(WorksCommands, PickImageFilesAnswersThePathsInOrder) {
  host_.scripted.file_answers.push_back({{"file:///p/a.png", "/p/a.png"},
                                         {"sftp://host/b.png", std::nullopt},
                                         {"file:///p/C.JPG", "/p/C.JPG"},
                                         {"file:///p/d.webp", "/p/d.webp"}});
  host_.scripted.file_answers.push_back({});  // closed without a choice
  EXPECT_EQ(call("pick_image_files").value(), Json::array({"/p/a.png", "/p/C.JPG", "/p/d.webp"}));
  EXPECT_EQ(call("pick_image_files").value(), Json::array());

  ASSERT_EQ(host_.scripted.open_requests.size(), 2u);
  const OpenFilesRequest& asked = host_.scripted.open_requests[0];
  EXPECT_EQ(asked.title, "选择图片（可多选）");
  EXPECT_TRUE(asked.multiple);
  ASSERT_EQ(asked.filters.size(), 1u);
  EXPECT_EQ(asked.filters[0].name, "图片");
  // The chooser matches patterns case-sensitively: every name below must match one of them.
  auto offered = [&](const char* name) {
    for (const std::string& pattern : asked.filters[0].patterns) {
      if (::fnmatch(pattern.c_str(), name, 0) == 0) return true;
    }
    return false;
  };
  for (const char* name : {"x.png", "X.PNG", "a.jpg", "a.JPEG", "a.Webp", "a.bmp"}) EXPECT_TRUE(offered(name)) << name;
  for (const char* name : {"a.gif", "a.png.txt", "png"}) EXPECT_FALSE(offered(name)) << name;
}

TEST_F(WorksCommands, PickImageFilesFailsWithTheDialogsText) {
  // No scripted answer: the dialog service fails, and so does the command.
  EXPECT_EQ(call("pick_image_files").error(), "no scripted answer");
}

}  // namespace
}  // namespace quillark
