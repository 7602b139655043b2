// The latency tests against real servers on 127.0.0.2 and 127.0.0.3 sharing one port, reached through
// a host name that an injected resolver maps to them.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "network/latency.h"
#include "support/local_server.h"

namespace quillark {
namespace {

using namespace std::chrono_literals;
using testing::LocalServer;

// Covers address parsing, the expansion of lines into numbered ping targets, and the timing of
// /ping requests to those targets or to plain line URLs. Injected resolvers replace DNS, so the
// tests decide which addresses a host has, and the local servers count requests to show how many
// attempts were made. The rule running through the timing tests is three attempts, cut short when
// the first one fails, with the smallest time as the answer. The helper here dereferences the
// parse result unchecked, so it must be given a valid address.
IpAddress ip(const std::string& text) { return *IpAddress::parse(text); }

TEST(IpAddress, ParsesOnlyWholeAddressesAndWritesTheStandardForm) {
  EXPECT_EQ(ip("10.0.0.1").text(), "10.0.0.1");
  EXPECT_EQ(ip("2001:0db8:0000:0000:0000:0000:0000:0001").text(), "2001:db8::1");
  // Nothing is trimmed and nothing may be left over: a space on either side, a missing fourth
  // number or a trailing letter each make the whole text fail, and a host name is not looked up.
  for (const char* bad : {"", " 10.0.0.1", "10.0.0.1 ", "10.0.0", "10.0.0.1x", "host.example"}) {
    EXPECT_FALSE(IpAddress::parse(bad)) << bad;
  }
}

TEST(PingTargets, ResolvedAddressesAreFilteredSortedAndNumbered) {
  const std::map<std::string, std::vector<std::string>> table = {
      {"multi.test", {"10.0.0.9", "::1", "10.0.0.2", "10.0.0.9", "9.255.255.255"}},
      {"six.test", {"2001:db8::2", "2001:db8::1", "2001:db8::2"}},
      {"same.test", {"10.0.0.2"}},
  };
  std::vector<std::string> asked;
  const Resolver resolve = [&](const std::string& host, std::uint16_t port) {
    // The resolver is asked with 443 even for multi.test, whose URL names port 8443.
    EXPECT_EQ(port, 443);
    asked.push_back(host);
    std::vector<IpAddress> out;
    if (auto it = table.find(host); it != table.end()) {
      for (const auto& a : it->second) out.push_back(ip(a));
    }
    return out;
  };
  // Each entry tries one shape of line: several addresses, no scheme, IPv6 only, a name that
  // resolves to nothing, an address another line already has, and a URL with an empty host.
  const auto targets = build_ping_targets({{"线路1", "https://multi.test:8443/base"},
                                           {"线路2", "no-scheme.test"},
                                           {"线路3", "https://six.test"},
                                           {"线路4", "https://nowhere.test"},
                                           {"线路5", "https://same.test/"},
                                           {"线路6", "https:///empty-host"}},
                                          resolve);
  std::vector<std::tuple<std::string, std::uint64_t, std::string>> got;
  for (const auto& t : targets) got.emplace_back(t.line_name, t.index, t.address ? t.address->text() : "");
  const std::vector<std::tuple<std::string, std::uint64_t, std::string>> want = {
      {"线路1", 1, "9.255.255.255"}, {"线路1", 2, "10.0.0.2"}, {"线路1", 3, "10.0.0.9"}, {"线路3", 1, "2001:db8::1"},
      {"线路3", 2, "2001:db8::2"},   {"线路4", 0, ""},         {"线路5", 1, "10.0.0.2"},
  };
  EXPECT_EQ(got, want);
  // Lines without a usable host never reach the resolver; the others are asked once each, in list
  // order.
  EXPECT_EQ(asked, (std::vector<std::string>{"multi.test", "six.test", "nowhere.test", "same.test"}));
}

// Two servers, one per loopback address, on one port; each counts its /ping requests.
class PingServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = std::make_unique<LocalServer>("127.0.0.2", 0);
    // The first server gets a free port from the system (port 0) and the second must reuse it,
    // because a line's URL carries one port for all its addresses. The first therefore has to be
    // created before the second.
    second_ = std::make_unique<LocalServer>("127.0.0.3", first_->port());
    first_->http().Get("/ping",
                       [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    second_->http().Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    first_->start();
    second_->start();
    line_ = "http://lines.test:" + std::to_string(first_->port());
  }

  std::unique_ptr<LocalServer> first_;
  std::unique_ptr<LocalServer> second_;
  std::string line_;
};

TEST_F(PingServersTest, EveryAddressIsPingedThroughTheLinesOwnHostName) {
  const Resolver resolve = [](const std::string& host, std::uint16_t) {
    if (host != "lines.test") return std::vector<IpAddress>{};
    // Given out of order and with ::1 added, so the results below also show the sorting and the
    // dropped address.
    return std::vector<IpAddress>{ip("127.0.0.3"), ip("127.0.0.2"), ip("::1")};
  };
  const auto results = ping_servers({{"线路1", line_}, {"线路2", "https://unresolvable.test"}}, resolve);
  ASSERT_EQ(results.size(), 3u);
  // The time differs from run to run, so the expected text takes it from the result itself; the
  // other fields are fixed.
  EXPECT_EQ(write_json_compact(ping_results_json({results[0]})),
            R"([{"line":")" + line_ + R"(","line_name":"线路1","index":1,"ip":"127.0.0.2","ok":true,"ms":)" +
                std::to_string(results[0].ms) + "}]");
  EXPECT_EQ(results[1].ip, "127.0.0.3");
  EXPECT_FALSE(results[1].ok);
  EXPECT_EQ(results[1].ms, 0u);
  // The unresolvable line is still reported, as a failed entry with index 0 and an empty address.
  EXPECT_EQ(results[2].index, 0u);
  EXPECT_EQ(results[2].ip, "");
  EXPECT_FALSE(results[2].ok);

  // Three attempts on the live server, one on the server that answered 404; the host name travelled.
  const auto live = first_->requests();
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[0].header("Host"), "lines.test:" + std::to_string(first_->port()));
  EXPECT_EQ(second_->requests().size(), 1u);
}

TEST(PingServers, NoLinesNoResults) { EXPECT_TRUE(ping_servers({}, system_resolve).empty()); }

class TimedPingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.http().Get("/ping", [this](const httplib::Request&, httplib::Response& res) {
      // n is the request's number from 0, and the script picks which numbers are slow, failing or
      // cut short. The counter is atomic because the handler runs on a server thread while the
      // test reads it.
      const int n = count_++;
      if (script_ == "fast-second" && n != 1) server_.pause(600ms);
      if (script_ == "then-fail" && n > 0) res.status = 503;
      if (script_ == "fail-first") res.status = 503;
      if (script_ != "broken" || n > 0) {
        res.set_content("pong", "text/plain");
        return;
      }
      // A body announced longer than it is: the connection closes mid-body.
      res.set_content_provider(1000, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
        // Two bytes of the announced 1000 go out, then returning false makes httplib give up on
        // the body.
        sink.write("po", 2);
        return false;
      });
    });
    server_.start();
  }

  PingOutcome ping() {
    HttpClientOptions options;
    // Well above the 600 ms pauses, so a paused attempt is slow but does not fail.
    options.total_timeout = 3s;
    return timed_ping(HttpClient(options), server_.url("/ping"));
  }

  LocalServer server_;
  std::atomic<int> count_{0};
  std::string script_;
};

