// The web tools never reach this machine through its own addresses, nor the reserved ranges: run inside
// a network namespace the test makes (unshare -n), where the test owns the interfaces. It gives the
// loopback interface a public IPv4 and IPv6 address, serves on every address there (a plain service,
// and the program's own model server with LAN access on), and asks `tool_web_fetch` for them by every
// spelling. Nothing can leave the namespace: it has no interface but its loopback.
//
// Each test starts its own binary again inside a fresh namespace (QUILLARK_TEST_NETNS marks that run).
// Where no namespace can be made the tests are skipped, and fail under CI=true; so is the model server
// part without the real engine (scripts/test-engine).
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/engine_record.h"
#include "platform/process.h"
#include "settings/settings.h"
#include "settings/settings_file.h"
#include "support/gguf_writer.h"
#include "support/local_server.h"
#include "support/temp_dir.h"
#include "support/testhost_client.h"
#include "tools/web_fetch.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOwnV4 = "11.22.33.44";  // 0x0b16212c, on the namespace's loopback interface
constexpr const char* kOwnV6 = "2a01:4f8::44";
constexpr const char* kRefused = "不能打开本机或局域网地址：";

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

bool inside_namespace() { return std::getenv("QUILLARK_TEST_NETNS") != nullptr; }

Result<RunOutput> run_argv(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {}) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  o.stdout_mode = OutputMode::capture;
  o.stderr_mode = OutputMode::capture;
  return run(o, std::chrono::seconds(300));
}

std::string outcome(const Result<RunOutput>& ran) {
  if (!ran) return ran.error();
  return "exit " + std::to_string(ran->status.code) + "\n" + ran->out + ran->err;
}

// Outside: runs the current test again in a namespace of its own; the reason to skip when none can be
// made. Inside: gives the loopback interface this machine's "public" addresses.
std::optional<std::string> in_own_namespace() {
  const std::string test = ::testing::UnitTest::GetInstance()->current_test_suite()->name() + std::string(".") +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  if (inside_namespace()) {
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
          std::vector<std::string>{"ip", "addr", "add", std::string(kOwnV4) + "/32", "dev", "lo"},
          std::vector<std::string>{"ip", "-6", "addr", "add", std::string(kOwnV6) + "/128", "dev", "lo", "nodad"}}) {
      const Result<RunOutput> ran = run_argv(argv);
      if (!ran || !ran->status.success()) ADD_FAILURE() << argv[1] << ": " << outcome(ran);
    }
    return std::nullopt;
  }
  if (const Result<RunOutput> probe = run_argv({"unshare", "-n", "true"}); !probe || !probe->status.success()) {
    return "cannot make a network namespace (unshare -n): " + outcome(probe);
  }
  const Result<RunOutput> ran =
      run_argv({"unshare", "-n", "--", fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + test},
               {{"QUILLARK_TEST_NETNS", "1"}});
  EXPECT_TRUE(ran && ran->status.success()) << "inside the namespace:\n" << outcome(ran);
  return std::nullopt;
}

#define RUN_IN_OWN_NAMESPACE()                               \
  if (std::optional<std::string> why = in_own_namespace()) { \
    if (env_or("CI", "") == "true") FAIL() << *why;          \
    GTEST_SKIP() << *why;                                    \
  }                                                          \
  if (!inside_namespace()) return

// A service on every address of the namespace that counts what reaches it.
class EveryAddressServer {
 public:
  explicit EveryAddressServer(const char* host) {
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("reached", "text/plain");
    });
    port = server_.bind_to_any_port(host);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~EveryAddressServer() {
    server_.stop();
    thread_.join();
  }
  int port = -1;
  std::atomic<int> hits{0};

 private:
  httplib::Server server_;
  std::thread thread_;
};

// The spellings of this machine's own addresses with `port` (and `port6` for the IPv6 service).
std::vector<std::string> own_spellings(int port, int port6) {
  const std::string p = std::to_string(port);
  return {
      // clang-format off
      "http://11.22.33.44:" + p + "/health",            "http://185999660:" + p + "/",
      "http://0xb.0x16.0x21.0x2c:" + p + "/",           "http://013.026.041.054:" + p + "/",
      "http://[::ffff:11.22.33.44]:" + p + "/",          "http://[::ffff:b16:212c]:" + p + "/",
      "http://[::11.22.33.44]:" + p + "/",               "http://[64:ff9b::b16:212c]:" + p + "/",
      "http://127.0.0.1:" + p + "\\@11.22.33.44:" + p + "/", "http://127.0.0.1:" + p + "/",
      "http://localhost:" + p + "/",                     "http://[::1]:" + p + "/",
      "http://0.0.0.0:" + p + "/",                       "http://0:" + p + "/",
      "http://[" + std::string(kOwnV6) + "]:" + std::to_string(port6) + "/",
      // clang-format on
  };
}

