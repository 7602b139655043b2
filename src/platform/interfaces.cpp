/*
 * Copies the IPv4 and IPv6 entries of the system's linked address list into values the caller
 * owns, then frees the list.
 */
#include "platform/interfaces.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace quillark {

std::vector<sockaddr_storage> interface_addresses() {
  std::vector<sockaddr_storage> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    sockaddr_storage s{};
    // The family sets the length: a full sockaddr_storage would read past the shorter source.
    std::memcpy(&s, i->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    out.push_back(s);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace quillark
