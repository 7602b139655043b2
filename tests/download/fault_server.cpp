/*
 * Runs a small HTTP/1.1 server on the loopback address that can delay, throttle, stall or cut its
 * replies on request. One thread accepts connections and gives each its own worker, which parses a
 * request head, logs it, and gets a FaultReply from the installed handler or, without one, from
 * serve(). write_reply() then sends that reply with its faults and tells the worker whether the
 * connection can carry another request. Contents, settings, the log and the list of open sockets
 * are shared under one mutex, which is released before a handler runs or bytes are sent. The
 * destructor wakes whatever blocks and joins all threads.
 */
#include "fault_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quillark::testing {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The casts matter: std::tolower is undefined for a negative char, which a non-ASCII byte can
  // be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return std::string(v);
}

// Loops because send() may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into a false result; without it SIGPIPE could end the whole test process.
bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    // clang-format off
    case 200: return "OK";
    case 206: return "Partial Content";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
      // clang-format on
  }
}

}  // namespace

// One version of a content, not changed once it is in contents_. A non-empty disk_path selects
// reading from disk. Replies hold it by shared_ptr, so replacing a path's content leaves a reply
// in progress on the old version.
struct FaultServer::Source {
  std::string bytes;      // in memory, or
  std::string disk_path;  // a file read piece by piece
  std::uint64_t size = 0;
  std::string etag;
};

std::optional<std::string> FaultRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Accepts one range with an explicit start: "bytes=0-499" gives {0, 499} and "bytes=100-" gives
// {100, none}. A suffix range such as "bytes=-500", a list with commas, or a number that
// std::stoull rejects gives nullopt, which serve() answers with the whole content.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> FaultRequest::range() const {
  const auto v = header("Range");
  if (!v || v->rfind("bytes=", 0) != 0) return std::nullopt;
  const std::string spec = v->substr(6);
  const auto dash = spec.find('-');
  if (dash == std::string::npos || dash == 0 || spec.find(',') != std::string::npos) return std::nullopt;
  try {
    const std::uint64_t a = std::stoull(spec.substr(0, dash));
    const std::string rest = spec.substr(dash + 1);
    if (rest.empty()) return std::pair{a, std::optional<std::uint64_t>{}};
    return std::pair{a, std::optional<std::uint64_t>{std::stoull(rest)}};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Replaces a header of the same name in any letter case, so a handler can adjust a reply from
// serve() without sending the header twice. The removal must come before name is moved from.
FaultReply& FaultReply::header(std::string name, std::string value) {
  without_header(name);
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

FaultReply& FaultReply::without_header(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
  return *this;
}

FaultServer::FaultServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname() reads back below, so several
  // servers can run at once.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 128) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses listen_fd_. The socket already listens, so clients can
  // connect as soon as the constructor returns.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FaultServer::~FaultServer() {
  {
    // Setting the flag and shutting the sockets down under one lock pairs with accept_loop(): a
    // new connection is either in open_fds_ here or is refused there. The shutdown wakes workers
    // blocked in recv() or send().
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before the listening socket is closed, so its number cannot be reused while accept4()
  // may still use it, and before workers_ is taken, since only this thread adds to it.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  // Joined without the lock, because each worker needs mu_ to take its socket off the list before
  // it ends.
  for (auto& t : workers) t.join();
}

// Counts accepted connections, not requests: three requests over one kept connection give 1 here
// and 3 in request_count().
std::size_t FaultServer::connection_count() const {
  std::lock_guard lock(mu_);
  return connections_;
}

std::string FaultServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FaultServer::set_content(const std::string& path, std::string bytes) {
  auto s = std::make_shared<Source>();
  s->size = bytes.size();
  s->bytes = std::move(bytes);
  std::lock_guard lock(mu_);
  // The counter makes the tag differ even when the same bytes are set again; a third version of
  // 1000 bytes gets "v3-1000" in quotes.
  s->etag = "\"v" + std::to_string(++versions_) + "-" + std::to_string(s->size) + "\"";
  contents_[path] = std::move(s);
}

void FaultServer::set_validators(bool on) {
  std::lock_guard lock(mu_);
  validators_ = on;
}

void FaultServer::set_file(const std::string& path, const std::string& disk_path) {
  auto s = std::make_shared<Source>();
  s->disk_path = disk_path;
  int fd = ::open(disk_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + disk_path);
  // The size is fixed now, while the bytes are read from disk anew for each reply, so the file
  // must stay in place and keep its length.
  s->size = static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END));
  ::close(fd);
  std::lock_guard lock(mu_);
  s->etag = "\"v" + std::to_string(++versions_) + "-" + std::to_string(s->size) + "\"";
  contents_[path] = std::move(s);
}

