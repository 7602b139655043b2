// Local peers for network tests: real HTTP servers and sockets on 127.0.0.1, never the internet.
//
// `LocalServer` is a cpp-httplib server bound to a free port of 127.0.0.1. The test adds its handlers
// through `http()`, then calls `start()`; the server answers from its own threads until the destructor
// stops it. Every request is recorded before its handler runs, so a test may read `requests()` as soon
// as its client call has returned. Handlers that wait must wait through `pause()` (or `slow_body`), which
// ends early when the server stops, so a test never hangs in its destructor.
//
// The fault helpers give what an HTTP server cannot show: `closed_port()` refuses connections,
// `FullBacklogListener` never completes one, and `RawServer` hands each connection's socket to the
// test, to read the exact bytes a client sent or to answer with bytes that are not HTTP. `ScopedEnv`
// sets or clears an environment variable for one test (proxy variables, for instance) and restores it.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillark::testing {

// One request as the server received it.
struct SeenRequest {
  std::string method;
  std::string target;  // as sent: path and query, or the absolute URL a proxy is asked for
  httplib::Headers headers;
  std::string remote_addr;
  int remote_port = -1;

  // The first value of `name` (any letter case), if the request had it.
  std::optional<std::string> header(const std::string& name) const;
};

class LocalServer {
 public:
  LocalServer();  // bound, not yet answering
  // Bound to another loopback address (127.0.0.2 ...) and, when `port` is not 0, to that port, so two
  // servers on two addresses can share one port (one host name pinned to either address).
  LocalServer(const std::string& address, int port);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Handlers are added here before `start()`.
  httplib::Server& http() { return server_; }
  // Answers requests from now on; returns once the server is listening.
  void start();

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>", or with another host name in place of 127.0.0.1.
  std::string url(std::string_view path = "/") const;
  std::string url_as(std::string_view host, std::string_view path = "/") const;

  std::vector<SeenRequest> requests() const;

  // For handlers: waits `d`; false at once when the server is stopping.
  bool pause(std::chrono::milliseconds d);
  bool stopping() const { return stopping_.load(); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<SeenRequest> seen_;
  std::string address_ = "127.0.0.1";
};

// Answers with a chunked body of `pieces` copies of `piece`, one every `every`, the first at once; the
// body ends early when the client goes away or the server stops.
void slow_body(LocalServer& server, httplib::Response& res, std::string piece, std::chrono::milliseconds every,
               std::size_t pieces = static_cast<std::size_t>(-1));

// A port of 127.0.0.1 on which nothing listens: connections are refused.
int closed_port();

// A listening socket of 127.0.0.1 whose accept queue is already full (one connection waits, never
// accepted), so a new connection's handshake never completes: a connect time-out on demand.
class FullBacklogListener {
 public:
  FullBacklogListener();
  ~FullBacklogListener();
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const;

 private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

// A bare TCP server on 127.0.0.1. Each connection goes to `handler` on the server's one thread, one at
// a time; afterwards the server stops sending, waits briefly for the client to close, and closes.
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd)> handler);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "/", std::string_view scheme = "http") const;

 private:
  std::function<void(int)> handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// For RawServer handlers: reads until `end` has arrived (an empty `end`: until the first bytes), the
// peer closes, or `limit` passes; returns what was read.
std::string read_until(int fd, std::string_view end, std::chrono::milliseconds limit = std::chrono::seconds(2));
bool write_all(int fd, std::string_view bytes);

// Sets (or with nullopt removes) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace quillark::testing
