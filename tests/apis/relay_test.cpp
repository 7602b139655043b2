// The streamed chat relay and the model list against local servers on 127.0.0.1: the exact requests
// sent, the events forwarded and every failure's text.
#include "apis/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apis/model_list.h"
#include "platform/process.h"
#include "support/local_server.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {

using namespace std::chrono_literals;
using testing::LocalServer;
using testing::RawServer;

// Sent as the API key and searched for in the event and error texts, which must not repeat it.
constexpr const char* kCanary = "sk-CANARY-7f3e9a1b";

// White space, including U+3000, and trailing slashes go from the ends, and an endpoint path
// already present is not added twice. That match is case-sensitive, so /Chat/Completions counts as
// part of the base.
TEST(ApiEndpointUrl, NormalisesTheBase) {
  const struct {
    const char* base;
    const char* url;
  } cases[] = {
      {"https://x.test/v1", "https://x.test/v1/chat/completions"},
      {"  https://x.test/v1/ \t", "https://x.test/v1/chat/completions"},
      {"https://x.test/v1///", "https://x.test/v1/chat/completions"},
      {"https://x.test/v1/chat/completions", "https://x.test/v1/chat/completions"},
      {"https://x.test/v1/chat/completions/", "https://x.test/v1/chat/completions"},
      {"\xE3\x80\x80https://x.test/v1\xE3\x80\x80", "https://x.test/v1/chat/completions"},  // U+3000
      {"https://x.test/v1/Chat/Completions", "https://x.test/v1/Chat/Completions/chat/completions"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_endpoint_url(c.base, "chat/completions"), c.url) << c.base;
  }
  // A full chat address also serves for other endpoints: its chat path is replaced by models
  // rather than extended.
  EXPECT_EQ(api_endpoint_url(" https://x.test/v1/chat/completions/ ", "models"), "https://x.test/v1/models");
}

// The detail comes from error.message, then error itself if it is a string, then the top-level
// message, and otherwise the raw body. A value of the wrong type is passed over: with status 429
// the message is the number 5, so the whole body is shown.
TEST(ApiErrorMessage, FindsTheMessageAndTheHint) {
  const std::string long_body(1000, 'z');
  const struct {
    long status;
    std::string body;
    std::string text;
  } cases[] = {
      {401, R"({"error":{"message":"bad key"},"message":"other"})",
       "API 返回错误 HTTP 401（Key 不对或没有权限，请检查 API Key）：bad key"},
      {403, R"({"message":"top"})", "API 返回错误 HTTP 403（Key 不对或没有权限，请检查 API Key）：top"},
      {402, R"({"error":{"code":1},"message":"m"})", "API 返回错误 HTTP 402（账户余额不足）：m"},
      {404, R"({"error":"no such model"})", "API 返回错误 HTTP 404（接口地址或模型名不对）：no such model"},
      {429, R"({"error":{"message":5}})",
       "API 返回错误 HTTP 429（请求太频繁或额度用完了，稍后再试）：{\"error\":{\"message\":5}}"},
      {500, long_body, "API 返回错误 HTTP 500：" + std::string(300, 'z')},
      {502, std::string(299, 'a') + "中文", "API 返回错误 HTTP 502：" + std::string(299, 'a') + "中"},
      {503, "", "API 返回错误 HTTP 503："},
  };
  for (const auto& c : cases) EXPECT_EQ(api_error_message(c.status, c.body), c.text) << c.body;
}

// Without a charset the body is read as UTF-8 and a byte that does not fit becomes U+FFFD. The
// charset name may be quoted, and an unknown one does not make the text fail.
TEST(ReplyBodyText, DecodesByTheNamedCharset) {
  EXPECT_EQ(reply_body_text("\xD6\xD0\xCE\xC4", "text/plain; charset=GBK"), "中文");
  EXPECT_EQ(reply_body_text("\xD6\xD0", "application/json; charset=\"gb2312\""), "中");
  EXPECT_EQ(reply_body_text("\xE4\xB8\xAD\xFF", "application/json"), "中\xEF\xBF\xBD");
  EXPECT_EQ(reply_body_text("ok", "text/plain; charset=unknown-thing"), "ok");
}

