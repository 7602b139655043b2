// The HTTP client against real local servers: headers, redirects, pinned addresses, time-outs,
// cancellation, bodies in both directions, proxies from the environment.
#include "util/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/local_server.h"

namespace quillark {
namespace {

using namespace std::chrono_literals;
using testing::closed_port;
using testing::FullBacklogListener;
using testing::LocalServer;
using testing::RawServer;
using testing::ScopedEnv;
using testing::slow_body;
using Clock = std::chrono::steady_clock;

// No proxy of the machine running the tests may stand between the client and the local servers.
class HttpTest : public ::testing::Test {
 protected:
  // As a fixture member the array is set up before each test body runs. A test that wants a proxy
  // declares a ScopedEnv of its own on top of it.
  ScopedEnv env_[7] = {{"http_proxy", std::nullopt}, {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                       {"all_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt},   {"no_proxy", std::nullopt},
                       {"NO_PROXY", std::nullopt}};
};

// Starts a request with its address filled in and the other fields at their defaults. It serves
// other methods too: callers set HttpMethod::Head or Post on the result.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// A handler answering 200 with `body` as plain text.
httplib::Server::Handler text(std::string body) {
  return [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/plain"); };
}

// Uses the steady clock, so a change of the system time during a test cannot upset the time
// bounds.
std::chrono::milliseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

// ---- what the request carries -------------------------------------------------------------------

TEST_F(HttpTest, SendsUserAgentBearerAndCustomHeaders) {
  LocalServer server;
  // Routes go in before start(), because from then on the server answers on other threads while
  // the test waits in fetch().
  server.http().Get("/echo", text("ok"));
  server.start();

  HttpRequest req = get(server.url("/echo"));
  req.headers = {{"X-One", "1"}};
  req.bearer_token = "secret-token";
  auto res = HttpClient().fetch(req);

  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(res->url, server.url("/echo"));
  ASSERT_EQ(server.requests().size(), 1u);
  const auto seen = server.requests()[0];
  // The request sets no User-Agent, so this is the client's default; the next test shows that a
  // given one replaces it.
  EXPECT_EQ(seen.header("User-Agent"), "Quillark/0.1");
  EXPECT_EQ(seen.header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(seen.header("X-One"), "1");
  EXPECT_FALSE(seen.header("Accept-Encoding"));  // byte ranges must mean bytes on disk
}

TEST_F(HttpTest, SendsHeadersExactlyAsGiven) {
  // A raw server is used because the exact bytes and their order matter here, which a parsed
  // request no longer shows. The promise is fulfilled before the reply is written, so its future
  // is ready once fetch() has succeeded.
  std::promise<std::string> head;
  RawServer server([&](int fd) {
    head.set_value(testing::read_until(fd, "\r\n\r\n"));
    testing::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  HttpRequest req = get(server.url("/raw"));
  req.headers = {{"X-Empty", ""}, {"User-Agent", "Custom/1"}, {"X-Last", "v"}};
  auto res = HttpClient().fetch(req);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->body, "ok");
  const std::string sent = head.get_future().get();
  // The line breaks on both sides tie the match to a whole header line, so a value or a stray
  // space after the colon would fail it.
  EXPECT_NE(sent.find("\r\nX-Empty:\r\n"), std::string::npos) << sent;  // present, with an empty value
  EXPECT_NE(sent.find("\r\nUser-Agent: Custom/1\r\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("Quillark/0.1"), std::string::npos) << sent;
  EXPECT_LT(sent.find("X-Empty"), sent.find("X-Last")) << sent;
}

TEST_F(HttpTest, RefusesHeadersThatCouldAddLinesOfTheirOwn) {
  LocalServer server;
  server.start();
  struct Case {
    std::string name, value, token;
  };
  // The first five cases leave the token empty, so the header itself must cause the refusal; the
  // last has a good header and a line break in the token. The value with a NUL needs its length of
  // 3 given, as the string would otherwise end after the a.
  const std::vector<Case> cases = {
      {"X-Evil", "a\r\nX-Injected: 1", ""},
      {"X-Evil", "a\nb", ""},
      {"X-Evil", std::string("a\0b", 3), ""},
      {"Bad Name", "v", ""},
      {"", "v", ""},
      {"X-Ok", "v", "tok\r\nX-Injected: 1"},
  };
  for (const Case& c : cases) {
    HttpRequest req = get(server.url("/"));
    req.headers = {{c.name, c.value}};
    req.bearer_token = c.token;
    auto res = HttpClient().fetch(req);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().kind, HttpErrorKind::InvalidRequest) << c.name;
  }
  // The refusal comes before anything is sent: the server has seen no request from any of the
  // cases.
  EXPECT_TRUE(server.requests().empty());
}

// ---- redirects ----------------------------------------------------------------------------------

TEST_F(HttpTest, RedirectChainKeepsEveryHopsHeaders) {
  LocalServer server;
  // The chain uses both forms of Location: /a names a bare path, which is resolved against the
  // current address, and /b a full address.
  server.http().Get("/a", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/b");
    res.set_header("X-Hop", "a");
    res.set_content("moved", "text/plain");
  });
  server.http().Get("/b", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", server.url("/c"));
    res.set_header("X-Hop", "b");
  });
  server.http().Get("/c", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Hop", "c");
    res.set_content("end", "text/plain");
  });
  server.start();

  auto res = HttpClient().fetch(get(server.url("/a")));
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->url, server.url("/c"));
  EXPECT_EQ(res->body, "end");  // the redirect's own body is not part of it
  // The final response counts as a hop too, so two redirects give three entries, in the order they
  // arrived.
  ASSERT_EQ(res->hops.size(), 3u);
  const long statuses[] = {302, 301, 200};
  const char* names[] = {"a", "b", "c"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(res->hops[i].status, statuses[i]);
    // The servers send X-Hop and the test asks for x-hop, LOCATION and X-HOP: header names are
    // matched without regard to case.
    EXPECT_EQ(res->hops[i].header("x-hop"), names[i]);
  }
  EXPECT_EQ(res->hops[0].header("LOCATION"), "/b");
  EXPECT_EQ(res->header("X-HOP"), "c");

  // With following switched off a redirect is an ordinary result: its status and its own body come
  // back, with itself as the single hop.
  HttpClientOptions no_follow;
  no_follow.follow_redirects = false;
  auto first = HttpClient(no_follow).fetch(get(server.url("/a")));
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(first->hops.size(), 1u);
  EXPECT_EQ(first->body, "moved");
}

TEST_F(HttpTest, TooManyRedirectsIsItsOwnError) {
  LocalServer server;
  server.http().Get("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/loop");
  });
  server.start();
  HttpClientOptions options;
  options.max_redirects = 3;
  auto res = HttpClient(options).fetch(get(server.url("/loop")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::TooManyRedirects);
  // Three followed redirects make four requests, the first one included; the redirect in the
  // fourth reply is the one too many.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(HttpTest, BearerTokenStaysWithItsHost) {
  LocalServer server;
  server.http().Get("/same", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/end");
  });
  server.http().Get("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    // The target is the same server and port under another name, so the host name is the one thing
    // that can make the client drop the token.
    res.set_header("Location", server.url_as("localhost", "/end"));
  });
  server.http().Get("/end", text("end"));
  server.start();

