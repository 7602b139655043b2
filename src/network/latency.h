// Latency tests of the download lines: `ping_servers` (every server address behind every line, each
// reached with the line's host pinned to it) and `test_lines` (every entry of the line list through
// normal name resolution), both timed by `timed_ping`.
//
// Both take the lines as their callers built them from a settings snapshot and answer one entry per
// target in target order, whatever order the requests end in. They change nothing, send no events and
// never fail: every failure shows as `ok` false, `ms` 0. They block their thread (the lookups one after
// another, then all pings at once on the task runtime); call them from a task. Safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "network/lines.h"
#include "util/http.h"
#include "util/json.h"

namespace quillark {

// An IPv4 or IPv6 address. Ordered as the ping list wants it: IPv4 before IPv6, each by its bytes in
// network order (so IPv4 as one big-endian number, IPv6 by its 16-bit groups from the left).
struct IpAddress {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};  // IPv4 uses the first four

  // Dotted decimal, or the RFC 5952 form.
  std::string text() const;
  // The address written in `text` as a whole (inet_pton), or none.
  static std::optional<IpAddress> parse(const std::string& text);

  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

// Every address `host` resolves to for `port`; empty when the lookup fails. Blocks.
using Resolver = std::function<std::vector<IpAddress>(const std::string& host, std::uint16_t port)>;

// getaddrinfo (an IP literal resolves to itself without a query).
std::vector<IpAddress> system_resolve(const std::string& host, std::uint16_t port);

struct PingTimeouts {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds ping_total{7000};  // per request of `ping_servers`
  std::chrono::milliseconds test_total{8000};  // per request of `test_lines`
};

struct PingOutcome {
  bool ok = false;
  std::uint64_t ms = 0;
};

// Up to three GETs of `url` on `client`, one after another. A failure (transport error or a status
// outside 200..299) before any success ends the test as not ok; after a success it is passed over. A
// success reads the body to its end (a broken body still counts) and measures whole milliseconds,
// rounded down, from just before the request to the end of the body; the answer is the smallest.
// `pinned_address`, when set, is the address the client connects to for the URL's host.
PingOutcome timed_ping(const HttpClient& client, const std::string& url, const std::string& pinned_address = {});

// One line and one of its server addresses (index from 1), or the line alone (index 0, no address)
// when its host resolved to nothing.
struct PingTarget {
  std::string line;
  std::string line_name;
  std::string host;
  std::uint64_t index = 0;
  std::optional<IpAddress> address;
};

// The targets of `lines` in order: a line without a host is left out; a line's addresses without IPv6
// when any IPv4 is among them, sorted, duplicates removed. Lookups one line after another.
std::vector<PingTarget> build_ping_targets(const std::vector<DownloadLine>& lines, const Resolver& resolve);

struct PingResult {
  std::string line;
  std::string line_name;
  std::uint64_t index = 0;
  std::string ip;
  bool ok = false;
  std::uint64_t ms = 0;
};

// "<line>/ping" through the target's address (the host pinned to it); no request without an address.
PingResult ping_line_ip(const PingTarget& target, const PingTimeouts& timeouts = {});

// The targets of `lines` (stored order), all pinged at once; results in target order.
std::vector<PingResult> ping_servers(const std::vector<DownloadLine>& lines, const Resolver& resolve = system_resolve,
                                     const PingTimeouts& timeouts = {});

// {"line","line_name","index","ip","ok","ms"} per result.
Json ping_results_json(const std::vector<PingResult>& results);

struct LineTest {
  std::string url;
  std::string name;
  bool ok = false;
  std::uint64_t ms = 0;
};

// "<url>/ping" through normal name resolution.
LineTest test_node(const std::string& url, const std::string& name, const PingTimeouts& timeouts = {});

// Every entry of `lines` (the download order, preferred first) tested at once; results in that order.
std::vector<LineTest> test_lines(const std::vector<DownloadLine>& lines, const PingTimeouts& timeouts = {});

// {"url","name","ok","ms"} per result.
Json line_tests_json(const std::vector<LineTest>& results);

}  // namespace quillark
