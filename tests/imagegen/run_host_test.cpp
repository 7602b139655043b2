// The engine's run commands through the test host against quillark-fake-sd as the installed engine:
// ready status, reuse, status and log, stop, and nothing left once the host has run its exit steps;
// two hosts starting at once get a port each; a real llama-server started by the host makes way for
// the image engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <signal.h>

#include "engine/engine_record.h"
#include "imagegen/fake_sd.h"
#include "imagegen/models/image_models.h"
#include "imagegen/models/image_paths.h"
#include "settings/settings.h"
#include "support/gguf_writer.h"
#include "support/llama_peer.h"
#include "support/temp_dir.h"
#include "support/testhost_client.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::request;

// Writes a 2 MiB placeholder for a weight file, creating its folders first. The extension picks
// the format: ".safetensors" gets a minimal header, and whatever else comes in is written as GGUF
// with a single metadata key.
void model_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  if (path.extension() == ".safetensors") {
    // A safetensors file starts with the length of its JSON header as eight little-endian bytes,
    // here 2 for "{}". The stream is a temporary, so it is closed at the end of this statement,
    // before the resize below touches the file.
    std::ofstream(path, std::ios::binary) << testing::le64(2) << "{}";
    fs::resize_file(path, 2u << 20);
  } else {
    testing::GgufWriter().str("general.architecture", "test").write_sparse(path, 2u << 20);
  }
}

// A home with the stand-in engine installed and the files of one built-in model in place.
struct Home {
  testing::TempDir temp;
  testing::FakeSdFolder engine;
  Settings s = default_settings();
  const ImageModelDef& model = *image_model_def("z-image-turbo");
  // Refers into `model`, so it must stay declared after it: members are initialised in the order
  // of their declaration.
  const ImageQuantDef& quant = model.quants.front();
  Home() {
    // Set before the settings are written and before the paths are resolved, so that the host and
    // this test look for the model files in the same folder.
    s.models_dir = (temp / "models").string();
    temp.write("data/Quillark/settings.json", write_settings_text(s));
    temp.write("data/Quillark/engines/sd/engine.json",
               Json{{"tag", "t1"}, {"variant", "cpu"}, {"server_path", engine.server_path()}}.dump());
    // The main file of the first quant and each part of the model are put in place, so that a
    // start does not fail for a missing file.
    model_file(resolve_main_file(s, model.id, quant.file));
    for (const auto& part : model.parts) model_file(resolve_part_file(s, part.file));
  }
};