  for (const char* start : {"/same", "/elsewhere"}) {
    HttpRequest req = get(server.url(start));
    req.bearer_token = "tok";
    auto res = HttpClient().fetch(req);
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->body, "end");
  }
  // The requests arrive as /same, /end, /elsewhere, /end, so the last entry is the one reached
  // across the change of host.
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok");  // same host and port
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer tok");
  EXPECT_FALSE(seen[3].header("Authorization"));  // another host: the token is not handed on
}

// ---- pinned address -----------------------------------------------------------------------------

TEST_F(HttpTest, PinnedAddressReachesTheServerUnderTheOriginalName) {
  LocalServer server;
  server.http().Get("/start", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/who");
  });
  server.http().Get("/who", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Host"), "text/plain");
  });
  server.start();

  // Names under .invalid are reserved and do not resolve, so an answer can only have come through
  // the pinned address. The Host header still has to carry the name and port of the address asked
  // for.
  const std::string host = "pinned.invalid:" + std::to_string(server.port());
  HttpRequest req = get(server.url_as("pinned.invalid", "/start"));
  req.pinned_address = "127.0.0.1";
  auto res = HttpClient().fetch(req);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, host);  // the redirect on the same host is pinned too
  EXPECT_EQ(res->url, "http://" + host + "/who");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].header("Host"), host);
}