void FaultServer::set_handler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

// Read by serve() for each reply, so it affects later replies only; 0 means no limit.
void FaultServer::set_rate_limit(std::uint64_t bytes_per_second) {
  std::lock_guard lock(mu_);
  rate_ = bytes_per_second;
}

std::shared_ptr<const FaultServer::Source> FaultServer::source(const std::string& path) const {
  std::lock_guard lock(mu_);
  const auto it = contents_.find(path);
  return it == contents_.end() ? nullptr : it->second;
}

FaultReply FaultServer::serve(const FaultRequest& req) const {
  FaultReply reply;
  const std::string path = req.target.substr(0, req.target.find('?'));
  // source() locks mu_ itself, so serve() must not hold it here.
  const auto src = source(path);
  if (!src) {
    reply.status = 404;
    reply.body = "not found";
    reply.header("Content-Type", "text/plain");
    return reply;
  }
  bool validators = false;
  {
    std::lock_guard lock(mu_);
    reply.rate = rate_;
    validators = validators_;
  }
  reply.content = path;
  reply.header("Content-Type", "application/octet-stream");
  reply.header("Accept-Ranges", "bytes");
  if (validators) reply.header("ETag", src->etag);
  auto range = req.range();
  // With validators off, If-Range is ignored and the range is served even if the content has
  // changed since.
  if (const auto if_range = req.header("If-Range"); validators && range && if_range && *if_range != src->etag) {
    range.reset();  // another version than the client's: the whole of this one
  }
  if (!range) {
    reply.length = src->size;
    return reply;
  }
  const auto [first, last_opt] = *range;
  // Also catches every range on empty content, so size - 1 below cannot wrap around.
  if (first >= src->size) {
    reply.status = 416;
    reply.content.clear();
    reply.header("Content-Range", "bytes */" + std::to_string(src->size));
    return reply;
  }
  // An end past the content is cut to its last byte: for 1000 bytes, "bytes=900-5000" gives last
  // 999, length 100 and "bytes 900-999/1000".
  const std::uint64_t last = std::min(last_opt.value_or(src->size - 1), src->size - 1);
  reply.status = 206;
  reply.offset = first;
  reply.length = last - first + 1;
  reply.header("Content-Range",
               "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(src->size));
  return reply;
}

std::vector<FaultRequest> FaultServer::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::size_t FaultServer::request_count() const {
  std::lock_guard lock(mu_);
  return log_.size();
}

// Returns true after the full wait and false once the server is stopping, at once if it already
// is. The wait releases mu_, so other connections go on meanwhile.
bool FaultServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void FaultServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { connection(fd); });
  }
}

void FaultServer::connection(int fd) {
  std::string buffer;
  char chunk[8192];
  for (;;) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) goto done;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    FaultRequest req;
    {
      const std::string head = buffer.substr(0, head_end);
      // Only the head is removed; bytes already received after it start the next request. Requests
      // are therefore expected to have no body.
      buffer.erase(0, head_end + 4);
      std::size_t line_end = head.find("\r\n");
      const std::string request_line = head.substr(0, line_end);
      const auto sp1 = request_line.find(' ');
      const auto sp2 = request_line.rfind(' ');
      req.method = request_line.substr(0, sp1);
      req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      // Each pass takes one header line. The last has no line end, since the head was cut before
      // the blank line, so npos means the rest of the string.
      while (line_end != std::string::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line =
            head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = line.find(':');
        if (colon != std::string::npos) req.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
      }
    }
    Handler handler;
    std::size_t index;
    {
      std::lock_guard lock(mu_);
      // Taken under the same lock as the push, so each request gets its own index, from 0, across
      // all connections.
      index = log_.size();
      log_.push_back(req);
      handler = handler_;
    }
    // Called without the lock, so a handler may itself call serve() or other methods that take
    // mu_.
    const FaultReply reply = handler ? handler(req, index) : serve(req);
    if (!write_reply(fd, req, reply)) break;
    const auto conn = req.header("Connection");
    if (conn && iequals(*conn, "close")) break;
  }
