// The model server against the real llama.cpp server, driven through the test host as the page drives
// it: start, status events and notes, load progress, a streamed chat from the page's origin, live
// figures, the log, stop; LAN access with its key; start failures explained from the engine's own lines;
// a crash after readiness; two overlapping starts; the exit steps.
//
// The engine comes from QUILLARK_LLAMA_SERVER and the tokenizer from QUILLARK_VOCAB_GGUF (scripts/test);
// missing, the tests fail under CI=true and are skipped otherwise. Every start passes "-t 2" as the
// model's extra arguments: a tiny model's token time is steady with two threads.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine/engine_record.h"
#include "server/test_ports.h"
#include "settings/settings.h"
#include "settings/settings_file.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"
#include "support/testhost_client.h"
#include "util/json.h"

// POSIX leaves this declaration to the program. It stands at global scope so that it names the C
// library's own variable.
extern char** environ;

namespace quillark {
namespace {

namespace fs = std::filesystem;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// An empty variable counts as unset, so exporting a blank value still gives the fallback.
std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// The two paths below fall back to places under this directory, so one variable can move both the
// engine and the vocabulary.
fs::path engine_cache() {
  return env_or("QUILLARK_TEST_ENGINE_DIR", env_or("HOME", "/root") + "/.cache/quillark-test");
}
fs::path server_program() {
  return env_or("QUILLARK_LLAMA_SERVER", (engine_cache() / "build/bin/llama-server").string());
}
fs::path vocab_file() {
  return env_or("QUILLARK_VOCAB_GGUF", (engine_cache() / "llama.cpp/models/ggml-vocab-llama-spm.gguf").string());
}

// Variables such as LLAMA_ARG_THREADS would change what the engine does: no test inherits them.
void drop_engine_variables() {
  // Names are collected first and removed in a second pass, because unsetenv may shift the entries
  // of environ while the loop is walking it.
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // unsetenv takes the bare name: "LLAMA_ARG_THREADS=4" is cut to "LLAMA_ARG_THREADS".
    if (entry.starts_with("LLAMA_ARG_")) names.push_back(entry.substr(0, entry.find('=')));
  }
  for (const std::string& name : names) ::unsetenv(name.c_str());
}

// Keeps the object's own order. The tests compare the result with ElementsAre, so moving a field
// in a reply fails them just as dropping one does.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Whether any process runs with `needle` in its command line.
bool process_with_argument(const std::string& needle) {
  // Entries of /proc that aren't processes have no cmdline file; the stream then fails to open and
  // the text stays empty, which matches no needle. Arguments are separated by zero bytes, so a
  // needle has to lie within one argument.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(needle) != std::string::npos) {
      std::ifstream stat(entry.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // The command name stands in parentheses and may itself contain spaces or a ')', so the last
      // ')' is the reliable mark. In "123 (llama-server) Z 1" the state letter is two characters
      // after it.
      const auto close = text.rfind(')');
      // Z marks a process that has exited but hasn't been reaped by its parent. It no longer runs,
      // so it doesn't count.
      if (close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z') continue;
      return true;
    }
  }
  return false;
}

// One test host with an installed engine, a tiny model and settings for it.
class Host {
 public:
  // Lays out a data directory under root with an engine record and a settings file, then creates
  // the client last, so both files are on disk before the host is driven. Two hosts with different
  // roots share neither settings nor engine record.
  Host(const fs::path& root, const fs::path& model, const std::string& extra_args, bool lan_access) {
    const fs::path data = root / "data";
    EngineRecordOptions engine{data / "Quillark" / "engines", std::nullopt};
    fs::create_directories(engine.engines_dir);
    // The record points straight at the program from server_program(), so no engine is copied into
    // the data directory.
    EXPECT_TRUE(write_engine_info(EngineInfo{"b0000", "cpu", server_program().string()}, engine));
    Settings settings = default_settings();
    settings.models_dir = (root / "models").string();
    // The tests take the port from the start reply instead of this setting, since a launch may
    // move to another port when this one is taken.
    settings.port = port_for_this_test(21000);
    settings.lan_access = lan_access;
    // Keyed by the model's path as text, so start_model has to be given the same string for these
    // arguments to apply.
    settings.custom_args[model.string()] = extra_args;
    EXPECT_TRUE(save_settings_file(settings, DataDirs{std::nullopt, data}));
    client_.emplace(testing::TestHostOptions{.root = root, .limit = std::chrono::seconds(90)});
  }

  // Sends one request and waits for its reply.
  Json call(const std::string& cmd, Json args = Json::object()) { return wait_reply(send(cmd, std::move(args))); }

