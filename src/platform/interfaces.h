// The addresses of this machine's network interfaces (IPv4 and IPv6, every interface that is up or
// not), read from the system at each call, so an address added a moment ago counts. Blocking (one
// netlink query); no shared state; safe from any thread. An empty list when the system cannot say.
#pragma once

#include <sys/socket.h>

#include <vector>

namespace quillark {

std::vector<sockaddr_storage> interface_addresses();

}  // namespace quillark