TEST_F(HttpTest, PinnedAddressMustBeAnIpAddress) {
  struct Case {
    std::string address;
    HttpErrorKind kind;
  };
  // Nothing listens on this port, which tells the cases apart: ConnectFailed means the address was
  // taken and tried, InvalidRequest that it was turned down as no address. A trailing space is
  // enough for the latter.
  const int port = closed_port();
  const std::vector<Case> cases = {
      {"::1", HttpErrorKind::ConnectFailed},  // accepted and used: nothing listens there
      {"127.0.0.1", HttpErrorKind::ConnectFailed},
      {"999.1.1.1", HttpErrorKind::InvalidRequest},
      {"pinned.invalid", HttpErrorKind::InvalidRequest},
      {"127.0.0.1 ", HttpErrorKind::InvalidRequest},
  };
  for (const Case& c : cases) {
    HttpRequest req = get("http://pinned.invalid:" + std::to_string(port) + "/");
    req.pinned_address = c.address;
    auto res = HttpClient().fetch(req);
    ASSERT_FALSE(res) << c.address;
    EXPECT_EQ(res.error().kind, c.kind) << c.address << ": " << res.error().text;
  }
  // The pin is fine here, but the address asked for has no host that it could stand for.
  HttpRequest no_host = get("not a url");
  no_host.pinned_address = "127.0.0.1";
  auto res = HttpClient().fetch(no_host);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::InvalidRequest);
}

// ---- time-outs and failures ---------------------------------------------------------------------

TEST_F(HttpTest, ConnectionFailuresHaveTheirKinds) {
  // A connection attempt here is neither accepted nor refused, so it hangs until a time-out ends
  // it.
  FullBacklogListener never_accepts;

  HttpClientOptions options;
  options.connect_timeout = 150ms;
  const HttpClient client(options);

  auto refused = client.fetch(get("http://127.0.0.1:" + std::to_string(closed_port()) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::ConnectFailed);

  // The bound of 2 s is wide against the 150 ms limit, to allow for a busy machine, yet it shows
  // that the set limit ended the wait.
  const auto start = Clock::now();
  auto hung = client.fetch(get(never_accepts.url()));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind, HttpErrorKind::ConnectTimeout) << hung.error().text;
  EXPECT_LT(since(start), 2s);

  HttpClientOptions total_only;  // the total time-out striking while connecting is still a connect one
  total_only.total_timeout = 150ms;
  hung = HttpClient(total_only).fetch(get(never_accepts.url()));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind, HttpErrorKind::ConnectTimeout) << hung.error().text;

  // A plain HTTP reply to a TLS hello breaks the handshake after the connection itself was made,
  // which has to be reported apart from a connect failure.
  RawServer plain([](int fd) {
    testing::read_until(fd, "");  // the TLS client hello
    testing::write_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  });
  // This takes a default client, not the one above, whose 150 ms connect limit could strike first
  // and change the error kind.
  auto tls = HttpClient().fetch(get(plain.url("/", "https")));  // loading the CA store takes a while
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().kind, HttpErrorKind::Tls) << tls.error().text;

  auto bad = client.fetch(get("ftp://127.0.0.1/file"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, HttpErrorKind::InvalidRequest);
}

TEST_F(HttpTest, TotalTimeOutCoversHeadAndBodyAndRequestsMayReplaceIt) {
  LocalServer server;
  server.http().Get("/late", [&](const httplib::Request&, httplib::Response& res) {
    server.pause(400ms);
    res.set_content("late", "text/plain");
  });
  server.http().Get("/endless",
                    [&](const httplib::Request&, httplib::Response& res) { slow_body(server, res, "x", 20ms); });
  server.start();

  // An unset request_timeout leaves the client's limit in force, while 0 ms lifts it. As /late
  // answers after 400 ms, a limit of 150 ms ends it and one of 2000 ms lets it through. In the
  // fourth case the client has no limit and the request brings its own.
  struct Case {
    std::string path;
    std::chrono::milliseconds client_total;
    std::optional<std::chrono::milliseconds> request_timeout;
    bool times_out;
  };
  const std::vector<Case> cases = {
      {"/late", 150ms, std::nullopt, true},     // waiting for the head
      {"/endless", 250ms, std::nullopt, true},  // in the middle of the body
      {"/late", 150ms, 2000ms, false},          // the request's own limit replaces the client's
      {"/late", 0ms, 150ms, true},
      {"/late", 150ms, 0ms, false},  // 0 = no limit for this request
  };
  for (const Case& c : cases) {
    HttpClientOptions options;
    options.total_timeout = c.client_total;
    HttpRequest req = get(server.url(c.path));
    req.timeout = c.request_timeout;
    const auto start = Clock::now();
    auto res = HttpClient(options).fetch(req);
    if (c.times_out) {
      ASSERT_FALSE(res) << c.path;
      EXPECT_EQ(res.error().kind, HttpErrorKind::Timeout) << c.path << ": " << res.error().text;
      // /endless would go on sending, so returning within 2 s shows that arriving pieces do not
      // restart the total limit.
      EXPECT_LT(since(start), 2s);
    } else {
      ASSERT_TRUE(res) << c.path << ": " << res.error().text;
      EXPECT_EQ(res->body, "late");
    }
  }
}

