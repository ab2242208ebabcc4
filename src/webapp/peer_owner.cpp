#include "webapp/peer_owner.hpp"

#include "unique_fd.hpp"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace reelcut {
namespace {

// One end of a connection as the kernel's tables key it: the address in network byte order (an
// IPv4 address in the first word), the port in host order.
struct Endpoint {
    std::array<std::uint32_t, 4> addr{};
    std::uint16_t port = 0;
};

// The peer's socket is the one whose own address is `peer` and whose other end is `local`.
struct PeerKey {
    int family = AF_INET;
    Endpoint peer;
    Endpoint local;
};

std::optional<std::pair<int, Endpoint>> endpoint_of(const sockaddr_storage& address) {
    Endpoint end;
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        end.addr[0] = in.sin_addr.s_addr;
        end.port = ntohs(in.sin_port);
        return std::pair{AF_INET, end};
    }
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(end.addr.data(), &in6.sin6_addr, sizeof in6.sin6_addr);
        end.port = ntohs(in6.sin6_port);
        return std::pair{AF_INET6, end};
    }
    return std::nullopt;
}

bool is_v4_mapped(const Endpoint& end) {
    return end.addr[0] == 0 && end.addr[1] == 0 && end.addr[2] == htonl(0xffff);
}

Endpoint as_v4(const Endpoint& mapped) {
    Endpoint end;
    end.addr[0] = mapped.addr[3];
    end.port = mapped.port;
    return end;
}

// The keys under which the peer's socket may be found, most likely first.
Result<std::vector<PeerKey>> keys_of(int fd) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
        return fail("getsockname: " + os_error_text(errno));
    }
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
        return fail("getpeername: " + os_error_text(errno));
    }
    const auto local_end = endpoint_of(local);
    const auto peer_end = endpoint_of(peer);
    if (!local_end || !peer_end || local_end->first != peer_end->first) {
        return fail("the connection is not TCP over IP");
    }
    std::vector<PeerKey> keys;
    const int family = peer_end->first;
    if (family == AF_INET6 && is_v4_mapped(peer_end->second) && is_v4_mapped(local_end->second)) {
        keys.push_back({AF_INET, as_v4(peer_end->second), as_v4(local_end->second)});
    }
    keys.push_back({family, peer_end->second, local_end->second});
    return keys;
}

std::string endpoint_text(int family, const Endpoint& end) {
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(family, end.addr.data(), text, sizeof text) == nullptr) {
        return "an unknown address";
    }
    return family == AF_INET6 ? fmt::format("[{}]:{}", text, end.port)
                              : fmt::format("{}:{}", text, end.port);
}

// What one table said about the peer's socket.
struct Found {
    enum Kind { owned, unheld, absent } kind = absent;
    uid_t uid = 0;
};

Result<Found> ask_sock_diag(const PeerKey& key) {
    const UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!nl.open()) {
        return fail("sock_diag: " + os_error_text(errno));
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without NLM_F_DUMP the kernel looks up exactly the socket the four addresses name.
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.body.sdiag_family = static_cast<std::uint8_t>(key.family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = htons(key.peer.port);
    request.body.id.idiag_dport = htons(key.local.port);
    std::memcpy(request.body.id.idiag_src, key.peer.addr.data(), sizeof key.peer.addr);
    std::memcpy(request.body.id.idiag_dst, key.local.addr.data(), sizeof key.local.addr);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        return fail("sock_diag: " + os_error_text(errno));
    }
    alignas(nlmsghdr) char answer[8192];
    const ssize_t n = ::recv(nl.get(), answer, sizeof answer, MSG_DONTWAIT);
    if (n < 0) {
        return fail("sock_diag: " + os_error_text(errno));
    }
    int left = static_cast<int>(n);
    for (auto* msg = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(msg, left);
         msg = NLMSG_NEXT(msg, left)) {
        if (msg->nlmsg_type == NLMSG_ERROR) {
            if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                break;
            }
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(msg));
            if (error->error == -ENOENT) {
                return Found{};
            }
            if (error->error != 0) {
                return fail("sock_diag: " + os_error_text(-error->error));
            }
            continue;
        }
        if (msg->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            msg->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            continue;
        }
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(msg));
        // The lookup falls back to a listening socket on the peer's port, which is not the
        // peer.
        if (found->idiag_state == TCP_LISTEN || found->id.idiag_sport != htons(key.peer.port) ||
            found->id.idiag_dport != htons(key.local.port)) {
            return Found{};
        }
        // A socket no process holds any more reads as root's: it names nobody.
        if (found->idiag_state == TCP_TIME_WAIT || found->idiag_inode == 0) {
            return Found{Found::unheld};
        }
        return Found{Found::owned, static_cast<uid_t>(found->idiag_uid)};
    }
    return fail("sock_diag: the kernel's answer holds no socket");
}

