// Who is at the other end of a TCP connection on this machine: the user that owns the peer's
// socket, as the kernel recorded it when a process created that socket. The HTTP layer serves
// only its own user and root with it (http.hpp).
//
// The kernel is asked through sock_diag (NETLINK_SOCK_DIAG, one exact lookup by the connection's
// four addresses); where that answers nothing (a kernel built without inet_diag), the peer's line
// of /proc/net/tcp or /proc/net/tcp6 is read instead. A peer that no process holds any more (it
// was closed and lingers, or sits in TIME_WAIT) may be listed as root's (a socket in TIME_WAIT
// always is, and on older kernels every closed one), and a peer on another machine has no socket
// here: neither has an owner to name, and the lookup fails for both. An IPv4 client of an IPv6
// socket (a mapped address) is looked up as the IPv4 socket it is, then as an IPv6 one.
//
// No state; any thread. Each call opens its own netlink socket and never waits for it: the kernel
// answers while the request is sent.
#pragma once

#include "result.hpp"

#include <string>
#include <sys/types.h>

namespace reelcut {

enum class PeerLookup {
    sock_diag, // the netlink query only
    proc_net,  // the /proc/net table only
    any,       // sock_diag, then /proc/net when sock_diag found no socket
};

// The uid that owns the socket at the other end of the connected TCP socket `fd`. Fails with
// "no open socket on this machine is at ADDR", "the socket at ADDR is held by no process (it is
// closing)", or the system's error ("sock_diag: ...", "read /proc/net/tcp: ...").
Result<uid_t> peer_owner(int fd, PeerLookup how = PeerLookup::any);

// The peer's address as "127.0.0.1:54321" or "[::1]:54321" (a mapped IPv4 address as IPv4), for
// messages; "an unknown address" when the system cannot say.
std::string peer_address(int fd);

} // namespace reelcut
