#include "platform/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/text.h"

namespace quillark {

namespace {

// Binds a listener on 127.0.0.1:`port` and closes it at once.
bool can_listen_on_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound =
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return bound;
}

// The local addresses, in the kernel's table form, whose listener keeps 127.0.0.1 from a port: the
// loopback address and the wildcard, in the IPv4 table and (the wildcard and the mapped loopback) in
// the IPv6 one.
constexpr std::string_view kBlockingV4[] = {"0100007F", "00000000"};
constexpr std::string_view kBlockingV6[] = {"00000000000000000000000000000000", "0000000000000000FFFF00000100007F"};

// The socket inodes of the listeners (state 0A) that the kernel's socket table `table` lists on one of
// `blocking` at `port`. A socket that merely waits out its close is not a listener, so an ended engine's
// own remnants never count (a test bind would fail on those).
template <std::size_t N>
std::vector<std::string> listeners_in_table(const char* table, std::uint16_t port,
                                            const std::string_view (&blocking)[N]) {
  std::vector<std::string> inodes;
  std::ifstream in(table);
  const std::string port_hex = fmt::format(":{:04X}", port);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state != "0A" || !local.ends_with(port_hex)) continue;
    const std::string_view address = std::string_view(local).substr(0, local.size() - port_hex.size());
    for (std::string_view b : blocking) {
      if (address == b) inodes.push_back(inode);
    }
  }
  return inodes;
}

// The inodes of every listener that keeps 127.0.0.1:`port` from others, in both tables.
std::vector<std::string> loopback_listeners(std::uint16_t port) {
  std::vector<std::string> inodes = listeners_in_table("/proc/net/tcp", port, kBlockingV4);
  for (std::string& inode : listeners_in_table("/proc/net/tcp6", port, kBlockingV6)) inodes.push_back(std::move(inode));
  return inodes;
}

// The inodes of the sockets process `pid` holds open ("socket:[N]" links in /proc/<pid>/fd).
std::set<std::string> sockets_of(int pid) {
  std::set<std::string> inodes;
  // The process may end while its folder is read: every step reports through an error code.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (!link_ec && target.starts_with("socket:[") && target.ends_with(']')) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  return inodes;
}

// The first answer `take` gives for the ports of the `count` from `first` on (never 0, never above
// 65535), asked in order; none when it answers none for every one.
template <class Take>
auto first_port_taken(std::uint16_t first, unsigned count, const Take& take) -> decltype(take(first)) {
  for (unsigned port = first; port <= 65535u && port - first < count; ++port) {
    if (port == 0) continue;
    if (auto taken = take(static_cast<std::uint16_t>(port))) return taken;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> first_free_loopback_port(std::uint16_t first, unsigned count) {
  return first_port_taken(first, count, [](std::uint16_t port) -> std::optional<std::uint16_t> {
    if (!can_listen_on_loopback(port)) return std::nullopt;
    return port;
  });
}

std::optional<PortClaim> claim_free_loopback_port(std::uint16_t first, unsigned count,
                                                  const std::filesystem::path& claims) {
  return first_port_taken(first, count, [&](std::uint16_t port) -> std::optional<PortClaim> {
    Result<std::optional<PortClaim>> claim = claim_port(port, claims);
    if (claim && !*claim) return std::nullopt;  // another start's
    if (!can_listen_on_loopback(port)) return std::nullopt;
    return claim ? std::move(**claim) : PortClaim(port);
  });
}

bool engine_port_taken(std::uint16_t port, std::string_view log) {
  const std::string lower = ascii_lower(log);
  for (std::string_view phrase : kPortTakenPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return port != 0 && !loopback_listeners(port).empty();
}

bool port_shared_with_another_process(std::uint16_t port, int pid) {
  if (port == 0) return false;
  const std::vector<std::string> listeners = loopback_listeners(port);
  if (listeners.empty()) return false;
  const std::set<std::string> own = sockets_of(pid);
  for (const std::string& inode : listeners) {
    if (!own.contains(inode)) return true;
  }
  return false;
}

}  // namespace quillark