  // Returns without waiting, which lets a test have two requests open at once. The id is what
  // wait_reply later matches.
  int send(const std::string& cmd, Json args = Json::object()) {
    const int id = next_id_++;
    client_->send(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    return id;
  }

  // Reads on from the first unread line, files events and replies to other ids, and returns at the
  // reply wanted. Lines after it stay unread for the next call. A reply already filed in
  // other_replies_ isn't searched for here, so overlapping requests must be awaited in the order
  // their replies come.
  Json wait_reply(int id) {
    for (std::size_t want = seen_ + 1;; ++want) {
      std::vector<Json> lines = client_->wait_lines(want);
      // Fewer lines than asked for means that no further line came; the caller gets a null Json,
      // which fails its check for "ok" or "err".
      if (lines.size() < want) return Json();
      for (; seen_ < lines.size(); ++seen_) {
        const Json& line = lines[seen_];
        if (line.contains("event")) {
          events_.push_back(line);
        } else if (line.contains("id") && line["id"] == id) {
          // The return skips the loop's own increment, so the matched line is counted as read
          // here.
          ++seen_;
          return line;
        } else {
          other_replies_.push_back(line);
        }
      }
      // Together with the loop's ++want this asks for one line more than has been read: after five
      // lines want becomes 5, then 6.
      want = seen_;
    }
  }

  // Events so far; `wait_event` looks at those from a count on.
  std::size_t event_count() const { return events_.size(); }

  // Waits until an event named `name` has come among the events from number `from` on.
  Json wait_event(const std::string& name, std::size_t from) {
    // Starts with events already stored, since an earlier wait_reply may have filed the one
    // wanted. The index isn't reset when new lines arrive, so no event is looked at twice.
    for (std::size_t i = from;;) {
      for (; i < events_.size(); ++i) {
        if (events_[i]["event"] == name) return events_[i]["payload"];
      }
      std::vector<Json> lines = client_->wait_lines(seen_ + 1);
      // No further line came: a null Json, as in wait_reply.
      if (lines.size() <= seen_) return Json();
      for (; seen_ < lines.size(); ++seen_) {
        if (lines[seen_].contains("event"))
          events_.push_back(lines[seen_]);
        else
          other_replies_.push_back(lines[seen_]);
      }
    }
  }

  std::vector<Json> events(const std::string& name) const {
    std::vector<Json> out;
    for (const Json& e : events_) {
      if (e["event"] == name) out.push_back(e["payload"]);
    }
    return out;
  }
  const std::vector<Json>& all_events() const { return events_; }
  const std::vector<Json>& other_replies() const { return other_replies_; }

  void finish() { EXPECT_TRUE(client_->finish()); }

 private:
  // Optional so that the constructor can write the files first and build the client afterwards.
  std::optional<testing::TestHostClient> client_;
  // How many of the host's output lines have been dealt with. wait_reply and wait_event both
  // advance it, so a line is handled by one of them and not by both.
  std::size_t seen_ = 0;
  int next_id_ = 1;
  std::vector<Json> events_;
  std::vector<Json> other_replies_;
};

class RealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both files are needed: the program to run, and the vocabulary to give the written model its
    // tokenizer.
    if (!fs::exists(server_program()) || !fs::exists(vocab_file())) {
      const std::string why =
          "no llama-server at " + server_program().string() + " or no vocabulary (run scripts/test-engine)";
      // Only the exact value "true" turns a missing engine into a failure; CI=1 still skips. FAIL
      // and GTEST_SKIP both return from SetUp, and GoogleTest then leaves the test body out.
      if (env_or("CI", "") == "true") FAIL() << why;
      GTEST_SKIP() << why;
    }
    // Must come before a Host exists, because child processes copy the environment when they
    // start.
    drop_engine_variables();
    // The folder name matters: StartChatStatusAndStop expects "tester__tiny-chat" to come back as
    // the repository "tester/tiny-chat".
    model_ = dir_ / "models" / "tester__tiny-chat" / "tiny-chat-F32.gguf";
    fs::create_directories(model_.parent_path());
    testing::write_tiny_llama(model_, vocab_file(), {.layers = 2, .width = 64, .context = 512});
  }

  testing::TempDir dir_;
  fs::path model_;
};

