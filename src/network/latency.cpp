/*
 * Measures how fast download lines answer "/ping", in two ways that share `timed_ping`.
 * `ping_servers` resolves each line's host first, turns the addresses into targets and pings each
 * one pinned to its address, while `test_lines` leaves the choice of address to the client. Both
 * run their requests at once through `run_all`, with one result slot per task fixed beforehand, so
 * the order of the answers does not depend on which request ends first.
 */
#include "network/latency.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "util/runtime.h"
#include "util/url.h"

namespace quillark {
namespace {

using Clock = std::chrono::steady_clock;

HttpClient ping_client(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
  HttpClientOptions options;
  options.connect_timeout = connect;
  options.total_timeout = total;
  return HttpClient(options);
}

}  // namespace

// The buffer has the IPv6 text length, which also holds the shorter IPv4 form. A failed conversion
// gives an empty string.
std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

// IPv4 is tried first and fills only four bytes; the other twelve stay zero, so two equal IPv4
// addresses also compare equal as whole arrays. The IPv6 attempt writes all sixteen.
std::optional<IpAddress> IpAddress::parse(const std::string& text) {
  IpAddress address;
  if (inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) return address;
  address.v6 = true;
  if (inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::vector<IpAddress> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a fixed socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return {};
  std::vector<IpAddress> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    IpAddress address;
    if (a->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      // The address is already in network byte order, so a plain copy gives the order that
      // `IpAddress` sorts by.
      std::memcpy(address.bytes.data(), &sin->sin_addr, 4);
    } else if (a->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      address.v6 = true;
      std::memcpy(address.bytes.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(address);
  }
  // The addresses were copied out above, so the list can go. On a failed lookup the function has
  // already returned, with no list to free.
  freeaddrinfo(found);
  return out;
}

// A first attempt that fails ends the test at once, so a dead line costs one time-out and not
// three. Runs of 40, 25 and 31 ms give 25; 40 ms, a failure and 31 ms give 31.
PingOutcome timed_ping(const HttpClient& client, const std::string& url, const std::string& pinned_address) {
  std::optional<std::uint64_t> best;
  for (int attempt = 0; attempt < 3; ++attempt) {
    HttpRequest request;
    request.url = url;
    request.pinned_address = pinned_address;
    // Starts at 0 for every attempt, so a request that breaks before any head arrives counts as
    // failed and cannot inherit the previous attempt's status.
    long status = 0;
    HttpBodySink sink;
    sink.on_head = [&](const HttpResponse& head) {
      status = head.status;
      // Returning false for a status outside 200..299 stops the request before its body is read.
      return status >= 200 && status <= 299;
    };
    sink.on_body = [](std::string_view) { return true; };
    const auto start = Clock::now();
    (void)client.stream(request, sink);
    const auto end = Clock::now();
    // A reply in 200..299 succeeds even when its body breaks off: a failure while reading the body is
    // passed over, and the time runs to the break.
    const bool ok = status >= 200 && status <= 299;
    if (!ok) {
      if (!best) return {};
      continue;
    }
    const auto ms = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count()));
    best = best ? std::min(*best, ms) : ms;
  }
  // `best` is set here: the first attempt either stored a time or left the function. A time of 0
  // is a valid result, a reply in under one millisecond.
  return {true, *best};
}

std::vector<PingTarget> build_ping_targets(const std::vector<DownloadLine>& lines, const Resolver& resolve) {
  std::vector<PingTarget> targets;
  for (const DownloadLine& line : lines) {
    const auto host = url_host(line.url);
    if (!host) continue;
    // The port only serves the lookup; the targets keep the address alone, and the ping takes its
    // port from the line's URL.
    std::vector<IpAddress> addresses = resolve(*host, 443);
    if (std::any_of(addresses.begin(), addresses.end(), [](const IpAddress& a) { return !a.v6; })) {
      std::erase_if(addresses, [](const IpAddress& a) { return a.v6; });
    }
    // `std::unique` removes only neighbouring duplicates, so the sort has to come first. It also
    // makes the numbering independent of the resolver's order: B, A, B becomes A with index 1 and
    // B with index 2.
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    if (addresses.empty()) {
      // Keeps an unresolved line in the answer, where it shows as failed instead of vanishing.
      targets.push_back({line.url, line.name, *host, 0, std::nullopt});
      continue;
    }
    std::uint64_t index = 0;
    for (const IpAddress& address : addresses) targets.push_back({line.url, line.name, *host, ++index, address});
  }
  return targets;
}

PingResult ping_line_ip(const PingTarget& target, const PingTimeouts& timeouts) {
  PingResult result{target.line, target.line_name, target.index, {}, false, 0};
  // `result` starts out as a failure with an empty `ip`, which is the answer for a target without
  // an address.
  if (!target.address) return result;
  result.ip = target.address->text();
  const HttpClient client = ping_client(timeouts.connect, timeouts.ping_total);
  const PingOutcome outcome = timed_ping(client, target.line + "/ping", result.ip);
  result.ok = outcome.ok;
  result.ms = outcome.ok ? outcome.ms : 0;
  return result;
}

std::vector<PingResult> ping_servers(const std::vector<DownloadLine>& lines, const Resolver& resolve,
                                     const PingTimeouts& timeouts) {
  const std::vector<PingTarget> targets = build_ping_targets(lines, resolve);
  // Sized before the tasks start, so each one assigns to its own element and the vector never
  // reallocates under them. `i` is captured by value because the loop variable is gone when the
  // tasks run.
  std::vector<PingResult> results(targets.size());
  std::vector<std::function<void()>> tasks;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    tasks.emplace_back([&, i] { results[i] = ping_line_ip(targets[i], timeouts); });
  }
  run_all(std::move(tasks));
  return results;
}

Json ping_results_json(const std::vector<PingResult>& results) {
  Json out = Json::array();
  for (const PingResult& r : results) {
    Json entry = Json::object();
    entry["line"] = r.line;
    entry["line_name"] = r.line_name;
    entry["index"] = r.index;
    entry["ip"] = r.ip;
    entry["ok"] = r.ok;
    entry["ms"] = r.ms;
    out.push_back(std::move(entry));
  }
  return out;
}

LineTest test_node(const std::string& url, const std::string& name, const PingTimeouts& timeouts) {
  const HttpClient client = ping_client(timeouts.connect, timeouts.test_total);
  // No address is pinned, so any name lookup the client makes falls inside the measured time,
  // unlike in `ping_line_ip`, where the lookup came earlier.
  const PingOutcome outcome = timed_ping(client, url + "/ping");
  return {url, name, outcome.ok, outcome.ok ? outcome.ms : 0};
}

std::vector<LineTest> test_lines(const std::vector<DownloadLine>& lines, const PingTimeouts& timeouts) {
  std::vector<LineTest> results(lines.size());
  std::vector<std::function<void()>> tasks;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    tasks.emplace_back([&, i] { results[i] = test_node(lines[i].url, lines[i].name, timeouts); });
  }
  run_all(std::move(tasks));
  return results;
}

Json line_tests_json(const std::vector<LineTest>& results) {
  Json out = Json::array();
  for (const LineTest& r : results) {
    Json entry = Json::object();
    entry["url"] = r.url;
    entry["name"] = r.name;
    entry["ok"] = r.ok;
    entry["ms"] = r.ms;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace quillark