TEST(PrepareStream, LooksUpChecksAndCompletesTheBody) {
  const std::vector<Provider> list = {
      {"a", "First", "u1", kCanary, {}, "default-model"},
      {"a", "Second", "u2", "k2", {}, ""},
      {"blank", "空白", "u3", " \t\xE3\x80\x80", {}, ""},
  };
  // The empty model argument selects the provider's default, which replaces the model "x" in the
  // body. stream is forced to true even though the caller sent false, since the relay works on a
  // streamed reply.
  auto ok = prepare_stream(list, "a", "", Json{{"stream", false}, {"model", "x"}, {"messages", Json::array()}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->base_url, "u1");  // the first of two with the same id
  EXPECT_EQ(ok->body, (Json{{"stream", true}, {"model", "default-model"}, {"messages", Json::array()}}));

  // A null body is accepted and becomes an object holding just the two members that are filled in.
  // The named model wins over the provider's default.
  auto named = prepare_stream(list, "a", "chosen", nullptr);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->body, (Json{{"model", "chosen"}, {"stream", true}}));

  // Ids are compared with case, so "A" does not find "a".
  EXPECT_EQ(prepare_stream(list, "A", "", nullptr).error(), "找不到这个 API 配置，可能已经删除");
  // A key made only of white space, U+3000 included, counts as not filled in. The message uses the
  // provider's name, not its id.
  EXPECT_EQ(prepare_stream(list, "blank", "", nullptr).error(), "空白 还没填 API Key");
}