TEST_F(RealEngine, StartChatStatusAndStop) {
  Host host(dir_.path(), model_, "-t 2", false);
  // When the call returns, the events printed before the reply are already stored, so the checks
  // on notes and statuses below need no waiting.
  const Json started = host.call("start_model", {{"path", model_.string()}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const Json& reply = started["ok"];
  EXPECT_THAT(keys_of(reply),
              ElementsAre("port", "command", "vision", "vision_off", "model_repo", "gpu_layers", "total_layers", "ctx",
                          "vram_full", "auto_fit", "safe_level", "spec", "api_key"));
  const int port = reply["port"].get<int>();
  // The command starts with the bare program name, not with the full path of server_program().
  EXPECT_THAT(reply["command"].get<std::string>(), StartsWith("llama-server -m " + model_.string()));
  // The user's arguments come before the host and port that the launcher adds.
  EXPECT_THAT(reply["command"].get<std::string>(), HasSubstr(" -t 2 --host 127.0.0.1 --port " + std::to_string(port)));
  EXPECT_EQ(reply["vision"], false);
  EXPECT_EQ(reply["vision_off"], "none");
  EXPECT_EQ(reply["model_repo"], "tester/tiny-chat");
  EXPECT_TRUE(reply["gpu_layers"].is_null());
  EXPECT_TRUE(reply["total_layers"].is_null());
  EXPECT_TRUE(reply["ctx"].is_number_unsigned()) << reply.dump();
  EXPECT_EQ(reply["auto_fit"], false);  // no GPU here
  EXPECT_EQ(reply["safe_level"], 0);
  EXPECT_EQ(reply["api_key"], "");

  // Notes, then the status on start (not ready) and on readiness, in this order.
  std::vector<std::string> order;
  // Log lines are left out because their number depends on the engine; notes and statuses are what
  // has a fixed order.
  for (const Json& e : host.all_events()) {
    if (e["event"] != "server-log") order.push_back(e["event"].get<std::string>());
  }
  // At least one note and the two statuses.
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order.front(), "server-note");
  const std::vector<Json> statuses = host.events("server-status");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_THAT(keys_of(statuses[0]),
              ElementsAre("running", "ready", "port", "model_path", "model_name", "command", "api_key"));
  EXPECT_EQ(statuses[0]["running"], true);
  EXPECT_EQ(statuses[0]["ready"], false);
  EXPECT_EQ(statuses[1]["ready"], true);
  EXPECT_EQ(host.events("server-note").front(), "[启动器] 使用自定义启动参数：-t 2");
  EXPECT_THAT(host.events("server-log").front().get<std::string>(), StartsWith("[Quillark] 引擎 "));

  const Json progress = host.call("load_progress")["ok"];
  EXPECT_EQ(progress["running"], true);
  EXPECT_EQ(progress["ready"], true);
  EXPECT_EQ(progress["stage"], "已就绪");
  EXPECT_EQ(progress["fraction"], 1.0);
  EXPECT_GT(progress["total_bytes"].get<std::uint64_t>(), 0u);

  // The chat page's own request: a CORS preflight from its origin, then a streamed completion.
  httplib::Client chat("127.0.0.1", port);
  chat.set_read_timeout(std::chrono::seconds(60));
  // Sent with both the preflight and the real request. A browser needs Access-Control-Allow-Origin
  // in both answers, or it keeps the response from the page.
  const httplib::Headers origin = {{"Origin", "quillark://localhost"}};
  httplib::Headers preflight = origin;
  preflight.emplace("Access-Control-Request-Method", "POST");
  preflight.emplace("Access-Control-Request-Headers", "content-type");
  auto options = chat.Options("/v1/chat/completions", preflight);
  ASSERT_TRUE(options);
  EXPECT_LT(options->status, 300);
  EXPECT_FALSE(options->get_header_value("Access-Control-Allow-Origin").empty());
  // Eight tokens keep the run short. The test looks for the end marker of the stream and not for
  // particular words.
  const Json body = {{"messages", Json::array({Json{{"role", "user"}, {"content", "Hello"}}})},
                     {"stream", true},
                     {"max_tokens", 8},
                     {"temperature", 0}};
  auto completion = chat.Post("/v1/chat/completions", origin, body.dump(), "application/json");
  ASSERT_TRUE(completion);
  EXPECT_EQ(completion->status, 200);
  EXPECT_FALSE(completion->get_header_value("Access-Control-Allow-Origin").empty());
  // The client gathers the whole stream into body before Post returns, so the closing marker can
  // be searched for like ordinary text.
  EXPECT_THAT(completion->body, HasSubstr("data: [DONE]"));

  const Json stats = host.call("live_stats")["ok"];
  EXPECT_THAT(keys_of(stats), ElementsAre("vram_used", "vram_total", "ram_used", "ram_total"));
  EXPECT_GT(stats["ram_total"].get<std::uint64_t>(), 0u);

  const Json logs = host.call("server_logs")["ok"];
  ASSERT_TRUE(logs.is_array());
  EXPECT_THAT(logs.front().get<std::string>(), StartsWith("[Quillark] 引擎 "));
  EXPECT_LE(logs.size(), 400u);

  // Taken before the stop so that wait_event skips the two statuses of the start; from 0 it would
  // return the first of those, which says running.
  const std::size_t before_stop = host.event_count();
  EXPECT_EQ(host.call("stop_model")["ok"], Json(nullptr));
  const Json stopped = host.wait_event("server-status", before_stop);
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(stopped["port"], 0);
  EXPECT_EQ(host.call("server_status")["ok"]["running"], false);
  EXPECT_EQ(host.call("last_crash")["ok"], Json(nullptr));  // a stop is no crash
  // Checked at once, without polling: by the time the stop has been answered and reported, the
  // engine process must be gone.
  EXPECT_FALSE(process_with_argument(model_.string()));
  host.finish();
}

TEST_F(RealEngine, LanAccessRequiresTheKey) {
  Host host(dir_.path(), model_, "-t 2", true);
  const Json started = host.call("start_model", {{"path", model_.string()}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string key = started["ok"]["api_key"].get<std::string>();
  ASSERT_GE(key.size(), 32u);
  const std::string command = started["ok"]["command"].get<std::string>();
  // LAN access binds every interface, where the test above expects 127.0.0.1.
  EXPECT_THAT(command, HasSubstr("--host 0.0.0.0"));
  EXPECT_THAT(command, HasSubstr("--api-key-file "));
  // Command lines can be read through /proc, so the engine gets the key by file and the command
  // shown must not contain it.
  EXPECT_THAT(command, Not(HasSubstr(key)));
  EXPECT_EQ(host.call("server_status")["ok"]["api_key"], key);

  const fs::path key_file = dir_ / "data" / "Quillark" / "server-api-key";
  // Equality, not a test for two bits: the owner may read and write, and group and others get
  // nothing.
  EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  httplib::Client client("127.0.0.1", started["ok"]["port"].get<int>());
  const std::string body = R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":2})";
  auto refused = client.Post("/v1/chat/completions", body, "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // Same body as the refused request; the header alone changes 401 into 200.
  auto answered = client.Post("/v1/chat/completions", httplib::Headers{{"Authorization", "Bearer " + key}}, body,
                              "application/json");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  // Sent without a key: the health check stays open while chat requests need one.
  auto health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  const Json logs = host.call("server_logs")["ok"];
  for (const Json& line : logs) EXPECT_THAT(line.get<std::string>(), Not(HasSubstr(key)));
  host.call("stop_model");
  host.finish();
}

TEST_F(RealEngine, StartFailuresAreExplainedFromTheEnginesLines) {
  // An option the engine does not know, passed by the user, and a model file cut short.
  {
    // "-t 2" is valid, so the engine's complaint can concern only the made-up option, and the
    // explanation has to name it.
    Host host(dir_.path(), model_, "-t 2 --no-such-option 1", false);
    const Json failed = host.call("start_model", {{"path", model_.string()}});
    ASSERT_TRUE(failed.contains("err")) << failed.dump();
    EXPECT_THAT(failed["err"].get<std::string>(), StartsWith("引擎不认识某个启动参数"));
    EXPECT_THAT(failed["err"].get<std::string>(), HasSubstr("--no-such-option"));
    EXPECT_EQ(host.call("server_status")["ok"]["running"], false);
    host.finish();
  }
  {
    const fs::path cut = dir_ / "models" / "cut" / "cut-F32.gguf";
    fs::create_directories(cut.parent_path());
    fs::copy_file(model_, cut);
    // GGUF keeps its tensor data at the end, so cutting 4096 bytes there takes away weights and
    // leaves the header readable.
    fs::resize_file(cut, fs::file_size(cut) - 4096);
    // A root of its own gives this host fresh settings. The model stays under dir_, outside this
    // host's models directory, and is started by its full path.
    testing::TempDir other;
    Host host(other.path(), cut, "-t 2", false);
    const Json failed = host.call("start_model", {{"path", cut.string()}});
    ASSERT_TRUE(failed.contains("err")) << failed.dump();
    EXPECT_THAT(failed["err"].get<std::string>(), StartsWith("模型文件加载失败"));
    host.finish();
  }
  {
    // A whole file that holds no model: the tokenizer alone. Refused before the engine starts.
    const fs::path vocabulary = dir_ / "models" / "vocab" / "vocab-only.gguf";
    fs::create_directories(vocabulary.parent_path());
    fs::copy_file(vocab_file(), vocabulary);
    testing::TempDir other;
    Host host(other.path(), vocabulary, "-t 2", false);
    const Json failed = host.call("start_model", {{"path", vocabulary.string()}});
    ASSERT_TRUE(failed.contains("err")) << failed.dump();
    EXPECT_EQ(failed["err"], "这个文件里没有模型权重（只有词表等信息），不能当模型启动。请下载完整的模型文件。");
    // A started engine gives at least the "[Quillark] 引擎" line, so an empty log shows that none
    // was launched.
    EXPECT_TRUE(host.events("server-log").empty());
    host.finish();
  }
}

TEST_F(RealEngine, CrashAfterReadinessIsReportedOnce) {
  Host host(dir_.path(), model_, "-t 2", false);
  const Json started = host.call("start_model", {{"path", model_.string()}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  // Counts from before the crash. The checks below measure against them, so the statuses of the
  // start don't interfere.
  const std::size_t statuses_before = host.events("server-status").size();
  const std::size_t events_before = host.event_count();

  // The engine's pid: the only process running with this model.
  pid_t pid = -1;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program path has to come first in the command line, which leaves out other processes
    // that merely mention the model. It also leaves out /proc/self, whose name stoi couldn't read
    // as a number.
    if (cmdline.starts_with(server_program().string()) && cmdline.find(model_.string()) != std::string::npos) {
      pid = std::stoi(entry.path().filename().string());
    }
  }
  // Has to be fatal: kill with -1 would signal every process this user may signal.
  ASSERT_GT(pid, 0);
  // A SIGSEGV sent from outside ends the engine with the same exit status as a real memory fault.
  ASSERT_EQ(::kill(pid, SIGSEGV), 0);

  const Json crash = host.wait_event("server-crashed", events_before);
  ASSERT_TRUE(crash.is_object());
  EXPECT_THAT(keys_of(crash), ElementsAre("message", "gpu_error", "model_path"));
  // The explanation follows the access-violation row; the text names the signal, not the Windows code.
  EXPECT_THAT(crash["message"].get<std::string>(), StartsWith("推理引擎崩溃了（内存访问错误）"));
  EXPECT_THAT(crash["message"].get<std::string>(), HasSubstr("\n被信号 SIGSEGV 终止\n"));
  EXPECT_THAT(crash["message"].get<std::string>(), Not(HasSubstr("0xC0000005")));
  EXPECT_EQ(crash["model_path"], model_.string());
  // Searches from the same starting count as the crash event, so the two may arrive in either
  // order.
  const Json status = host.wait_event("server-status", events_before);
  EXPECT_EQ(status["running"], false);

  // Reading the crash clears it: the first call returns the object sent with the event, the second
  // returns null.
  const Json first = host.call("last_crash")["ok"];
  EXPECT_EQ(first, crash);
  EXPECT_EQ(host.call("last_crash")["ok"], Json(nullptr));
  // Counted after the two calls above, which also stored events printed before their replies, so a
  // duplicate report among those would show here.
  EXPECT_EQ(host.events("server-crashed").size(), 1u);
  EXPECT_EQ(host.events("server-status").size(), statuses_before + 1);
  host.finish();
}

TEST_F(RealEngine, ANewerStartSupersedesTheRunningOne) {
  Host host(dir_.path(), model_, "-t 2", false);
  // send, not call: waiting for the reply would let the first start finish before the second is
  // asked for.
  const int first = host.send("start_model", {{"path", model_.string()}});
  host.wait_event("server-status", 0);  // the first engine has started
  const int second = host.send("start_model", {{"path", model_.string()}});
  // The cancelled start is awaited first. If the second reply came earlier, this wait would file
  // it away and the next one wouldn't find it.
  const Json first_reply = host.wait_reply(first);
  const Json second_reply = host.wait_reply(second);
  EXPECT_EQ(first_reply["err"], "已取消") << first_reply.dump();
  ASSERT_TRUE(second_reply.contains("ok")) << second_reply.dump();
  const Json status = host.call("server_status")["ok"];
  EXPECT_EQ(status["ready"], true);
  EXPECT_EQ(status["port"], second_reply["ok"]["port"]);
  int engines = 0;
  // Counts engines instead of looking for one: had the first been left running beside the second,
  // the result would be 2.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.starts_with(server_program().string()) && cmdline.find(model_.string()) != std::string::npos) ++engines;
  }
  EXPECT_EQ(engines, 1);
  host.finish();  // the exit steps stop the engine
  // No stop_model was sent, so this shows that closing the host also ends its engine.
  EXPECT_FALSE(process_with_argument(model_.string()));
}

}  // namespace
}  // namespace quillark