TEST_F(HttpTest, HeadTimeOutCoversOnlyTheWaitForTheHead) {
  LocalServer server;
  server.http().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    server.pause(10s);
    res.set_content("never", "text/plain");
  });
  server.http().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    slow_body(server, res, "piece", 40ms, 8);  // about 300 ms of body after a quick head
  });
  server.http().Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/silent");
  });
  server.start();

  for (const char* path : {"/silent", "/redirect"}) {  // a quick redirect does not count as the head
    HttpRequest req = get(server.url(path));
    // In the second round the redirect arrives at once, and the limit must still be in force while
    // /silent keeps the client waiting for the final head.
    req.head_timeout = 150ms;
    const auto start = Clock::now();
    auto res = HttpClient().fetch(req);
    ASSERT_FALSE(res) << path;
    EXPECT_EQ(res.error().kind, HttpErrorKind::HeadTimeout) << path << ": " << res.error().text;
    EXPECT_LT(since(start), 1s);
  }

  // The body takes about twice the 150 ms limit, so this call succeeds only if the clock stops
  // once the head is there.
  HttpRequest req = get(server.url("/trickle"));
  req.head_timeout = 150ms;
  auto res = HttpClient().fetch(req);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->body.size(), 8 * 5u);
}

TEST_F(HttpTest, LowSpeedLimitEndsAStalledBodyOnly) {
  LocalServer server;
  server.http().Get("/stalls", [&](const httplib::Request&, httplib::Response& res) {
    slow_body(server, res, "first", 10s, 2);  // one piece, then silence
  });
  server.http().Get("/steady",
                    [&](const httplib::Request&, httplib::Response& res) { slow_body(server, res, "x", 30ms, 12); });
  server.http().Get("/slow-head", [&](const httplib::Request&, httplib::Response& res) {
    server.pause(400ms);
    res.set_content("late", "text/plain");
  });
  server.start();

  HttpRequest req = get(server.url("/stalls"));
  // The window is 200 ms: /stalls is silent for 10 s after its first piece and so falls below the
  // rate, whereas /steady sends a byte about every 30 ms and stays well above it.
  req.low_speed = {1, 200ms};
  std::string got;
  const auto start = Clock::now();
  auto res = HttpClient().stream(req, {.on_body = [&](std::string_view p) {
                                   got += p;
                                   return true;
                                 }});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Stalled) << res.error().text;
  // What arrived before the stall was already handed to the sink; the error does not take it back.
  EXPECT_EQ(got, "first");
  EXPECT_LT(since(start), 2s);

  // /slow-head is silent for 400 ms, twice the window, and must still pass, so the watch may not
  // begin before the body does.
  for (const char* path : {"/steady", "/slow-head"}) {  // a slow head is the head time-out's business
    HttpRequest ok = get(server.url(path));
    ok.low_speed = {1, 200ms};
    auto done = HttpClient().fetch(ok);
    EXPECT_TRUE(done) << path << ": " << done.error().text;
  }
}

// A piece limit cuts a silence between pieces (the first wait included), never a steady trickle.
TEST_F(HttpTest, PieceTimeoutEndsASilenceBetweenPieces) {
  LocalServer server;
  server.http().Get("/stalls",
                    [&](const httplib::Request&, httplib::Response& res) { slow_body(server, res, "first", 10s, 2); });
  // Twelve pieces 50 ms apart take over half a second in all, more than the 200 ms limit, so the
  // limit has to start anew with each piece.
  server.http().Get("/steady",
                    [&](const httplib::Request&, httplib::Response& res) { slow_body(server, res, "x", 50ms, 12); });
  server.start();

  HttpRequest req = get(server.url("/stalls"));
  req.piece_timeout = 200ms;
  std::string got;
  auto res = HttpClient().stream(req, {.on_body = [&](std::string_view p) {
                                   got += p;
                                   return true;
                                 }});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Stalled) << res.error().text;
  // The first piece came through, so it was the silence after it that ended the call.
  EXPECT_EQ(got, "first");

  HttpRequest ok = get(server.url("/steady"));
  ok.piece_timeout = 200ms;
  auto done = HttpClient().fetch(ok);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->body, std::string(12, 'x'));
}

