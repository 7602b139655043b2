// The engines' loopback port: the pick over a range with held ports, the claimed pick that passes over
// another process's live claim, the check whether an ended engine lost its port (by its log, or by a
// live listener on it, never by a closed one), and whether a running engine shares its port with
// another process's listener.
#include "platform/loopback_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/temp_dir.h"

namespace quillark {
namespace {

// A socket on 127.0.0.1, closed with the test.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

std::uint16_t port_of(const Socket& socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A listener on `port` (0: a port the system chose), with the shared-port option when `shared`.
Socket listener(std::uint16_t port = 0, bool shared = false) {
  Socket socket;
  const int yes = 1;
  if (shared) EXPECT_EQ(::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes), 0);
  const sockaddr_in address = loopback(port);
  EXPECT_EQ(::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(socket.fd(), 4), 0);
  return socket;
}

TEST(LoopbackPort, ThePickPassesOverHeldPortsAndStaysInItsRange) {
  const Socket held = listener();
  const std::uint16_t port = port_of(held);
  EXPECT_EQ(first_free_loopback_port(port, 1), std::nullopt);
  const std::optional<std::uint16_t> next = first_free_loopback_port(port, 40);
  ASSERT_TRUE(next);
  EXPECT_GT(*next, port);
  EXPECT_LT(*next, port + 40);
  EXPECT_EQ(first_free_loopback_port(*next, 1), next);  // the pick holds nothing
  // A bind to port 0 would succeed on any port: 0 is never the answer.
  EXPECT_NE(first_free_loopback_port(0, 1), std::optional<std::uint16_t>(0));
  EXPECT_EQ(first_free_loopback_port(port, 0), std::nullopt);
}

// A child process (another start of the program) claims a port and holds it: a claimed pick passes
// over it although it is free, until the child has ended, however it ended.
TEST(LoopbackPort, AClaimedPickPassesOverAnotherProcesssLiveClaim) {
  testing::TempDir dir;
  const std::filesystem::path claims = dir / "claims";
  Socket probe = listener();
  const std::uint16_t port = port_of(probe);
  probe.close();

  int claimed[2];  // the child writes whether its claim holds
  int hold[2];     // the child holds its claim until this pipe closes
  ASSERT_EQ(::pipe2(claimed, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::optional<PortClaim> claim = claim_free_loopback_port(port, 1, claims);
    const char held = claim && claim->port() == port && claim->held() ? 'y' : 'n';
    (void)::write(claimed[1], &held, 1);
    char byte;
    (void)::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ::close(claimed[1]);
  ::close(hold[0]);
  char held = 0;
  ASSERT_EQ(::read(claimed[0], &held, 1), 1);
  ::close(claimed[0]);
  ASSERT_EQ(held, 'y');

  EXPECT_EQ(first_free_loopback_port(port, 1), port);  // free by bind, but claimed
  EXPECT_EQ(claim_free_loopback_port(port, 1, claims), std::nullopt);
  std::optional<PortClaim> next = claim_free_loopback_port(port, 40, claims);
  ASSERT_TRUE(next);
  EXPECT_GT(next->port(), port);
  EXPECT_TRUE(next->held());
  // Claims conflict inside one process too, and end with their holder.
  const std::uint16_t next_port = next->port();
  EXPECT_EQ(claim_free_loopback_port(next_port, 1, claims), std::nullopt);
  next.reset();
  EXPECT_TRUE(claim_free_loopback_port(next_port, 1, claims));

  // A port held by a listener is passed over and left unclaimed.
  const Socket busy = listener();
  const std::optional<PortClaim> beside = claim_free_loopback_port(port_of(busy), 40, claims);
  ASSERT_TRUE(beside);
  EXPECT_NE(beside->port(), port_of(busy));
  const Result<std::optional<PortClaim>> unclaimed = claim_port(port_of(busy), claims);
  ASSERT_TRUE(unclaimed) << unclaimed.error();
  EXPECT_TRUE(*unclaimed);

  // The child ends without a word (as a crashed program does): its claim is gone with it.
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(hold[1]);
  const std::optional<PortClaim> after = claim_free_loopback_port(port, 1, claims);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->held());

  // A claim folder that cannot be used (a link in its place): the pick is by bind alone, unclaimed.
  const std::filesystem::path linked = dir / "linked";
  std::filesystem::create_directory_symlink(claims, linked);
  EXPECT_FALSE(claim_port(port, linked));
  const std::optional<PortClaim> by_bind = claim_free_loopback_port(port, 1, linked);
  ASSERT_TRUE(by_bind);
  EXPECT_EQ(by_bind->port(), port);
  EXPECT_FALSE(by_bind->held());
}

TEST(LoopbackPort, AnEndedEngineLostItsPortByItsLogOrALiveListener) {
  Socket held = listener();
  const std::uint16_t port = port_of(held);
  // The engine's own words, in any case, on a port nobody holds any more.
  const std::uint16_t free_port = *first_free_loopback_port(port + 1, 40);
  struct Case {
    const char* log;
    std::uint16_t port;
    bool taken;
  };
  const Case cases[] = {
      {"E srv start: couldn't bind HTTP server socket, hostname: 127.0.0.1", free_port, true},
      {"bind: Address already in use", free_port, true},
      {"[INFO ] main.cpp:148  - listening on: http://127.0.0.1", port, true},  // silent, but held
      {"[INFO ] main.cpp:148  - listening on: http://127.0.0.1", free_port, false},
      {"get sd version from file failed", free_port, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    EXPECT_EQ(engine_port_taken(c.port, c.log), c.taken);
  }

  // A listener that served a connection and ended: the connection waits out its close on the port,
  // which keeps the port from a pick but does not make it taken.
  const sockaddr_in address = loopback(port);
  Socket client;
  ASSERT_EQ(::connect(client.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  Socket served(::accept(held.fd(), nullptr, nullptr));
  ASSERT_GE(served.fd(), 0);
  served.close();  // the server side closes first, as an engine that ends does
  held.close();
  client.close();
  EXPECT_FALSE(engine_port_taken(port, "listening on: http://127.0.0.1"));
}

// Two listeners with the shared-port option on one port, in this process or split between it and a
// child that inherited one of them, as two engines of two programs would share it.
TEST(LoopbackPort, APortIsSharedWhenAnotherProcessAlsoListensThere) {
  Socket first = listener(0, true);
  const std::uint16_t port = port_of(first);
  const int self = static_cast<int>(::getpid());
  EXPECT_FALSE(port_shared_with_another_process(port, self));
  const Socket second = listener(port, true);
  EXPECT_FALSE(port_shared_with_another_process(port, self));  // both are this process's

  // A child that holds `first` open (inherited across fork, as a server's listener is its own): now the
  // port is shared from either side.
  const int fd = ::fcntl(first.fd(), F_DUPFD, 0);  // without close-on-exec
  ASSERT_GE(fd, 0);
  int exec_done[2];  // closed by the child's exec, which also drops its copies of the other sockets
  ASSERT_EQ(::pipe2(exec_done, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(exec_done[1]);
  char byte;
  EXPECT_EQ(::read(exec_done[0], &byte, 1), 0);
  ::close(exec_done[0]);
  ::close(fd);
  first.close();
  EXPECT_TRUE(port_shared_with_another_process(port, self));
  EXPECT_TRUE(port_shared_with_another_process(port, child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(port_shared_with_another_process(port, self));

  // No listener, or one that cannot be matched to the process asked about.
  const std::uint16_t free_port = *first_free_loopback_port(port + 1, 40);
  EXPECT_FALSE(port_shared_with_another_process(free_port, self));
  EXPECT_TRUE(port_shared_with_another_process(port, child));  // child gone: its files unreadable
}

}  // namespace
}  // namespace quillark
