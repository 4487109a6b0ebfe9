/*
 * Wraps a bound, non-blocking IPv4 UDP socket behind DatagramSocket, and finds which local address
 * the system would use towards a destination. open_udp_socket does all the setting up and then
 * hands the descriptor to PosixDatagramSocket, whose destructor closes it. IPv6 sends use a
 * short-lived socket of their own, because the main one is AF_INET. Failed system calls in the
 * socket's methods come back as error codes, not exceptions.
 */
#include <arpa/inet.h>
#include <crvn/discovery/udp_socket.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace crvn::discovery {
namespace {

// Must be called straight after the failing call, before another one can overwrite errno.
std::error_code last_error() {
    return {errno, std::system_category()};
}

// An Ipv4 holds its bytes in network order already, so they are copied as they stand and only the
// port is swapped.
sockaddr_in v4_endpoint(const Ipv4& to, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, to.data(), 4);
    return sa;
}

class PosixDatagramSocket final : public DatagramSocket {
  public:
    explicit PosixDatagramSocket(int fd) : fd_(fd) {}
    ~PosixDatagramSocket() override { ::close(fd_); }

    // The socket does not block, so a full send buffer comes back as an error such as EAGAIN and
    // the datagram is not sent.
    std::error_code send_v4(const std::string& bytes, const Ipv4& to, std::uint16_t port) override {
        const sockaddr_in sa = v4_endpoint(to, port);
        if (::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0) {
            return last_error();
        }
        return {};
    }

    std::error_code send_v6(const std::string& bytes, const std::array<std::uint8_t, 16>& to,
                            std::uint16_t port, bool& bind_failed) override {
        // Tells the caller which stage failed: true when the socket could not be created or bound,
        // false when the send itself failed.
        bind_failed = false;
        const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Address and port stay zero, so the system picks a temporary source port. The receiver
        // therefore does not see the port of the main socket.
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
            // Saved before close, which may change errno.
            const auto ec = last_error();
            if (fd >= 0) {
                ::close(fd);
            }
            bind_failed = true;
            return ec;
        }
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        std::memcpy(&sa.sin6_addr, to.data(), 16);
        std::error_code ec;
        if (::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0) {
            ec = last_error();
        }
        ::close(fd);
        return ec;
    }

    // With nothing waiting, the non-blocking socket returns an error such as EAGAIN at once, so
    // callers need to treat that as "no data yet".
    std::variant<ReceivedDatagram, std::error_code> receive(std::size_t limit) override {
        std::string buffer(limit, '\0');
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        // MSG_TRUNC makes a datagram longer than the buffer visible as such.
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            return last_error();
        }
        // With MSG_TRUNC n is the datagram's real length, not the number of bytes copied. For a
        // limit of 512 and a datagram of 600 bytes n is 600; the datagram has been taken off the
        // queue and its contents are discarded.
        if (static_cast<std::size_t>(n) > limit) {
            return std::make_error_code(std::errc::message_size);
        }
        // n may be 0, since an empty UDP datagram is valid; it gives empty bytes and not an error.
        buffer.resize(static_cast<std::size_t>(n));
        ReceivedDatagram d;
        d.bytes = std::move(buffer);
        // Large enough for either family's text. A sender of another family leaves it empty, and
        // the port and IPv6 zone are not part of the result.
        char text[INET6_ADDRSTRLEN] = {};
        if (from.ss_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&from);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        } else if (from.ss_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&from);
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            d.source_ipv6 = true;
        }
        d.source = text;
        return d;
    }

    // Membership belongs to one interface, chosen by its local address, so a machine with several
    // interfaces needs one call for each.
    std::error_code join_group(const Ipv4& group, const Ipv4& interface_address) override {
        ip_mreq mreq{};
        std::memcpy(&mreq.imr_multiaddr, group.data(), 4);
        std::memcpy(&mreq.imr_interface, interface_address.data(), 4);
        if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
            return last_error();
        }
        return {};
    }

    std::error_code set_multicast_loop(bool on) override {
        const unsigned char value = on ? 1 : 0;
        if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &value, sizeof value) != 0) {
            return last_error();
        }
        return {};
    }

    std::error_code set_multicast_ttl(int ttl) override {
        // The cast keeps the low eight bits, so callers must pass 0 to 255; 256 would become 0.
        const unsigned char value = static_cast<unsigned char>(ttl);
        if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value) != 0) {
            return last_error();
        }
        return {};
    }

  private:
    int fd_;
};

}  // namespace

// With port 0 the system chooses a free one. No object owns the descriptor until the final return,
// so every failure after the socket is created has to go through fail.
std::variant<std::unique_ptr<DatagramSocket>, std::error_code> open_udp_socket(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return last_error();
    }
    auto fail = [fd] {
        // Reads errno before close can replace it.
        const auto ec = last_error();
        ::close(fd);
        return ec;
    };
    const sockaddr_in any = v4_endpoint(Ipv4{0, 0, 0, 0}, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        return fail();
    }
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        return fail();
    }
    // The current flags are read first so that adding O_NONBLOCK does not clear the others.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return fail();
    }
    return std::unique_ptr<DatagramSocket>(std::make_unique<PosixDatagramSocket>(fd));
}

// Connecting a UDP socket sends nothing: the system only looks up the route and fixes the local
// address, which getsockname then reads. The result follows the routing table as it is at the time
// of the call.
std::optional<Ipv4> outbound_address_towards(const Ipv4& to, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    const sockaddr_in any = v4_endpoint(Ipv4{0, 0, 0, 0}, 0);
    const sockaddr_in sa = v4_endpoint(to, port);
    std::optional<Ipv4> out;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
            local.sin_family == AF_INET) {
            Ipv4 a{};
            std::memcpy(a.data(), &local.sin_addr, 4);
            // An all-zero address means no source was chosen, so it is reported as no answer.
            if (a != Ipv4{0, 0, 0, 0}) {
                out = a;
            }
        }
    }
    ::close(fd);
    return out;
}

}  // namespace crvn::discovery