TEST_F(HttpTest, DroppedConnectionMidBodyIsATransferError) {
  LocalServer server;
  server.http().Get("/drop", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write(std::string(100, 'x').data(), 100);
      return false;  // closes the connection with 900 bytes owed
    });
  });
  server.start();
  // Status and headers arrive intact, yet a body shorter than its Content-Length must be an error
  // and not a success with 100 bytes.
  auto res = HttpClient().fetch(get(server.url("/drop")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Transfer) << res.error().text;
}

// ---- cancellation -------------------------------------------------------------------------------

TEST_F(HttpTest, CancelEndsTheCallWithinASecondWhereverItWaits) {
  LocalServer server;
  server.http().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    server.pause(10s);
    res.set_content("never", "text/plain");
  });
  server.http().Get("/endless",
                    [&](const httplib::Request&, httplib::Response& res) { slow_body(server, res, "piece", 300ms); });
  server.start();
  FullBacklogListener never_accepts;

  struct Case {
    const char* what;
    std::string url;
  };
  // The three addresses hold the call at different stages. /endless sends a piece every 300 ms and
  // the cancel comes after about 150 ms, so there too it falls into a wait between pieces.
  const std::vector<Case> cases = {
      {"connecting", never_accepts.url()},
      {"waiting for the head", server.url("/silent")},
      {"in the body", server.url("/endless")},
  };
  for (const Case& c : cases) {
    auto flag = make_cancel_flag();
    HttpRequest req = get(c.url);
    req.cancel = flag;
    bool piece_after_cancel = false;
    // Atomic because the canceller thread writes it while the main thread is inside stream().
    std::atomic<Clock::time_point> cancelled_at{Clock::time_point::max()};
    std::thread canceller([&] {
      std::this_thread::sleep_for(150ms);
      cancelled_at = Clock::now();
      flag->cancel();
    });
    auto res = HttpClient().stream(req, {.on_body = [&](std::string_view) {
                                     piece_after_cancel = piece_after_cancel || flag->cancelled();
                                     return true;
                                   }});
    // Taken before the join, so that waiting for the canceller is not counted. cancelled_at is
    // read after the join, when it is certain to have been set.
    const auto returned_at = Clock::now();
    canceller.join();
    ASSERT_FALSE(res) << c.what;
    EXPECT_EQ(res.error().kind, HttpErrorKind::Cancelled) << c.what << ": " << res.error().text;
    EXPECT_LT(returned_at - cancelled_at.load(), 1s) << c.what;
    EXPECT_FALSE(piece_after_cancel) << c.what;
  }

  // A flag that is already set when the call begins must stop it before it reaches the network.
  auto flag = make_cancel_flag();
  flag->cancel();
  HttpRequest req = get(server.url("/silent"));
  req.cancel = flag;
  auto res = HttpClient().fetch(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Cancelled);
  // The two are /silent and /endless from the loop; the connecting case went to another listener.
  EXPECT_EQ(server.requests().size(), 2u);  // the one already cancelled never went out
}

// ---- bodies -------------------------------------------------------------------------------------

TEST_F(HttpTest, HeadAndRangeRequests) {
  LocalServer server;
  server.http().Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("0123456789", "application/octet-stream");
  });
  server.start();

  HttpRequest head = get(server.url("/file"));
  // The reply to HEAD announces 10 bytes but brings none, so the client must not wait for a body.
  head.method = HttpMethod::Head;
  auto h = HttpClient().fetch(head);
  ASSERT_TRUE(h) << h.error().text;
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->header("Content-Length"), "10");
  EXPECT_EQ(h->body, "");
  EXPECT_EQ(server.requests().back().method, "HEAD");

  // Both ends of a range are inclusive: 2 to 5 is the four bytes 2345, and 0 to 0 is one byte.
  // Without a last position the range runs to the end, so 7 of 10 bytes gives 789.
  struct Case {
    std::uint64_t first;
    std::optional<std::uint64_t> last;
    std::string header, body, content_range;
  };
  const std::vector<Case> cases = {
      {2, 5, "bytes=2-5", "2345", "bytes 2-5/10"},
      {7, std::nullopt, "bytes=7-", "789", "bytes 7-9/10"},
      {0, 0, "bytes=0-0", "0", "bytes 0-0/10"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(byte_range(c.first, c.last), c.header);
    HttpRequest req = get(server.url("/file"));
    req.headers = {{"Range", byte_range(c.first, c.last)}};
    auto res = HttpClient().fetch(req);
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->status, 206) << c.header;
    EXPECT_EQ(res->body, c.body) << c.header;
    EXPECT_EQ(res->header("content-range"), c.content_range) << c.header;
  }
  EXPECT_EQ(byte_range(1000), "bytes=1000-");
}