done : {
  std::lock_guard lock(mu_);
  // Taken off the list before the close; otherwise the destructor could shut down an unrelated
  // descriptor that got the same number.
  std::erase(open_fds_, fd);
}
  ::close(fd);
}

bool FaultServer::write_reply(int fd, const FaultRequest& req, const FaultReply& reply) {
  if (reply.head_delay.count() > 0 && !pause(reply.head_delay)) return false;
  std::shared_ptr<const Source> src;
  std::uint64_t body_len = reply.body.size();
  if (!reply.content.empty()) {
    src = source(reply.content);
    // Clamped to what the content holds: size 1000, offset 900, length 500 gives 100, and an
    // offset past the end gives 0.
    body_len = src ? std::min(reply.length, src->size - std::min(reply.offset, src->size)) : 0;
  }
  // Without Content-Length the client can tell the end of the body only by the close, and a
  // dropped reply ends in a close too.
  const bool keep_open = reply.declare_length && !reply.drop_after;
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  if (reply.declare_length) head += "Content-Length: " + std::to_string(body_len) + "\r\n";
  head += keep_open ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!send_all(fd, head.data(), head.size())) return false;
  if (req.method == "HEAD") return keep_open;

  // The head has already declared the full body_len, so a smaller drop_after makes the client see
  // a body cut short.
  std::uint64_t limit = reply.drop_after ? std::min(*reply.drop_after, body_len) : body_len;
  int file_fd = -1;
  if (src && !src->disk_path.empty()) file_fd = ::open(src->disk_path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> piece(64 * 1024);
  // About a fiftieth of a second of data per piece, for a smooth rate: 1000000 bytes per second
  // gives 20000. Slow rates still send at least 1024, and the buffer size is the upper bound.
  const std::size_t step =
      reply.rate ? std::max<std::size_t>(1024, std::min<std::size_t>(piece.size(), reply.rate / 50)) : piece.size();
  const auto started = std::chrono::steady_clock::now();
  bool stalled = false;
  bool ok = true;
  std::uint64_t sent = 0;
  while (sent < limit && !stopping_) {
    if (reply.stall_after && !stalled && sent >= *reply.stall_after) {
      stalled = true;
      if (!pause(reply.stall_for)) {
        ok = false;
        break;
      }
    }
    std::uint64_t n = std::min<std::uint64_t>(step, limit - sent);
    // Ends the piece exactly at the stall point: with stall_after 1000, the first 1000 bytes go
    // out, then the pause, then the rest.
    if (reply.stall_after && !stalled && sent < *reply.stall_after) n = std::min(n, *reply.stall_after - sent);
    const char* data;
    if (!src) {
      data = reply.body.data() + sent;
    } else if (file_fd >= 0) {
      ssize_t r = ::pread(file_fd, piece.data(), n, static_cast<off_t>(reply.offset + sent));
      if (r <= 0) {
        ok = false;
        break;
      }
      n = static_cast<std::uint64_t>(r);
      data = piece.data();
    } else {
      data = src->bytes.data() + reply.offset + sent;
    }
    if (!send_all(fd, data, n)) {
      ok = false;
      break;
    }
    sent += n;
    if (reply.rate) {
      // Due times count from the start of the body, not from the last piece, so rounding and slow
      // sends do not add up.
      const auto due = started + std::chrono::microseconds(sent * 1000000 / reply.rate);
      const auto now = std::chrono::steady_clock::now();
      if (due > now && !pause(std::chrono::duration_cast<std::chrono::milliseconds>(due - now))) {
        ok = false;
        break;
      }
    }
  }
  if (file_fd >= 0) ::close(file_fd);
  // The connection is reused only after a complete body; after a short one the client would take
  // the next head for missing body bytes.
  return ok && keep_open && sent == body_len;
}

std::string pattern_bytes(std::size_t n, unsigned seed) {
  // splitmix64, eight bytes per step: never periodic within a test file, so bytes written at a wrong
  // offset never match the bytes that belong there.
  std::string s(n, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull * (seed + 1);
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // The last step copies only what is left: for n = 10, eight bytes and then two. A shorter
    // result is thus a prefix of a longer one with the same seed.
    std::memcpy(s.data() + i, &z, std::min<std::size_t>(8, n - i));
  }
  return s;
}

}  // namespace quillark::testing
