#include "platform/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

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

// True when the kernel's socket table `table` lists a listener (state 0A) on one of `blocking` at `port`.
// A socket that merely waits out its close is not a listener, so an ended engine's own remnants never
// count (a test bind would fail on those).
template <std::size_t N>
bool table_lists_listener(const char* table, std::uint16_t port, const std::string_view (&blocking)[N]) {
  std::ifstream in(table);
  const std::string port_hex = fmt::format(":{:04X}", port);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state != "0A" || !local.ends_with(port_hex)) continue;
    const std::string_view address = std::string_view(local).substr(0, local.size() - port_hex.size());
    for (std::string_view b : blocking) {
      if (address == b) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::uint16_t> first_free_loopback_port(std::uint16_t first, unsigned count) {
  for (unsigned port = first; port <= 65535u && port - first < count; ++port) {
    if (port != 0 && can_listen_on_loopback(static_cast<std::uint16_t>(port))) {
      return static_cast<std::uint16_t>(port);
    }
  }
  return std::nullopt;
}

bool engine_port_taken(std::uint16_t port, std::string_view log) {
  const std::string lower = ascii_lower(log);
  for (std::string_view phrase : kPortTakenPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return port != 0 && (table_lists_listener("/proc/net/tcp", port, kBlockingV4) ||
                       table_lists_listener("/proc/net/tcp6", port, kBlockingV6));
}

}  // namespace quillark
