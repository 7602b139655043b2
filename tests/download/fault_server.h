// A small HTTP/1.1 file server on 127.0.0.1 for the download tests and benchmarks, with faults on demand.
//
// It serves named contents (in memory, or a file on disk read piece by piece) honestly: 200 for a plain
// GET, 206 with `Content-Range` for "Range: bytes=a-" / "bytes=a-b", 416 with "bytes */N" past the end.
// Each content has a strong ETag of its own (a content set again gets a new one); a range request whose
// "If-Range" names another gets the whole content with 200, as a file server does. Without validators
// (`set_validators(false)`) no ETag is sent and "If-Range" is ignored, as by servers that keep none.
// A handler may replace any reply with one built from `serve()` and then broken on purpose: a dropped
// connection after some body bytes, a wrong or missing `Content-Range`, a 200 that ignores the range,
// any status with any body and content type, a stall before the head or in the body, a per-connection
// rate limit. Every request is logged. Threads: one accept thread, one thread per connection; all of them
// end in the destructor (open connections are shut down, stalls cut short).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillark::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FaultRequest {
  std::string method;
  std::string target;  // path and query as sent
  HeaderList headers;
  std::optional<std::string> header(std::string_view name) const;  // first match, any letter case
  // The "Range: bytes=a-" or "bytes=a-b" asked for: {a, b} with b = nullopt for an open end.
  std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> range() const;
};

struct FaultReply {
  int status = 200;
  HeaderList headers;  // besides Content-Length / Connection, which the server writes itself
  // The body: `body` itself, or `length` bytes of the served content from `offset`.
  std::string body;
  std::string content;  // name of a served content; empty = use `body`
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool declare_length = true;                // send Content-Length (else close-delimited)
  std::optional<std::uint64_t> drop_after;   // close the connection after this many body bytes
  std::chrono::milliseconds head_delay{0};   // pause before the head
  std::optional<std::uint64_t> stall_after;  // pause once after this many body bytes …
  std::chrono::milliseconds stall_for{0};    // … for this long
  std::uint64_t rate = 0;                    // bytes per second for this body, 0 = unlimited

  FaultReply& header(std::string name, std::string value);
  FaultReply& without_header(std::string_view name);
};

class FaultServer {
 public:
  using Handler = std::function<FaultReply(const FaultRequest&, std::size_t index)>;

  FaultServer();
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path) const;  // "http://127.0.0.1:<port><path>"

  // Contents are served under their path ("/model.gguf"); replacing one changes what later requests get.
  void set_content(const std::string& path, std::string bytes);
  void set_file(const std::string& path, const std::string& disk_path);
  // Every request goes through the handler (default: `serve`); `index` counts requests from 0.
  void set_handler(Handler handler);
  // A per-connection rate limit in bytes per second for honest replies (0 = none).
  void set_rate_limit(std::uint64_t bytes_per_second);
  // Whether honest replies carry the content's ETag and honour "If-Range" (the default).
  void set_validators(bool on);

  // The honest reply to `req`: 404 for an unknown path, else 200 / 206 / 416 as the range asks.
  FaultReply serve(const FaultRequest& req) const;

  std::vector<FaultRequest> requests() const;
  std::size_t request_count() const;
  // Connections accepted so far.
  std::size_t connection_count() const;

 private:
  struct Source;
  void accept_loop();
  void connection(int fd);
  bool write_reply(int fd, const FaultRequest& req, const FaultReply& reply);
  bool pause(std::chrono::milliseconds d);  // false when the server is stopping
  std::shared_ptr<const Source> source(const std::string& path) const;

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  std::map<std::string, std::shared_ptr<const Source>> contents_;
  Handler handler_;
  std::uint64_t rate_ = 0;
  bool validators_ = true;
  std::uint64_t versions_ = 0;
  std::vector<FaultRequest> log_;
  std::size_t connections_ = 0;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
};

// A deterministic pseudo-random byte pattern of `n` bytes (never periodic, practically never zero).
std::string pattern_bytes(std::size_t n, unsigned seed = 1);

}  // namespace quillark::testing