TEST_F(HttpTest, BodyCapRefusesLongerBodies) {
  LocalServer server;
  server.http().Get("/thousand", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1000, 'b'), "application/octet-stream");
  });
  server.start();
  // The cap is the largest size still allowed: 1000 lets the 1000-byte body pass and 999 refuses
  // it. A cap of 0 means no limit.
  for (std::uint64_t cap : {0u, 1000u, 999u, 1u}) {
    HttpRequest req = get(server.url("/thousand"));
    req.max_body = cap;
    auto res = HttpClient().fetch(req);
    if (cap == 0 || cap >= 1000) {
      ASSERT_TRUE(res) << cap;
      EXPECT_EQ(res->body.size(), 1000u);
    } else {
      ASSERT_FALSE(res) << cap;
      EXPECT_EQ(res.error().kind, HttpErrorKind::BodyTooLarge);
    }
  }
}

TEST_F(HttpTest, StreamedBodyComesAfterTheHeadAndTheSinkCanStopIt) {
  LocalServer server;
  server.http().Get("/pieces", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Kind", "pieces");
    slow_body(server, res, "abc", 10ms, 5);
  });
  server.start();

  std::vector<std::string> events;
  auto res = HttpClient().stream(
      get(server.url("/pieces")),
      {.on_head =
           [&](const HttpResponse& head) {
             events.push_back("head " + std::to_string(head.status) + " " + head.header("x-kind").value_or("?"));
             return true;
           },
       .on_body =
           [&](std::string_view p) {
             events.emplace_back(p);
             return true;
           }});
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 200);
  // A streamed body goes to the sink alone and is not collected in the response as well.
  EXPECT_EQ(res->body, "");
  // Pieces may be merged or split on the way, so their number is not fixed. The test asks for the
  // head and at least one piece, then compares the joined text.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "head 200 pieces");
  std::string body;
  for (size_t i = 1; i < events.size(); ++i) body += events[i];
  EXPECT_EQ(body, "abcabcabcabcabc");

  int pieces = 0;
  // Builds a sink that counts its calls and gives a fixed answer. go_on is captured by value
  // because the returned lambda outlives the parameter; pieces is shared by reference.
  const auto count_piece = [&](bool go_on) {
    return [&pieces, go_on](std::string_view) {
      ++pieces;
      return go_on;
    };
  };
  HttpBodySink refuse_head{.on_head = [](const HttpResponse&) { return false; }, .on_body = count_piece(true)};
  auto refused_head = HttpClient().stream(get(server.url("/pieces")), refuse_head);
  ASSERT_FALSE(refused_head);
  EXPECT_EQ(refused_head.error().kind, HttpErrorKind::WriteAborted);
  // Refusing the head ends the call before the first piece is delivered.
  EXPECT_EQ(pieces, 0);

  auto refused_piece = HttpClient().stream(get(server.url("/pieces")), {.on_body = count_piece(false)});
  ASSERT_FALSE(refused_piece);
  EXPECT_EQ(refused_piece.error().kind, HttpErrorKind::WriteAborted);
  // The first false is final: no further piece is offered, although the server sends five.
  EXPECT_EQ(pieces, 1);
}

