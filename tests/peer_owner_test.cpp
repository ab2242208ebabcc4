// The kernel's owner of a connection's peer socket, through each table that names it: the test's
// own client, a client of another user (a child that became nobody), and clients that closed
// their socket, which a kernel may list as root's and which must name nobody.
#include "unique_fd.hpp"
#include "webapp/peer_owner.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace reelcut {
namespace {

constexpr uid_t kNobody = 65534;

// How the listening socket and the client's socket are made.
struct Sockets {
    const char* name;
    int listen_family;
    const char* listen_address;
    int client_family;
    const char* client_address;
};

const Sockets kSocketKinds[] = {
    {"ipv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
    {"ipv6", AF_INET6, "::1", AF_INET6, "::1"},
    // An IPv6 socket that takes IPv4 clients sees their addresses mapped.
    {"ipv4_client_of_an_ipv6_socket", AF_INET6, "::ffff:127.0.0.1", AF_INET, "127.0.0.1"},
    {"ipv6_client_at_a_mapped_address", AF_INET6, "::ffff:127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
};

sockaddr_storage address_of(int family, const char* text, std::uint16_t port) {
    sockaddr_storage address{};
    if (family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        ::inet_pton(AF_INET, text, &in.sin_addr);
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        ::inet_pton(AF_INET6, text, &in6.sin6_addr);
    }
    return address;
}

socklen_t size_of(int family) {
    return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// A listening socket on a port the system picks; not open when the address is not available.
UniqueFd listen_on(const Sockets& setup, std::uint16_t& port) {
    UniqueFd fd(::socket(setup.listen_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (setup.listen_family == AF_INET6) {
        const int off = 0;
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    sockaddr_storage address = address_of(setup.listen_family, setup.listen_address, 0);
    socklen_t size = size_of(setup.listen_family);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd.get(), 8) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return UniqueFd();
    }
    port =
        ntohs(setup.listen_family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                             : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    return fd;
}

// A client in a child process running as `uid`, connected (and, with `close_at_once`, closed
// again) before the constructor returns; it ends when the value is destroyed.
class ClientAs {
  public:
    ClientAs(uid_t uid, const Sockets& setup, std::uint16_t port, bool close_at_once) {
        const sockaddr_storage target = address_of(setup.client_family, setup.client_address, port);
        const socklen_t size = size_of(setup.client_family);
        int ready[2];
        int release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            char done = 0;
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                ::setresuid(uid, uid, uid) != 0) {
                ::_exit(1);
            }
            const int fd = ::socket(setup.client_family, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&target), size) != 0) {
                ::_exit(2);
            }
            if (close_at_once) {
                ::close(fd);
            }
            done = 1;
            (void)::write(ready[1], &done, 1);
            (void)::read(release[0], &done, 1); // until the test lets go
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char done = 0;
        connected_ = ::read(ready[0], &done, 1) == 1;
        ::close(ready[0]);
    }
    ~ClientAs() {
        if (release_ >= 0) {
            ::close(release_);
        }
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ClientAs(const ClientAs&) = delete;
    ClientAs& operator=(const ClientAs&) = delete;
    bool connected() const { return connected_; }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool connected_ = false;
};

class PeerOwner : public ::testing::TestWithParam<Sockets> {};

TEST_P(PeerOwner, NamesTheUserOfAnOpenPeerSocketAndNobodyForAClosedOne) {
    const Sockets& setup = GetParam();
    ASSERT_EQ(::geteuid(), 0u) << "a second user needs a test run as root";
    std::uint16_t port = 0;
    const UniqueFd listener = listen_on(setup, port);
    if (!listener.open()) {
        GTEST_SKIP() << "no " << setup.listen_address << " on this machine";
    }
    struct Case {
        uid_t user;
        bool closed;
    };
    const Case cases[] = {{0, false}, {kNobody, false}, {0, true}, {kNobody, true}};
    const std::pair<PeerLookup, const char*> lookups[] = {
        {PeerLookup::sock_diag, "sock_diag"},
        {PeerLookup::proc_net, "proc_net"},
        {PeerLookup::any, "any"},
    };
    for (const Case& c : cases) {
        const ClientAs client(c.user, setup, port, c.closed);
        ASSERT_TRUE(client.connected());
        const UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(accepted.open());
        const std::string where = peer_address(accepted.get());
        for (const auto& [lookup, lookup_name] : lookups) {
            SCOPED_TRACE(::testing::Message() << "uid " << c.user << (c.closed ? " closed" : "")
                                              << " by " << lookup_name << " at " << where);
            const auto owner = peer_owner(accepted.get(), lookup);
            if (c.closed) {
                // Listed as root's by the kernel: it must not pass for root.
                ASSERT_FALSE(owner) << *owner;
                EXPECT_EQ(owner.error(),
                          "the socket at " + where + " is held by no process (it is closing)");
            } else {
                ASSERT_TRUE(owner) << owner.error();
                EXPECT_EQ(*owner, c.user);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, PeerOwner, ::testing::ValuesIn(kSocketKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PeerAddress, ShowsAMappedClientAsIPv4) {
    std::uint16_t port = 0;
    const Sockets& mapped = kSocketKinds[2];
    const UniqueFd listener = listen_on(mapped, port);
    if (!listener.open()) {
        GTEST_SKIP() << "no IPv6 on this machine";
    }
    const ClientAs client(::geteuid(), mapped, port, false);
    ASSERT_TRUE(client.connected());
    const UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const std::string where = peer_address(accepted.get());
    EXPECT_TRUE(where.starts_with("127.0.0.1:")) << where;
    EXPECT_EQ(peer_address(-1), "an unknown address");
}

} // namespace
} // namespace reelcut