TEST(Utf8Carry, HoldsOnlyAnIncompleteTail) {
  Utf8Carry carry;
  // E4 opens a three-byte character, so it is held back while the finished "a" goes out. The next
  // push is still one byte short and yields nothing; the third gives the whole character.
  EXPECT_EQ(carry.push("a\xE4"), "a");
  EXPECT_EQ(carry.push("\xB8"), "");
  // The literal is split because a hex escape takes in every hex digit after it, and b is one.
  EXPECT_EQ(carry.push("\xAD"
                       "b"),
            "\xE4\xB8\xAD"
            "b");
  // Invalid bytes do not stop the text behind them.
  EXPECT_EQ(carry.push("\xFF"
                       "c\xC0\xAF"
                       "d"),
            "\xEF\xBF\xBD"
            "c\xEF\xBF\xBD\xEF\xBF\xBD"
            "d");
  // A lead byte that cannot start what follows is not held back.
  EXPECT_EQ(carry.push("\xE0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // Three of the four bytes of one character are held, and the last byte releases all four
  // together.
  EXPECT_EQ(carry.push("\xF0\x9F\x98"), "");
  EXPECT_EQ(carry.held(), 3u);
  EXPECT_EQ(carry.push("\x80"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(carry.held(), 0u);
}

// An id can be reused while its old worker is still running. The flag therefore identifies the
// entry: finish removes it only if the flag passed is the one stored, whereas abort goes by id,
// sets the flag and removes the entry.
TEST(StreamRegistry, ReusedIdAbortsTheEarlierAndWorkersRemoveOnlyTheirOwn) {
  StreamRegistry registry;
  CancelFlag first = registry.start("r");
  CancelFlag second = registry.start("r");
  EXPECT_TRUE(first->cancelled());
  EXPECT_FALSE(second->cancelled());
  registry.finish("r", first);  // the earlier worker ending leaves the newer entry
  EXPECT_EQ(registry.size(), 1u);
  registry.abort("r");
  EXPECT_TRUE(second->cancelled());
  EXPECT_EQ(registry.size(), 0u);
  registry.abort("unknown");
}

// ---- the worker against local servers ---------------------------------------------------------

struct Event {
  std::string kind, text;
};

// Collects a worker's events and lets a test wait for them.
class Events {
 public:
  // The callback runs on the worker's thread and copies both views, since the text behind them
  // need not outlive the call. It captures this, so the collector must outlive the worker.
  StreamEmit emit() {
    return [this](std::string_view kind, std::string_view text) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(kind), std::string(text)});
      changed_.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The predicate also covers events that arrived before the wait began. The result is false if
    // fewer than n came within 20 seconds.
    return changed_.wait_for(lock, 20s, [&] { return events_.size() >= n; });
  }
  std::vector<Event> all() {
    // The copy is made under the lock, so callers can walk it while a worker goes on adding
    // events.
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::string data() {
    std::string joined;
    // all() takes the lock itself. Holding the mutex here as well would deadlock, since std::mutex
    // is not recursive.
    for (const Event& e : all()) {
      if (e.kind == "data") joined += e.text;
    }
    return joined;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// Short times let a silent server be given up on in 300 ms. Tests whose server pauses on purpose
// for longer need other options.
RelayOptions fast() {
  RelayOptions o;
  o.piece_timeout = 300ms;
  o.poll_interval = 20ms;
  return o;
}

StreamRequest request_to(std::string base, std::string key = kCanary) {
  return StreamRequest{std::move(base), std::move(key), Json{{"model", "m"}, {"stream", true}}};
}

// Runs on the calling thread, so the events are complete once it returns. The cancel flag is new
// and nobody else holds it, so such a stream cannot be aborted.
void run(const StreamRequest& request, Events& events, RelayOptions options = fast()) {
  stream_chat(request, options, make_cancel_flag(), events.emit());
}

TEST(StreamChat, ForwardsTheBodyAndSendsWhatTheProviderExpects) {
  LocalServer server;
  server.http().Post("/v1/chat/completions", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("data: {\"x\":1}\n\ndata: [DONE]\n\n", "text/event-stream");
    res.set_header("X-Body", req.body);
  });
  server.start();
  Events events;
  // Address and key both carry outer spaces, and the address is already the full endpoint with a
  // slash. The request seen by the server must show neither the spaces nor a doubled path.
  run(request_to(" " + server.url("/v1/chat/completions/") + " ", "  " + std::string(kCanary) + " "), events);
  EXPECT_EQ(events.data(), "data: {\"x\":1}\n\ndata: [DONE]\n\n");
  ASSERT_FALSE(events.all().empty());
  EXPECT_EQ(events.all().back().kind, "end");
  EXPECT_EQ(events.all().back().text, "");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("User-Agent"), "Quillark");
  EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + kCanary);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
}

// The server holds its second piece back until the test has seen the first. A relay that collected
// the whole reply before forwarding it would never get that far.
TEST(StreamChat, PiecesAreForwardedOneByOneAsTheyArrive) {
  LocalServer server;
  std::mutex mutex;
  std::condition_variable cv;
  bool saw_first = false;
  server.http().Post("/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    auto step = std::make_shared<int>(0);
    res.set_chunked_content_provider("text/event-stream", [&, step](size_t, httplib::DataSink& sink) {
      if (*step == 0) {
        // Five bytes: "one" and the first two of a three-byte character. Only "one" may be
        // forwarded now; the other two must wait for the byte AD in the next piece.
        sink.write("one\xE4\xB8", 5);  // a character cut between two pieces
      } else if (*step == 1) {
        std::unique_lock lock(mutex);
        // The limit keeps a failed test from hanging: after 10 seconds the provider returns false
        // and the reply breaks off.
        if (!cv.wait_for(lock, 10s, [&] { return saw_first; })) return false;
        sink.write(
            "\xAD"
            "two",
            4);
      } else {
        sink.done();
      }
      ++*step;
      return true;
    });
  });
  server.start();
  Events events;
  // Default options instead of fast(), because the server's deliberate wait could outlast a 300 ms
  // piece timeout and turn into an error event.
  std::thread worker([&] { run(request_to(server.url("/")), events, RelayOptions{}); });
  ASSERT_TRUE(events.wait_for(1));
  EXPECT_EQ(events.all()[0].text, "one");
  {
    // Setting the flag under the mutex means the server cannot miss the change between testing the
    // flag and going to sleep.
    std::lock_guard lock(mutex);
    saw_first = true;
  }
  cv.notify_all();
  worker.join();
  auto all = events.all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].kind, "data");
  EXPECT_EQ(all[1].text,
            "\xE4\xB8\xAD"
            "two");
  EXPECT_EQ(all[2].kind, "end");
}