TEST_F(HttpTest, PostBodiesWholeOrStreamed) {
  LocalServer server;
  server.http().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    // The reply lists type, length, transfer encoding and body between bars, so an empty field
    // shows a header that was not sent.
    res.set_content(req.get_header_value("Content-Type") + "|" + req.get_header_value("Content-Length") + "|" +
                        req.get_header_value("Transfer-Encoding") + "|" + req.body,
                    "text/plain");
  });
  server.start();

  HttpRequest whole = get(server.url("/echo"));
  whole.method = HttpMethod::Post;
  whole.headers = {{"Content-Type", "application/json"}};
  whole.body = R"({"a":1})";
  auto res = HttpClient().fetch(whole);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->body, R"(application/json|7||{"a":1})");

  // Makes a reader that hands out one piece per call and ends the body by returning 0. The
  // position sits behind a shared pointer because the lambda is not mutable, and copies of a
  // reader therefore advance together. Each piece is copied whole, so it has to fit in buf.
  auto reader_of = [](std::vector<std::string> pieces) {
    auto next = std::make_shared<size_t>(0);
    return [pieces = std::move(pieces), next](std::span<char> buf) -> Result<std::size_t> {
      if (*next == pieces.size()) return 0;
      const std::string& p = pieces[(*next)++];
      std::copy(p.begin(), p.end(), buf.begin());
      return p.size();
    };
  };
  HttpRequest chunked = get(server.url("/echo"));
  chunked.method = HttpMethod::Post;
  chunked.headers = {{"Content-Type", "text/plain"}};
  // No body_size is given, so the length is unknown at the start and the body goes out chunked,
  // without a Content-Length.
  chunked.body_reader = reader_of({"alpha", "beta", "gamma"});
  res = HttpClient().fetch(chunked);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->body, "text/plain||chunked|alphabetagamma");

  HttpRequest sized = chunked;
  // The copied request still holds the reader that the call above used up, so it needs a fresh
  // one.
  sized.body_reader = reader_of({"alpha", "beta", "gamma"});
  // 5 + 4 + 5 bytes for alpha, beta and gamma; with the size known the body is sent under a
  // Content-Length and not chunked.
  sized.body_size = 14;
  res = HttpClient().fetch(sized);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->body, "text/plain|14||alphabetagamma");

  HttpRequest failing = chunked;
  failing.body_reader = [](std::span<char>) -> Result<std::size_t> { return Err("disk read failed"); };
  res = HttpClient().fetch(failing);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::ReadAborted);
  // The reader's own message reaches the caller unchanged, so the cause of the failure is not
  // hidden behind a general text.
  EXPECT_EQ(res.error().text, "disk read failed");
}

// ---- proxies and connections --------------------------------------------------------------------

TEST_F(HttpTest, ProxyFromTheEnvironmentUnlessNoProxyNamesTheHost) {
  LocalServer proxy;
  proxy.http().Get(".*", text("via proxy"));
  proxy.start();
  LocalServer origin;
  origin.http().Get("/x", text("direct"));
  origin.start();

  ScopedEnv http_proxy("http_proxy", proxy.url(""));
  // The host does not resolve, so the answer must come from the proxy, which does the lookup in
  // place of the client and therefore receives the full address as its target.
  auto proxied = HttpClient().fetch(get("http://example.invalid/x"));
  ASSERT_TRUE(proxied) << proxied.error().text;
  EXPECT_EQ(proxied->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://example.invalid/x");

  ScopedEnv no_proxy("NO_PROXY", "example.test,127.0.0.1");
  auto direct = HttpClient().fetch(get(origin.url("/x")));
  ASSERT_TRUE(direct) << direct.error().text;
  EXPECT_EQ(direct->body, "direct");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(HttpTest, ConcurrentCallsOnOneClientUseTheirOwnConnections) {
  LocalServer server;
  server.http().Get(
      "/part", [&](const httplib::Request&, httplib::Response& res) { slow_body(server, res, "0123456789", 20ms, 5); });
  server.start();

  HttpClientOptions options;
  // Under HTTP/1.1 a connection carries one exchange at a time, so calls that overlap cannot share
  // one.
  options.version = HttpVersion::Http11;
  const HttpClient client(options);
  constexpr int kWorkers = 4;
  // Sized in advance and not resized later, so each thread can write its own element without a
  // lock.
  std::vector<std::string> bodies(kWorkers);
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&, i] {
      auto res = client.fetch(get(server.url("/part")));
      // On failure the error text takes the body's place, so the comparison below prints the
      // reason.
      bodies[i] = res ? res->body : res.error().text;
    });
  }
  for (auto& w : workers) w.join();
  // The client's port identifies a connection: as many different ports as workers means that none
  // was shared.
  std::set<int> ports;
  for (const auto& seen : server.requests()) ports.insert(seen.remote_port);
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += "0123456789";
  for (const auto& body : bodies) EXPECT_EQ(body, expected);
  EXPECT_EQ(ports.size(), static_cast<size_t>(kWorkers));
}