Result<std::string> read_table(const char* path) {
    const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.open()) {
        return fail(fmt::format("read {}: {}", path, os_error_text(errno)));
    }
    std::string text;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(fmt::format("read {}: {}", path, os_error_text(errno)));
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// An address as the table prints it: each 32-bit word of the raw address in hexadecimal as the
// machine holds it, then the port.
std::string table_address(int family, const Endpoint& end) {
    if (family == AF_INET) {
        return fmt::format("{:08X}:{:04X}", end.addr[0], end.port);
    }
    return fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", end.addr[0], end.addr[1], end.addr[2],
                       end.addr[3], end.port);
}

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        line.remove_prefix(start);
        const std::size_t end = std::min(line.find(' '), line.size());
        fields.push_back(line.substr(0, end));
        line.remove_prefix(end);
    }
    return fields;
}

Result<Found> read_proc_net(const PeerKey& key) {
    const char* path = key.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
    const auto table = read_table(path);
    if (!table) {
        return fail(table.error());
    }
    const std::string own = table_address(key.family, key.peer);
    const std::string other = table_address(key.family, key.local);
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    constexpr std::size_t kState = 3, kUid = 7, kInode = 9;
    std::string_view rest = *table;
    while (!rest.empty()) {
        const std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        const auto fields = fields_of(line);
        if (fields.size() <= kInode || fields[1] != own || fields[2] != other) {
            continue;
        }
        if (fields[kState] == fmt::format("{:02X}", TCP_TIME_WAIT) || fields[kInode] == "0") {
            return Found{Found::unheld};
        }
        uid_t uid = 0;
        const auto [end, error] =
            std::from_chars(fields[kUid].data(), fields[kUid].data() + fields[kUid].size(), uid);
        if (error != std::errc() || end != fields[kUid].data() + fields[kUid].size()) {
            return fail(fmt::format("read {}: unexpected uid field '{}'", path, fields[kUid]));
        }
        return Found{Found::owned, uid};
    }
    return Found{};
}

// The first key under which `table` finds a socket; absent when none is found and at least one
// lookup answered, the last error when none did.
Result<Found> find_in(Result<Found> (*table)(const PeerKey&), const std::vector<PeerKey>& keys) {
    std::optional<std::string> error;
    bool answered = false;
    for (const PeerKey& key : keys) {
        const auto found = table(key);
        if (!found) {
            error = found.error();
            continue;
        }
        if (found->kind != Found::absent) {
            return found;
        }
        answered = true;
    }
    if (answered || !error) {
        return Found{};
    }
    return fail(*error);
}

// Whether sock_diag finds the server's own end of the connection.
bool sees_this_end(const PeerKey& key) {
    const auto found = ask_sock_diag(PeerKey{key.family, key.local, key.peer});
    return found && found->kind == Found::owned;
}

} // namespace

Result<uid_t> peer_owner(int fd, PeerLookup how) {
    const auto keys = keys_of(fd);
    if (!keys) {
        return fail(keys.error());
    }
    const std::string where = endpoint_text(keys->front().family, keys->front().peer);
    const auto judged = [&](const Found& found) -> Result<uid_t> {
        if (found.kind == Found::owned) {
            return found.uid;
        }
        if (found.kind == Found::unheld) {
            return fail(
                fmt::format("the socket at {} is held by no process (it is closing)", where));
        }
        return fail("no open socket on this machine is at " + where);
    };
    std::string error;
    if (how != PeerLookup::proc_net) {
        const auto found = find_in(ask_sock_diag, *keys);
        // sock_diag finds nothing at all on a kernel without inet_diag; when it finds this end of
        // the connection, the peer truly has no socket here, and the slower table is not read.
        if (found && (found->kind != Found::absent || how == PeerLookup::sock_diag ||
                      sees_this_end(keys->front()))) {
            return judged(*found);
        }
        if (!found) {
            error = found.error();
        }
    }
    if (how != PeerLookup::sock_diag) {
        const auto found = find_in(read_proc_net, *keys);
        if (found) {
            return judged(*found);
        }
        error = found.error();
    }
    return fail(error);
}

std::string peer_address(int fd) {
    const auto keys = keys_of(fd);
    return keys ? endpoint_text(keys->front().family, keys->front().peer) : "an unknown address";
}

} // namespace reelcut