// One request, one closing event: every failure's text, never an "end" after an "error".
TEST(StreamChat, FailuresEndWithOneErrorEvent) {
  // One server plays all the faulty providers; the first part of the path, taken from the base
  // address, picks which fault a request meets.
  LocalServer server;
  server.http().Post("/unauthorized/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content(R"({"error":{"message":"Invalid API Key"}})", "application/json");
  });
  server.http().Post("/plain/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(std::string(1000, 'e'), "text/plain");
  });
  server.http().Post("/huge/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    // 5 MiB is more than the relay reads of an error body, so the message keeps its status but has
    // no detail.
    res.set_content(std::string(5u << 20, 'h'), "text/plain");
  });
  server.http().Post("/drop/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    // The reply promises 1000 bytes and delivers 10, so the client can tell this early close from
    // a normal end.
    res.set_content_provider(1000, "text/event-stream", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("data: part", 10);
      return false;  // the connection closes with the rest owed
    });
  });
  server.http().Post("/silent/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    // The 10-second pause is far beyond the 300 ms piece timeout, so the first piece arrives and
    // then the relay gives up.
    testing::slow_body(server, res, "data: x\n\n", 10s, 2);
  });
  server.http().Post("/bad-bytes/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "a\xFF\xFE"
        "b",
        "text/event-stream");
  });
  server.start();

  // The outer spaces are kept on purpose: connecting must work without them, while the error text
  // quotes the address as it was entered.
  const std::string unreachable = " http://127.0.0.1:" + std::to_string(testing::closed_port()) + " ";
  const struct {
    std::string base;
    std::vector<std::string> kinds;
    // Empty where the closing text is not compared in the loop: an "end" carries none, and
    // connection errors end in a detail that can vary.
    std::string last;
  } cases[] = {
      {server.url("/unauthorized"),
       {"error"},
       "API 返回错误 HTTP 401（Key 不对或没有权限，请检查 API Key）：Invalid API Key"},
      {server.url("/plain"), {"error"}, "API 返回错误 HTTP 500：" + std::string(300, 'e')},
      {server.url("/huge"), {"error"}, "API 返回错误 HTTP 500："},  // too long to read: the empty text
      {server.url("/drop"), {"data", "error"}, ""},
      {server.url("/silent"), {"data", "error"}, "API 超过 5 分钟没有响应"},
      {server.url("/bad-bytes"), {"data", "end"}, ""},
      {unreachable, {"error"}, ""},
      {"not a url", {"error"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    Events events;
    run(request_to(c.base), events);
    std::vector<std::string> kinds;
    for (const Event& e : events.all()) {
      kinds.push_back(e.kind);
      EXPECT_EQ(e.text.find(kCanary), std::string::npos);
    }
    // Comparing the whole sequence also catches an extra closing event, such as an "end" after an
    // "error".
    EXPECT_EQ(kinds, c.kinds);
    if (!c.last.empty()) EXPECT_EQ(events.all().back().text, c.last);
  }
  // Run again to check the fixed beginning of the text; what follows it comes from the failed
  // connection.
  Events dropped;
  run(request_to(server.url("/drop")), dropped);
  EXPECT_TRUE(dropped.all().back().text.starts_with("连接中断：")) << dropped.all().back().text;
  Events refused;
  run(request_to(unreachable), refused);
  EXPECT_TRUE(refused.all().back().text.starts_with("连不上 " + unreachable + "：")) << refused.all().back().text;
  Events bad;
  run(request_to(server.url("/bad-bytes")), bad);
  // Bytes that are not UTF-8 do not break the stream: FF and FE each become one U+FFFD, and the
  // text around them survives.
  EXPECT_EQ(bad.data(),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
}

TEST(StreamChat, AbortStopsEveryFurtherEvent) {
  LocalServer server;
  server.http().Post("/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    testing::slow_body(server, res, "data: tick\n\n", 20ms);
  });
  server.start();
  StreamRegistry registry;
  // The worker gets the very flag the registry keeps, so aborting by id reaches a stream that is
  // already running.
  CancelFlag flag = registry.start("r1");
  Events events;
  std::thread worker([&] { stream_chat(request_to(server.url("/")), fast(), flag, events.emit()); });
  // Two events prove the stream is under way, so the abort interrupts a transfer and not a
  // connection attempt.
  ASSERT_TRUE(events.wait_for(2));
  registry.abort("r1");
  // Counted after the abort. A count taken before it could miss events that were rightly sent in
  // between, and the limit of one more would then be too strict.
  const std::size_t at_abort = events.all().size();
  worker.join();  // the worker ends although the server would go on forever
  // An event being sent at the moment of the abort may still arrive; nothing after that.
  EXPECT_LE(events.all().size(), at_abort + 1);
  // An aborted stream closes silently, with neither "end" nor "error".
  for (const Event& e : events.all()) EXPECT_EQ(e.kind, "data");
}

// Each server sends a single letter 20 times, so a piece that reached the wrong stream would show
// as a foreign letter or a wrong length.
TEST(StreamChat, TwoStreamsAtOnceKeepTheirOwnText) {
  LocalServer server;
  server.http().Post("/a/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    testing::slow_body(server, res, "A", 10ms, 20);
  });
  server.http().Post("/b/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    testing::slow_body(server, res, "B", 10ms, 20);
  });
  server.start();
  Events a, b;
  std::thread ta([&] { run(request_to(server.url("/a")), a); });
  std::thread tb([&] { run(request_to(server.url("/b")), b); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.data(), std::string(20, 'A'));
  EXPECT_EQ(b.data(), std::string(20, 'B'));
  EXPECT_EQ(a.all().back().kind, "end");
  EXPECT_EQ(b.all().back().kind, "end");
}