TEST_F(HttpTest, KeptAliveClientReusesItsConnectionOneCallAfterTheOther) {
  LocalServer server;
  server.http().Get("/x", text("x"));
  server.start();
  HttpClientOptions options;
  // With this option three calls in a row must come from one port, that is, over one connection.
  options.keep_alive = true;
  const HttpClient client(options);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.fetch(get(server.url("/x"))));
  std::set<int> ports;
  for (const auto& seen : server.requests()) ports.insert(seen.remote_port);
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(HttpTest, SessionKeepsOneConnectionOfItsOwnUntilAReaderCutsAReplyShort) {
  LocalServer server;
  server.http().Get("/x", text("x"));
  // 8 MiB is far more than arrives in one piece, so most of the reply is still outstanding when
  // the reader stops.
  server.http().Get("/big", text(std::string(8 << 20, 'b')));
  server.start();
  const HttpClient client;  // not kept alive: the sessions keep their connections themselves
  // Reads the newest entry of the server's log, which belongs to the call just made because the
  // calls here run one after another.
  auto port_of_last = [&] { return server.requests().back().remote_port; };

  HttpSession first(client);
  ASSERT_TRUE(first.fetch(get(server.url("/x"))));
  const int kept = port_of_last();
  ASSERT_TRUE(first.fetch(get(server.url("/x"))));
  EXPECT_EQ(port_of_last(), kept);

  // Neither another session nor a direct call on the shared client may borrow the connection that
  // the first session holds.
  HttpSession second(client);
  ASSERT_TRUE(second.fetch(get(server.url("/x"))));
  EXPECT_NE(port_of_last(), kept);
  ASSERT_TRUE(client.fetch(get(server.url("/x"))));
  EXPECT_NE(port_of_last(), kept);

  // The calls made by others in between have not cost the first session its connection.
  ASSERT_TRUE(first.fetch(get(server.url("/x"))));
  EXPECT_EQ(port_of_last(), kept);
  // A reply its reader stops leaves the connection mid-body: it is closed, the next call opens one.
  auto cut = first.stream(get(server.url("/big")), {.on_body = [](std::string_view) { return false; }});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, HttpErrorKind::WriteAborted);
  // The interrupted call itself still went out over the kept connection; the one after it is the
  // first to use another.
  EXPECT_EQ(port_of_last(), kept);
  ASSERT_TRUE(first.fetch(get(server.url("/x"))));
  EXPECT_NE(port_of_last(), kept);
}

TEST_F(HttpTest, SameOriginRedirectsOnly) {
  LocalServer server;
  server.http().Get("/home", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/x", 307); });
  server.http().Get("/x", text("here"));
  server.http().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    // Same server and port under another host name, which already makes it a different origin.
    res.set_redirect(server.url_as("localhost", "/x"), 307);
  });
  server.start();
  HttpClientOptions options;
  options.same_origin_redirects = true;
  const HttpClient client(options);
  auto home = client.fetch(get(server.url("/home")));
  ASSERT_TRUE(home) << home.error().text;
  EXPECT_EQ(home->body, "here");
  HttpRequest away = get(server.url("/away"));
  // A custom header like this would travel along with a followed redirect, so the foreign host
  // must not be contacted at all.
  away.headers = {{"X-Token", "secret"}};
  auto refused = client.fetch(away);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::ForeignRedirect);
  // /home, its /x, /away; the foreign /x never reached (it is the same server under another name).
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests().back().target, "/away");
}

TEST(HttpUrls, ResolveCompareRedactAndStatusTexts) {
  EXPECT_EQ(resolve_url("http://h:8/a/sse", "/messages?s=1"), "http://h:8/messages?s=1");
  // A relative reference replaces the last segment, so sse gives way to msg, while a leading
  // slash, as above, replaces the whole path.
  EXPECT_EQ(resolve_url("http://h:8/a/sse", "msg"), "http://h:8/a/msg");
  EXPECT_EQ(resolve_url("http://h:8/a/sse", "https://o/x"), "https://o/x");
  EXPECT_FALSE(resolve_url("not a url", "/x"));
  // Host names compare without regard to case, and a missing port equals the scheme's default, 80
  // for http.
  EXPECT_TRUE(same_origin("http://h/a", "http://H:80/b"));
  EXPECT_FALSE(same_origin("http://h/a", "http://h:81/a"));
  EXPECT_FALSE(same_origin("http://h/a", "https://h/a"));
  // Hosts are compared by name and not by the address they lead to, so these two differ even on
  // one machine.
  EXPECT_FALSE(same_origin("http://127.0.0.1/a", "http://localhost/a"));
  // The password alone is masked; the user name stays readable, and an address without one comes
  // back unchanged.
  EXPECT_EQ(redact_url_password("http://u:pw@h/x"), "http://u:***@h/x");
  EXPECT_EQ(redact_url_password("http://h/x"), "http://h/x");
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  // A code without a known text keeps its number, so the message still says what the server sent.
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace quillark