TEST_F(TimedPingTest, TheSmallestOfThreeAttemptsIsTheAnswer) {
  script_ = "fast-second";
  const PingOutcome outcome = ping();
  EXPECT_TRUE(outcome.ok);
  // Attempts 1 and 3 take at least 600 ms each, so an average, or the first or last time, would
  // miss this bound; only the minimum meets it.
  EXPECT_LT(outcome.ms, 600u);  // the second, unpaused attempt
  EXPECT_EQ(count_, 3);
}

TEST_F(TimedPingTest, AFailureBeforeAnySuccessEndsAtOnce) {
  script_ = "fail-first";
  const PingOutcome outcome = ping();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.ms, 0u);
  EXPECT_EQ(count_, 1);
}

TEST_F(TimedPingTest, FailuresAfterASuccessArePassedOver) {
  script_ = "then-fail";
  EXPECT_TRUE(ping().ok);
  // The second and third attempts answer 503, yet both are still made and the first one's success
  // stands.
  EXPECT_EQ(count_, 3);
}

TEST_F(TimedPingTest, ABodyThatBreaksOffStillCounts) {
  script_ = "broken";
  EXPECT_TRUE(ping().ok);
}

TEST(TestLines, OneEntryPerLineInOrderWhateverItsUrl) {
  LocalServer up;
  up.http().Get("/base/ping",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
  LocalServer busy;
  busy.http().Get("/base/ping", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  up.start();
  busy.start();
  // The failing line comes first, so sorting by speed or success would show. Unlike in
  // build_ping_targets, a URL without a scheme keeps its entry, marked as failed.
  const auto results = test_lines({{"B", busy.url("/base")}, {"A", up.url("/base")}, {"C", "no-scheme"}});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(write_json_compact(line_tests_json({results[0], results[2]})),
            R"([{"url":")" + busy.url("/base") +
                R"(","name":"B","ok":false,"ms":0},{"url":"no-scheme","name":"C","ok":false,"ms":0}])");
  EXPECT_TRUE(results[1].ok);
  EXPECT_EQ(busy.requests().size(), 1u);
  EXPECT_EQ(up.requests().size(), 3u);
  // "/ping" is appended to the line's own path rather than replacing it.
  EXPECT_EQ(up.requests()[0].target, "/base/ping");
}

}  // namespace
}  // namespace quillark
