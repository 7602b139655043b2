/*
 * Provides the servers and sockets that network tests talk to, all bound before their constructors
 * return, so a port is known before any client connects. The HTTP server records each request
 * under a mutex and then lets normal routing go on; its waiting handlers share that mutex and a
 * condition variable with the destructor. The raw server runs its handler on one thread, between
 * accepting a connection and closing it. The remaining helpers read and write sockets within
 * limits or restore environment variables.
 */
#include "local_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace quillark::testing {
namespace {

// A TCP socket bound to 127.0.0.1 at a free port; returns the descriptor and stores the port.
int bind_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reports which port it was.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Reads and drops whatever arrives until the peer closes or `limit` passes.
void drain(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    // Each wait gets only the time left, so a peer that keeps sending cannot stretch the limit:
    // when data arrives after 200 of 500 ms, the next wait is at most 300 ms.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

std::string loopback_url(std::string_view host, int port, std::string_view path) {
  return "http://" + std::string(host) + ":" + std::to_string(port) + std::string(path);
}

}  // namespace

std::optional<std::string> SeenRequest::header(const std::string& name) const {
  auto it = headers.find(name);  // httplib::Headers compares names without letter case
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

LocalServer::LocalServer() : LocalServer("127.0.0.1", 0) {}

LocalServer::LocalServer(const std::string& address, int port) : address_(address) {
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    // Handlers run on the server's own threads while the test may be reading the list, so both
    // sides take the lock.
    std::lock_guard lock(mutex_);
    seen_.push_back({req.method, req.target, req.headers, req.remote_addr, req.remote_port});
    // Tells httplib that nothing was answered here, so the test's own handler still runs.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  if (port == 0) {
    port_ = server_.bind_to_any_port(address);
  } else {
    port_ = server_.bind_to_port(address, port) ? port : -1;
  }
  if (port_ <= 0) throw std::runtime_error("LocalServer: cannot bind " + address);
}

void LocalServer::start() {
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LocalServer::~LocalServer() {
  {
    // The flag is atomic, yet it is set under the mutex: otherwise a pause that has just checked
    // it but not yet begun to wait would miss the notification and sleep its full time.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  server_.stop();
  // Joining comes after the wake-up and the stop, because a handler still in a pause would hold up
  // the server thread.
  if (thread_.joinable()) thread_.join();
}

std::string LocalServer::url(std::string_view path) const { return loopback_url(address_, port_, path); }

std::string LocalServer::url_as(std::string_view host, std::string_view path) const {
  return loopback_url(host, port_, path);
}

std::vector<SeenRequest> LocalServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

bool LocalServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // The wait gives the predicate's final value, so a full pause returns true and a stop returns
  // false.
  return !wake_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void slow_body(LocalServer& server, httplib::Response& res, std::string piece, std::chrono::milliseconds every,
               std::size_t pieces) {
  // Shared, because httplib keeps the provider in a std::function, which may be copied; all copies
  // must count the same pieces.
  auto sent = std::make_shared<std::size_t>(0);
  auto provider = [&server, piece = std::move(piece), every, pieces, sent](size_t, httplib::DataSink& sink) {
    if (*sent == pieces) {
      sink.done();
      return true;
    }
    // Skips the wait before the first piece; with 3 pieces there are 2 pauses. Returning false
    // ends the body early.
    if (*sent > 0 && !server.pause(every)) return false;
    if (!sink.is_writable() || !sink.write(piece.data(), piece.size())) return false;
    ++*sent;
    return true;
  };
  res.set_chunked_content_provider("application/octet-stream", std::move(provider));
}

int closed_port() {
  int port = 0;
  ::close(bind_loopback(port));
  return port;
}

FullBacklogListener::FullBacklogListener() {
  listener_ = bind_loopback(port_);
  // Backlog 0 holds one connection that nobody accepts; once it is there, new handshakes are dropped.
  if (::listen(listener_, 0) != 0) {
    ::close(listener_);
    throw std::runtime_error("listen failed");
  }
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (filler_ >= 0) ::close(filler_);
    ::close(listener_);
    throw std::runtime_error("cannot fill the accept queue");
  }
}

FullBacklogListener::~FullBacklogListener() {
  if (filler_ >= 0) ::close(filler_);
  if (listener_ >= 0) ::close(listener_);
}

std::string FullBacklogListener::url(std::string_view path) const { return loopback_url("127.0.0.1", port_, path); }

RawServer::RawServer(std::function<void(int fd)> handler) : handler_(std::move(handler)) {
  listener_ = bind_loopback(port_);
  if (::listen(listener_, 16) != 0) {
    ::close(listener_);
    throw std::runtime_error("listen failed");
  }
  thread_ = std::thread([this] {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;  // the listener was shut down
      }
      // The descriptor stays the server's: it is closed below, so a handler must not close it. The
      // next connection waits until this handler returns, and so does the destructor.
      handler_(fd);
      ::shutdown(fd, SHUT_WR);
      drain(fd, std::chrono::milliseconds(500));  // let the client read and close first
      ::close(fd);
    }
  });
}

RawServer::~RawServer() {
  // Set before the shutdown, so the loop also ends when the thread is busy with a handler rather
  // than blocked in accept. The listener is closed only after the join, while no thread can still
  // use its number.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);  // wakes the blocked accept
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

std::string RawServer::url(std::string_view path, std::string_view scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string read_until(int fd, std::string_view end, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string got;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return got;
    pollfd p{fd, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the top, where the deadline check decides
    // whether to return.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
    // Searches everything read so far, not just the last chunk, so an end mark split over two
    // reads is found. Bytes that arrived behind the mark are returned too.
    if (end.empty() || got.find(end) != std::string::npos) return got;
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a client that has closed its side would raise SIGPIPE and end the test
    // process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A send may take only part of the bytes: if 3 of 10 went out, the loop goes on with the other
    // 7.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied into a string before the change, since the pointer from getenv may not survive setenv.
  // An unset variable leaves saved_ empty, and the destructor then removes the variable; one set
  // to an empty text gets that text back.
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace quillark::testing