TEST(StreamChat, NoAuthorizationAfterARedirectToAnotherHost) {
  LocalServer target;
  target.http().Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("data: ok\n\n", "text/event-stream");
  });
  target.start();
  LocalServer origin;
  origin.http().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    // 307 makes the client repeat the same method and body, so the target receives the POST again
    // and not a GET.
    res.status = 307;
    res.set_header("Location", target.url_as("localhost", "/v1/chat/completions"));
  });
  origin.start();
  Events events;
  run(request_to(origin.url("/v1")), events);
  EXPECT_EQ(events.data(), "data: ok\n\n");
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0].header("Authorization"), std::string("Bearer ") + kCanary);
  ASSERT_EQ(target.requests().size(), 1u);
  // The key belongs to the first host only; a redirect must not hand it to another.
  EXPECT_FALSE(target.requests()[0].header("Authorization").has_value());
}

TEST(StreamChat, SelfSignedHttpsIsRefused) {
  testing::TempDir dir;
  const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  // The certificate is signed with its own key, so no authority the client knows vouches for it.
  // The qualified name picks the process helper, not the run() above that streams a request.
  auto made = quillark::run(SpawnOptions{.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                                                  "/CN=127.0.0.1", "-days", "1", "-keyout", key, "-out", cert}},
                            60s);
  ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error());
  const int port = testing::closed_port();
  auto server = spawn(SpawnOptions{
      .argv = {"openssl", "s_server", "-quiet", "-www", "-accept", std::to_string(port), "-cert", cert, "-key", key},
      .stdout_mode = OutputMode::discard,
      .stderr_mode = OutputMode::discard});
  ASSERT_TRUE(server) << server.error();
  // Wait until it listens: a plain connect succeeds.
  bool listening = false;
  // At most 400 tries with 25 ms between them, about 10 seconds. Each try opens a new socket,
  // because the state of one whose connect failed is unspecified.
  for (int i = 0; i < 400 && !listening; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (!listening) std::this_thread::sleep_for(25ms);
  }
  // Without this check a server that never started would give the same kind of error, and the test
  // would pass without any certificate being refused.
  ASSERT_TRUE(listening);
  const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/v1";
  Events events;
  run(request_to(base), events);
  ASSERT_EQ(events.all().size(), 1u);
  EXPECT_EQ(events.all()[0].kind, "error");
  EXPECT_TRUE(events.all()[0].text.starts_with("连不上 " + base + "：")) << events.all()[0].text;
}