// One host goes through four failing starts, then a good one whose engine is killed from outside.
// Using the same host throughout also shows that a failed start does not block the next.
TEST(ImageRunHost, FailureTextsASegfaultAndNoServerStatusWithoutAChatServer) {
  Home home;
  testing::TestHostClient host(
      {.root = home.temp.path(),
       .env = {{"QUILLARK_TEST_IMAGE_TIMINGS", "poll_pause=50,ready_limit=1500,request_limit=300"}}});
  int id = 0;
  std::vector<Json> events;
  // Sends a start under a fresh id and returns the line that carries this id. Each pass scans the
  // output again from its first line, so an id used twice would find the older reply.
  auto start = [&]() {
    Json line = request("start_image", {{"id", home.model.id}, {"quant", home.quant.quant}});
    line["id"] = ++id;
    host.send(line.dump());
    for (std::size_t n = 1;; ++n) {
      for (const Json& out : host.wait_lines(n)) {
        if (out.contains("id") && out["id"] == id) return out;
      }
    }
  };
  // Each scenario for the engine is paired with the start of the error text it must cause. The
  // last has no startup steps, so the engine never gets ready and the lowered `ready_limit` ends
  // the wait; the expected text still speaks of 20 minutes.
  const std::pair<Json, std::string> cases[] = {
      {Json{{"startup", {{{"sleep_ms", 200}}, {{"err", "boom\n"}}, {{"exit", 1}}}}}, "画图引擎退出了。最后的日志：\n"},
      {Json{{"capabilities", {{{"body", {{"runtime", {{"error", "bad"}}}}}}}}}, "画图模型加载失败：bad"},
      {Json{{"capabilities", {{{"body", {{"runtime", {{"state", "empty"}}}}}}}}},
       "画图模型没有加载成功，请查看画图日志"},
      {Json{{"startup", Json::array()}}, "画图引擎 20 分钟还没准备好，已停止"},
  };
  for (const auto& [scenario, text] : cases) {
    home.engine.set_scenario(scenario);
    const Json reply = start();
    ASSERT_TRUE(reply.contains("err")) << reply.dump();
    // Only the beginning is compared, because the text for an engine that exited goes on with its
    // last log lines.
    EXPECT_THAT(reply["err"].get<std::string>(), ::testing::StartsWith(text));
  }
  home.engine.set_scenario(Json::object());
  ASSERT_TRUE(start().contains("ok"));
  long pid = 0;
  // The failed starts may have left calls of their own, so the loop runs to the end and keeps the
  // last match, the engine now running. Calls without arguments after the program name are passed
  // over.
  for (const auto& call : home.engine.calls()) {
    if (call.contains("argv") && call["argv"].size() > 1) pid = call["pid"].get<long>();
  }
  ASSERT_GT(pid, 0);
  // The signal goes straight to the engine, so the host gets no stop command and has to notice the
  // death by itself.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSEGV), 0);
  Json status = request("image_status");
  Json answer;
  // The host may notice the death a little later, so the status is asked up to 200 times with 25
  // ms between, at least 5 seconds of pauses in all. If it never changes, the comparison after the
  // loop fails with the last answer.
  for (int i = 0; i < 200; ++i) {
    // A new id for each question: with the old one the scan would stop at the first answer, which
    // may still say that the engine runs.
    status["id"] = ++id;
    host.send(status.dump());
    for (std::size_t n = 1;; ++n) {
      bool found = false;
      for (const Json& out : host.wait_lines(n)) {
        if (out.contains("id") && out["id"] == id) {
          answer = out;
          found = true;
        }
      }
      if (found) break;
    }
    if (answer["ok"]["running"] == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The whole object is compared: after a crash the model, quant and port must be cleared too, not
  // just the two flags.
  EXPECT_EQ(answer["ok"], (Json{{"running", false}, {"ready", false}, {"model", ""}, {"quant", ""}, {"port", 0}}));
  // No chat server ran in this test, so the image engine's failures must not be announced as a
  // change of one. Lines without an "event" key yield "" and pass.
  for (const Json& out : host.wait_lines(1)) EXPECT_NE(out.value("event", ""), "server-status");
  ASSERT_TRUE(host.finish());
}

TEST(ImageRunHost, StartReuseStatusLogsStopAndExit) {
  testing::TempDir temp;
  testing::FakeSdFolder engine;
  Settings s = default_settings();
  s.models_dir = (temp / "models").string();
  temp.write("data/Quillark/settings.json", write_settings_text(s));
  temp.write("data/Quillark/engines/sd/engine.json",
             Json{{"tag", "t1"}, {"variant", "cpu"}, {"server_path", engine.server_path()}}.dump());
  const ImageModelDef& model = *image_model_def("z-image-turbo");
  const ImageQuantDef& quant = model.quants.front();
  model_file(resolve_main_file(s, model.id, quant.file));
  for (const auto& part : model.parts) model_file(resolve_part_file(s, part.file));

  testing::TestHostClient host({.root = temp.path(), .env = {{"QUILLARK_TEST_IMAGE_TIMINGS", "poll_pause=50"}}});
  // The caller sets the id and must not repeat one, since the search for the reply begins at the
  // first output line each time.
  auto ask = [&](const Json& line) {
    host.send(line.dump());
    for (std::size_t n = 1;; ++n) {
      for (const Json& out : host.wait_lines(n)) {
        if (out.contains("id") && out["id"] == line["id"]) return out;
      }
    }
  };
  Json start = request("start_image", {{"id", model.id}, {"quant", quant.quant}});
  start["id"] = 1;
  const Json ready = ask(start);
  ASSERT_TRUE(ready.contains("ok")) << ready.dump();
  EXPECT_EQ(ready["ok"]["running"], true);
  EXPECT_EQ(ready["ok"]["ready"], true);
  EXPECT_EQ(ready["ok"]["model"], model.id);
  EXPECT_EQ(ready["ok"]["quant"], quant.quant);
  start["id"] = 2;
  // The port is part of the compared object, so an engine started anew on another port would show
  // up here.
  EXPECT_EQ(ask(start)["ok"], ready["ok"]);  // reused
  Json status = request("image_status");
  status["id"] = 3;
  EXPECT_EQ(ask(status)["ok"], ready["ok"]);
  Json logs = request("image_logs");
  logs["id"] = 4;
  const Json lines = ask(logs)["ok"];
  ASSERT_TRUE(lines.is_array() && !lines.empty());
  // The log opens with a line of the host's own, made from the tag and variant in the engine.json
  // written above.
  EXPECT_EQ(lines[0], "[Quillark] 画图引擎 t1 · cpu");

  const auto calls = engine.calls();
  long pid = 0;
  for (const auto& call : calls) {
    if (call.contains("argv") && call["argv"].size() > 1) pid = call["pid"].get<long>();
  }
  ASSERT_GT(pid, 0);
  Json stop = request("stop_image");
  stop["id"] = 5;
  EXPECT_TRUE(ask(stop)["ok"].is_null());
  status["id"] = 6;
  EXPECT_EQ(ask(status)["ok"]["running"], false);
  // Looks at the process itself, since a status of "not running" alone would not prove that the
  // engine has ended.
  EXPECT_TRUE(testing::process_gone(static_cast<pid_t>(pid)));

  // A second engine, left running: the host's exit steps end it.
  start["id"] = 7;
  ASSERT_TRUE(ask(start).contains("ok"));
  long second = 0;
  for (const auto& call : engine.calls()) {
    if (call.contains("argv") && call["argv"].size() > 1) second = call["pid"].get<long>();
  }
  // A different pid proves that a new engine was launched after the stop. Without this, the last
  // check could pass on the first engine, which is gone already.
  ASSERT_NE(second, pid);
  // No stop is sent this time, so the engine's end must come from the host's exit steps, which
  // have run once this returns.
  auto finished = host.finish();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(testing::process_gone(static_cast<pid_t>(second)));
}

// Two copies of the program start the image engine at once, and the engine binds its port only after a
// while (as sd-server does once its model is loaded). Each start claims its port before it hands it to
// its engine, so the other's first pick is another port: the two engines never listen on one port. (A
// program of someone else's on the machine can still take a port meanwhile and make an engine move; the
// first starts differ all the same.)
TEST(ImageRunHost, TwoHostsStartingAtOnceGetAPortEachAtTheFirstStart) {
  // For 1500 ms neither engine listens on its port. A host that merely tried whether a port is
  // free could pick the other's during that time.
  const Json late_bind = {{"startup", {{{"sleep_ms", 1500}}, {{"listen", true}}}}};
  // Each host has its own settings, models and engine folder, so the two share no files of this
  // test, just the machine's ports.
  Home first;
  Home second;
  first.engine.set_scenario(late_bind);
  second.engine.set_scenario(late_bind);
  const std::vector<std::pair<std::string, std::string>> env = {{"QUILLARK_TEST_IMAGE_TIMINGS", "poll_pause=50"}};
  testing::TestHostClient a({.root = first.temp.path(), .env = env});
  testing::TestHostClient b({.root = second.temp.path(), .env = env});
  Json start = request("start_image", {{"id", first.model.id}, {"quant", first.quant.quant}});
  start["id"] = 1;
  // Both requests go out before either reply is awaited; waiting in between would make the starts
  // follow one another.
  a.send(start.dump());
  b.send(start.dump());
  auto reply = [](testing::TestHostClient& host) {
    for (std::size_t n = 1;; ++n) {
      for (const Json& out : host.wait_lines(n)) {
        if (out.contains("id") && out["id"] == 1) return out;
      }
    }
  };
  const Json ready_a = reply(a);
  const Json ready_b = reply(b);
  ASSERT_TRUE(ready_a.contains("ok")) << ready_a.dump();
  ASSERT_TRUE(ready_b.contains("ok")) << ready_b.dump();
  EXPECT_EQ(ready_a["ok"]["ready"], true);
  EXPECT_EQ(ready_b["ok"]["ready"], true);
  EXPECT_NE(ready_a["ok"]["port"], ready_b["ok"]["port"]);
  // The port each host gave its first engine ("--listen-port" of its first start).
  auto first_port = [](const Home& home) {
    for (const auto& call : home.engine.calls()) {
      const Json& argv = call.value("argv", Json::array());
      // Written as `i + 1 < size` so that the value after the flag is always in range and an empty
      // list is skipped; `size - 1` would wrap around for an empty list.
      for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] == "--listen-port") return argv[i + 1].get<std::string>();
      }
    }
    return std::string();
  };
  EXPECT_FALSE(first_port(first).empty());
  EXPECT_NE(first_port(first), first_port(second));
  ASSERT_TRUE(a.finish());
  ASSERT_TRUE(b.finish());
}