TEST(WebOwnAddresses, ServicesOnEveryAddressAndReservedRangesAreRefusedByEverySpelling) {
  RUN_IN_OWN_NAMESPACE();
  EveryAddressServer v4("0.0.0.0");
  EveryAddressServer v6("::");
  ASSERT_GT(v4.port, 0);
  ASSERT_GT(v6.port, 0);
  // The services are there: a plain client reaches them through the public addresses.
  httplib::Client direct(kOwnV4, v4.port);
  ASSERT_TRUE(direct.Get("/"));
  ASSERT_EQ(v4.hits.load(), 1);
  v4.hits = 0;

  testing::LocalServer redirector;
  redirector.http().Get("/to", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", req.get_param_value("u"));
  });
  redirector.start();
  WebOptions o;
  o.admitted_loopback_ports = {redirector.port()};

  std::vector<std::string> targets = own_spellings(v4.port, v6.port);
  for (const char* reserved :
       {"192.0.2.1", "198.51.100.7", "203.0.113.9", "198.18.0.1", "198.19.255.255", "240.0.0.1", "255.255.255.254",
        "[::c000:201]", "[64:ff9b::a00:1]", "[64:ff9b::7f00:1]", "[::a9fe:a9fe]"}) {
    targets.push_back(fmt::format("http://{}:{}/", reserved, v4.port));
  }
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    for (const std::string& url : {target, redirector.url("/to?u=" + httplib::detail::encode_query_param(target))}) {
      Result<std::string> reply = tool_web_fetch(url, o);
      ASSERT_FALSE(reply) << url << " answered " << *reply;
      EXPECT_TRUE(reply.error().starts_with(kRefused)) << url << ": " << reply.error();
    }
  }
  EXPECT_EQ(v4.hits.load(), 0);
  EXPECT_EQ(v6.hits.load(), 0);
}

TEST(WebOwnAddresses, TheProgramsOwnModelServerWithLanAccessIsRefusedByEverySpelling) {
  const fs::path cache = env_or("QUILLARK_TEST_ENGINE_DIR", env_or("HOME", "/root") + "/.cache/quillark-test");
  const fs::path server = env_or("QUILLARK_LLAMA_SERVER", (cache / "build/bin/llama-server").string());
  const fs::path vocab = env_or("QUILLARK_VOCAB_GGUF", (cache / "llama.cpp/models/ggml-vocab-llama-spm.gguf").string());
  if (!fs::exists(server) || !fs::exists(vocab)) {
    const std::string why = "no llama-server at " + server.string() + " (run scripts/test-engine)";
    if (env_or("CI", "") == "true") FAIL() << why;
    GTEST_SKIP() << why;
  }
  RUN_IN_OWN_NAMESPACE();

  testing::TempDir root;
  const fs::path model = root / "models/tester__tiny/tiny-F32.gguf";
  fs::create_directories(model.parent_path());
  testing::write_tiny_llama(model, vocab, {.layers = 2, .width = 64, .context = 512});
  const fs::path data = root / "data";
  ASSERT_TRUE(write_engine_info({"b0000", "cpu", server.string()}, {data / "Quillark/engines", std::nullopt}));
  Settings settings = default_settings();
  settings.models_dir = (root / "models").string();
  settings.port = 8080;  // the namespace is ours alone
  settings.lan_access = true;
  settings.custom_args[model.string()] = "-t 2";
  ASSERT_TRUE(save_settings_file(settings, DataDirs{std::nullopt, data}));

  testing::TestHostClient host({.root = root.path(), .limit = std::chrono::seconds(120)});
  // The reply to one request, past the events that come meanwhile.
  std::size_t seen = 0;
  int id = 0;
  auto ask = [&](const std::string& cmd, Json args) {
    const int mine = ++id;
    host.send(Json{{"id", mine}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    for (;;) {
      const std::vector<Json> lines = host.wait_lines(seen + 1);
      if (lines.size() <= seen) return Json();
      while (seen < lines.size()) {
        if (lines[seen++].value("id", Json()) == mine) return lines[seen - 1];
      }
    }
  };
  const Json started = ask("start_model", {{"path", model.string()}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  ASSERT_NE(started["ok"]["api_key"], "");
  // It listens on every address: a plain client reaches it through the public one.
  httplib::Client direct(kOwnV4, 8080);
  const auto health = direct.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  for (const std::string& url : own_spellings(8080, 8080)) {
    const Json reply = ask("tool_web_fetch", {{"url", url}});
    ASSERT_TRUE(reply.contains("err")) << url << ": " << reply.dump();
    EXPECT_TRUE(reply["err"].get<std::string>().starts_with(kRefused)) << url << ": " << reply.dump();
  }
  EXPECT_TRUE(ask("stop_model", Json::object()).contains("ok"));
}

}  // namespace
}  // namespace quillark
