// The loopback ports the engines listen on: which port a new engine is given, and whether an engine
// that ended during its start lost its port to another process.
//
// A port is free when a TCP listener on 127.0.0.1 can bind it (without address reuse, so a port that
// still has connections waiting out their close counts as busy) and listen; the test listener is closed
// at once. Free holds only as of the question: another process may take the port before the engine
// binds it, which is why the engine starts ask `engine_port_taken` when their engine ends and pick
// again. Port 0 is never answered (a bind to 0 asks the system for any port).
//
// The image engine's port is picked with a claim as well (`claim_free_loopback_port`,
// platform/port_claim.h): a port another start of this program has claimed is passed over even while
// its engine, still loading its model, has not bound it yet.
//
// Two servers that both bind with the shared-port option (SO_REUSEPORT, as the image engine does) can
// listen on one port at once, and the kernel then splits the connections between them: an engine that
// has come up checks `port_shared_with_another_process` and moves when another process listens there.
//
// Safe from any thread; binds and closes sockets, takes port claims and reads the kernel's socket tables
// and a process's open files, nothing else.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/port_claim.h"

namespace quillark {

// What the engines print when their listening socket cannot be bound (ASCII letters folded to lower
// case before comparing).
inline constexpr std::array<std::string_view, 2> kPortTakenPhrases = {"address already in use", "couldn't bind"};

// The first free port of the `count` ports from `first` on (never above 65535); none when none is.
std::optional<std::uint16_t> first_free_loopback_port(std::uint16_t first, unsigned count);

// The first port of the `count` ports from `first` on that is free and that no other live claim holds,
// with this call's claim on it (claimed before the free test, so no other start can pick it in
// between); none when none is. When the claims in `claims` cannot be used, a port is picked by the free
// test alone and its claim holds nothing (the engine start's check for a shared port still applies).
std::optional<PortClaim> claim_free_loopback_port(std::uint16_t first, unsigned count,
                                                  const std::filesystem::path& claims = default_port_claim_folder());

// Whether an engine that ended during its start lost its port: its `log` says so, or now that the
// engine is gone the kernel lists another listener that keeps 127.0.0.1:`port` from it (an engine whose
// bind fails may end without a word, as sd-server does). A listener on another address of the machine
// is seen through the log alone. Reads the kernel's socket tables (/proc/net/tcp, tcp6).
bool engine_port_taken(std::uint16_t port, std::string_view log);

// Whether a process other than `pid` also listens where it would keep 127.0.0.1:`port` from `pid`'s
// listener (the kernel's socket tables against /proc/`pid`/fd). A listener that cannot be matched to
// `pid` (its open files unreadable, or gone) counts as another process's; no listener at all answers
// false.
bool port_shared_with_another_process(std::uint16_t port, int pid);

}  // namespace quillark