// The children of `parent` that still run (not zombies) with `needle` in their command line.
std::vector<pid_t> running_children_with(pid_t parent, const std::string& needle) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Processes are the entries of /proc whose names are all digits.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain spaces or a ')', so the fields
    // are counted from the last one. In "812 (a) b) S 40 1" the state S is two characters after it
    // and the parent 40 begins four after it.
    const auto close = text.rfind(')');
    // A process that ended since the folder was listed gives no text and is skipped here as well.
    if (close == std::string::npos || close + 4 >= text.size() || text[close + 2] == 'Z') continue;
    if (std::atol(text.c_str() + close + 4) != parent) continue;  // the field after the state: the parent
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    // The arguments are separated by NUL bytes, so `needle` has to lie within a single argument to
    // be found.
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(needle) != std::string::npos) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

TEST(ImageRunHost, AChatServerStartedByTheHostMakesWayWithOneStatusEvent) {
  if (auto missing = testing::llama_peer_missing()) {
    // Under CI a missing llama-server is a failure, so that the test cannot drop out there
    // unnoticed; elsewhere it is skipped.
    if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") FAIL() << *missing;
    GTEST_SKIP() << *missing;
  }
  Home home;
  const fs::path chat_model = home.temp / "models" / "tester__tiny-chat" / "tiny-chat-F32.gguf";
  fs::create_directories(chat_model.parent_path());
  testing::write_tiny_llama(chat_model, testing::llama_vocab_path(), {.layers = 2, .width = 64, .context = 512});
  home.s.port = static_cast<std::uint16_t>(testing::free_loopback_port());
  home.s.custom_args[chat_model.string()] = "-t 2";
  // Replaces the settings file that `Home` wrote, because the port and the custom arguments were
  // set after that. It has to happen before the host starts.
  home.temp.write("data/Quillark/settings.json", write_settings_text(home.s));
  ASSERT_TRUE(write_engine_info(EngineInfo{"b0000", "cpu", testing::llama_server_path().string()},
                                {home.temp / "data/Quillark/engines", std::nullopt}));

  testing::TestHostClient host({.root = home.temp.path(),
                                .env = {{"QUILLARK_TEST_IMAGE_TIMINGS", "poll_pause=50"}},
                                .limit = std::chrono::seconds(90)});
  int id = 0;
  std::size_t seen = 0;  // output lines read so far
  std::vector<Json> events;
  // Reads each output line once: `seen` moves past it, events are kept in order in `events`, and
  // the reply ends the call. Lines after the reply wait for the next call. If no further line
  // comes, a null value is returned, which contains no "ok".
  auto ask = [&](std::string_view cmd, Json args) {
    Json line = request(cmd, std::move(args));
    line["id"] = ++id;
    host.send(line.dump());
    for (;;) {
      const std::vector<Json> lines = host.wait_lines(seen + 1);
      if (lines.size() <= seen) return Json();
      for (; seen < lines.size();) {
        const Json& out = lines[seen++];
        if (out.contains("event"))
          events.push_back(out);
        else if (out.contains("id") && out["id"] == id)
          return out;
      }
    }
  };
  auto statuses = [&](std::size_t from) {
    std::vector<Json> out;
    for (std::size_t i = from; i < events.size(); ++i) {
      if (events[i]["event"] == "server-status") out.push_back(events[i]["payload"]);
    }
    return out;
  };

  const Json chat = ask("start_model", {{"path", chat_model.string()}});
  ASSERT_TRUE(chat.contains("ok")) << chat.dump();
  // Taken while the chat server is up, and told apart from the host's other children by the model
  // path in its command line.
  const std::vector<pid_t> chat_pids = running_children_with(host.pid(), chat_model.string());
  ASSERT_EQ(chat_pids.size(), 1u);

  // Starting the chat model may have sent status events of its own; those before this mark are not
  // counted.
  const std::size_t before = events.size();
  const Json image = ask("start_image", {{"id", home.model.id}, {"quant", home.quant.quant}});
  ASSERT_TRUE(image.contains("ok")) << image.dump();
  EXPECT_EQ(image["ok"]["ready"], true);
  EXPECT_TRUE(testing::process_gone(chat_pids[0]));
  // This question also collects the events printed before its reply, so an extra status event sent
  // late by the image start is still counted below.
  EXPECT_EQ(ask("server_status", Json::object())["ok"]["running"], false);
  const std::vector<Json> sent = statuses(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["running"], false);
  ASSERT_TRUE(host.finish());
}

}  // namespace
}  // namespace quillark
