// Port claims: a start of this program that gives an engine a loopback port claims the port across
// all of this user's processes for as long as its engine holds it, so that two starts (two copies of
// the program, or two at once in one) never hand out one port, not even while an engine loads its model
// before it binds. The image engine opens its listener with the shared-port option, so a second engine
// on a port would not fail to bind: the kernel would split the connections between the two.
//
// A claim is an exclusive lock (flock, LOCK_EX | LOCK_NB) on the file "port-<port>.lock" in the claim
// folder, held through a close-on-exec descriptor: an engine started meanwhile never inherits it, and a
// claim ends with its `PortClaim` or with the process that holds it, however that process ends. A lock
// is held per open file, so two claims of one port conflict inside one process too. The lock files
// stay (removing one would let a start lock a file another start has just opened).
//
// A claim binds nothing and says nothing about other programs: a port is given out when it is free
// (platform/loopback_port.h) and claimed. On Windows the same contract is a named object per port.
//
// Blocking file-system calls; no state beyond the descriptors the claims hold; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "util/fd.h"
#include "util/result.h"

namespace quillark {

// One port, claimed or merely named.
class PortClaim {
 public:
  PortClaim() = default;
  // `port` without a claim (a pick made while claims cannot be used).
  explicit PortClaim(std::uint16_t port) : port_(port) {}
  PortClaim(std::uint16_t port, UniqueFd lock) : port_(port), lock_(std::move(lock)) {}

  std::uint16_t port() const { return port_; }
  // True while this claim holds its port's lock.
  bool held() const { return lock_.valid(); }

 private:
  std::uint16_t port_ = 0;
  UniqueFd lock_;
};

// The folder of this user's claims: <$XDG_RUNTIME_DIR>/quillark-ports when that variable is an absolute
// path, else quillark-ports-<user id> in the temporary folder. Answers only; creates nothing.
std::filesystem::path default_port_claim_folder();

// Claims `port` in `folder` (created and checked as a private folder, platform/private_folder.h): a
// held claim, or none while another live claim holds the port. The error says why the folder or its
// lock file cannot be used.
Result<std::optional<PortClaim>> claim_port(std::uint16_t port,
                                            const std::filesystem::path& folder = default_port_claim_folder());

}  // namespace quillark
