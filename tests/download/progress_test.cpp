/*
 * Follows download progress from record to JSON to host event, and cancellation from registry to
 * command. Records are compared as dumped text, which pins key order and number format as well as
 * values. The later tests put a recording host in place of the real one and go through the same
 * sink and dispatcher calls. Cancel flags are shared handles: the test keeps one and watches it
 * while the registry or the command sets it by id.
 */
#include "download/progress.h"

#include <gtest/gtest.h>

#include "app/app_state.h"

namespace quillark {
namespace {

// The speed goes in as the integer 0 and must still come out as 0.0. The file index comes from the
// call, while the count 2, the id and the route come from the context.
TEST(DownloadProgressJson, HasNineKeysInOrderAndAFloatSpeed) {
  const DownloadContext ctx{"owner/name:Q4_K_M", "官方源 · 8 线程", 2};
  const auto p = make_download_progress(ctx, "downloading", 1000, 5000, 0, 1, "");
  EXPECT_EQ(download_progress_json(p).dump(),
            R"({"id":"owner/name:Q4_K_M","status":"downloading","done":1000,"total":5000,"speed":0.0,)"
            R"("file_index":1,"file_count":2,"message":"","route":"官方源 · 8 线程"})");
  const auto q = make_download_progress(ctx, "downloading", 1, 2, 1536.5, 0, "");
  EXPECT_EQ(download_progress_json(q)["speed"].dump(), "1536.5");
}

TEST(DownloadProgressJson, StatusRecordsCarryOnlyTheMessage) {
  const auto p = download_status_record("engine", "error", "连接失败");
  EXPECT_EQ(download_progress_json(p).dump(),
            R"({"id":"engine","status":"error","done":0,"total":0,"speed":0.0,"file_index":0,)"
            R"("file_count":0,"message":"连接失败","route":""})");
}

// Registering an id again replaces its entry. The first holder keeps a usable flag, but a cancel
// by id no longer reaches it.
TEST(CancelRegistry, CancelsOnlyTheLatestRegistration) {
  DownloadFlags flags;
  // The lookup must not insert an entry for an id it does not find.
  cancel_download(flags, "never");  // unknown id: nothing happens
  EXPECT_TRUE(flags.get().empty());

  const CancelFlag first = register_download(flags, "a:Q4");
  const CancelFlag second = register_download(flags, "a:Q4");
  const CancelFlag other = register_download(flags, "b:Q4");
  cancel_download(flags, "a:Q4");
  EXPECT_FALSE(first->cancelled());
  EXPECT_TRUE(second->cancelled());
  EXPECT_FALSE(other->cancelled());

  const CancelFlag third = register_download(flags, "a:Q4");  // a fresh flag after a cancel
  EXPECT_FALSE(third->cancelled());
}

}  // namespace
}  // namespace quillark

namespace quillark {
namespace {

// Dumps each payload on arrival and keeps the events in order, so tests can compare both the
// sequence and the exact text.
class RecordingHost : public CommandHost {
 public:
  void emit(std::string_view name, Json payload) override { events.emplace_back(std::string(name), payload.dump()); }
  std::vector<std::pair<std::string, std::string>> events;
};

TEST(DownloadEvents, GoOutAsDownloadProgress) {
  RecordingHost host;
  emit_download_status(host, "img:flux:Q8_0", "reset", "");
  progress_sink(host)(make_download_progress({"engine", "GitHub", 1}, "downloading", 5, 10, 2.5, 0, ""));
  ASSERT_EQ(host.events.size(), 2u);
  EXPECT_EQ(host.events[0].first, "download-progress");
  EXPECT_EQ(host.events[0].second,
            R"({"id":"img:flux:Q8_0","status":"reset","done":0,"total":0,"speed":0.0,"file_index":0,)"
            R"("file_count":0,"message":"","route":""})");
  EXPECT_EQ(host.events[1].second,
            R"({"id":"engine","status":"downloading","done":5,"total":10,"speed":2.5,"file_index":0,)"
            R"("file_count":1,"message":"","route":"GitHub"})");
}

// The rows share one flag, and a cancelled flag stays set here, so the row that cancels has to
// come last.
TEST(CancelDownloadCommand, AnswersNullAndSetsTheFlag) {
  AppState state{Settings{}};
  RecordingHost host;
  CommandRegistry registry;
  attach_download_commands(registry);
  TaskRuntime runtime;
  const Dispatcher dispatcher(state, host, registry, runtime);
  const CancelFlag flag = register_download(state.download_flags, "owner/name:Q4_K_M");

  const struct {
    Json args;
    Result<Json> want;
    bool cancelled;
  } cases[] = {
      {{{"id", "unknown"}}, Json(nullptr), false},
      {{{"id", 5}},
       Err("invalid args `id` for command `cancel_download`: invalid type: integer `5`, expected a string"),
       false},
      {Json::object(),
       Err("invalid args `id` for command `cancel_download`: command cancel_download missing required key id"), false},
      {{{"id", "owner/name:Q4_K_M"}}, Json(nullptr), true},
  };
  for (const auto& c : cases) {
    std::optional<Result<Json>> reply;
    // The responder writes through a reference to this iteration's reply, so the answer must
    // arrive before the iteration ends.
    ASSERT_TRUE(dispatcher.dispatch_command("cancel_download", c.args, Responder([&](Result<Json> r) { reply = r; })));
    ASSERT_TRUE(reply.has_value());  // synchronous: answered inside the call
    EXPECT_EQ(*reply, c.want) << c.args.dump();
    // Checked after refused calls too: a missing or mistyped id must leave the running download
    // alone.
    EXPECT_EQ(flag->cancelled(), c.cancelled);
  }
}

}  // namespace
}  // namespace quillark