// ---- the model list --------------------------------------------------------------------------

TEST(ModelNames, ReadsDataOrModels) {
  // Names come out sorted by byte value and without duplicates, so "W" precedes "x". An array in
  // data wins even when empty; if data is no array, models is used. In the third case the id 3 is
  // not a string, so the name "n" stands in, the next two entries give nothing, and the empty id
  // is kept.
  const struct {
    const char* reply;
    std::vector<std::string> names;  // empty: the no-models text
  } cases[] = {
      {R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"}]})", {"a", "b"}},
      {R"({"models":[{"name":"x"},{"name":"W"}]})", {"W", "x"}},
      {R"({"data":[{"id":3,"name":"n"},{"other":1},"plain",{"id":""}]})", {"", "n"}},
      {R"({"data":[],"models":[{"name":"x"}]})", {}},
      {R"({"data":{},"models":[{"name":"x"}]})", {"x"}},
      {R"([{"id":"a"}])", {}},
      {R"({"data":null})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto names = model_names_from_reply(Json::parse(c.reply));
    if (c.names.empty()) {
      EXPECT_EQ(names.error(), "接口没有返回模型，请手动填写模型名");
    } else {
      ASSERT_TRUE(names) << names.error();
      EXPECT_EQ(*names, c.names);
    }
  }
}

TEST(ListProviderModels, AsksTheModelsEndpointBesideTheChatAddress) {
  LocalServer server;
  server.http().Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":[{"id":"m2"},{"id":"m1"}]})", "application/json");
  });
  server.http().Get("/denied/models", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content(R"({"error":{"message":"nope"}})", "application/json");
  });
  server.http().Get("/html/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>login</html>", "text/html");
  });
  server.http().Get("/huge/models", [](const httplib::Request&, httplib::Response& res) {
    // Blank text of 5 MiB holds no JSON value, and the user gets the same message as for an HTML
    // page.
    res.set_content(std::string(5u << 20, ' '), "application/json");
  });
  server.start();

  // The full chat address must lead to /v1/models, the only path here that answers with m1 and m2;
  // the reply lists them in reverse, so the order shows the sorting.
  auto names = list_provider_models("  " + server.url("/v1/chat/completions/") + " ", " " + std::string(kCanary));
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, (std::vector<std::string>{"m1", "m2"}));
  (void)list_provider_models(server.url("/v1"), "");
  EXPECT_EQ(server.requests()[0].header("Authorization"), std::string("Bearer ") + kCanary);
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "Quillark");
  ASSERT_EQ(server.requests().size(), 2u);
  // Only the header's presence is checked: an empty key does not turn the request into one without
  // authorization.
  EXPECT_TRUE(server.requests()[1].header("Authorization").has_value());  // sent with an empty key too

  EXPECT_EQ(list_provider_models(server.url("/denied"), kCanary).error(),
            "API 返回错误 HTTP 401（Key 不对或没有权限，请检查 API Key）：nope");
  EXPECT_EQ(list_provider_models(server.url("/html"), kCanary).error(), "返回的不是模型列表");
  EXPECT_EQ(list_provider_models(server.url("/huge"), kCanary).error(), "返回的不是模型列表");
  // As with the chat relay, the message must quote the address with its outer spaces, exactly as
  // entered.
  const std::string unreachable = " http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/v1 ";
  auto refused = list_provider_models(unreachable, kCanary);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("连不上 " + unreachable + "：")) << refused.error();
  EXPECT_EQ(refused.error().find(kCanary), std::string::npos);
}

}  // namespace
}  // namespace quillark
