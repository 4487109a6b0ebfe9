/*
 * Builds one classic BPF program from the machine's current IPv4 addresses and attaches it to the
 * IPv4 UDP sockets this process has bound to port 5353. The sockets are found by walking
 * /proc/self/fd, so ones opened inside a library are reached without their handle being passed in.
 * The call is a snapshot: a socket opened later has no filter, and an address gained later is not
 * in the program.
 */
#include "mdns_query_filter.h"

#include <arpa/inet.h>
#include <crvn/common/log.h>
#include <crvn/discovery/pairing_tcp.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace crvn::discovery {
namespace {

constexpr std::uint16_t kMdnsPort = 5353;
// Room for the jump offsets of a classic filter program (8 bits).
constexpr std::size_t kMaxOwnAddresses = 64;

// The IPv4 addresses of this machine's interfaces, in host order.
std::set<std::uint32_t> own_addresses() {
    std::set<std::uint32_t> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        // With no list the set stays empty, and the program then passes only source port 5353 and
        // loopback senders.
        return out;
    }
    for (const ifaddrs* it = list; it != nullptr && out.size() < kMaxOwnAddresses;
         it = it->ifa_next) {
        if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            out.insert(ntohl(in->sin_addr.s_addr));
        }
    }
    freeifaddrs(list);
    return out;
}

// On a UDP socket the program sees the datagram from its UDP header on; the
// IP header is reached through the network-header offset.
std::vector<sock_filter> program(const std::set<std::uint32_t>& own) {
    // SKF_NET_OFF is negative; the cast keeps its bit pattern, which the kernel recognises in the
    // unsigned operand. 12 is the offset of the source address in the IPv4 header.
    const auto ip_source = static_cast<std::uint32_t>(SKF_NET_OFF + 12);
    std::vector<sock_filter> p;
    p.push_back(BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0));  // source port
    // The zero jump offsets here and below are placeholders, filled in once the program's length
    // is known.
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kMdnsPort, 0, 0));
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ip_source));
    p.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xFF000000U));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x7F000000U, 0, 0));  // 127.0.0.0/8
    // The mask above overwrote the accumulator, so the full address has to be loaded again before
    // the exact comparisons.
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ip_source));
    for (const std::uint32_t a : own) {
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, a, 0, 0));
    }
    p.push_back(BPF_STMT(BPF_RET | BPF_K, 0));  // dropped
    p.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFU));
    // Every test jumps to the last instruction (taken) or falls through.
    const std::size_t accept = p.size() - 1;
    for (std::size_t i = 0; i < accept; ++i) {
        if (BPF_CLASS(p[i].code) == BPF_JMP) {
            // Offsets count from the next instruction. With one own address there are 9
            // instructions and accept is 8, so the test at index 1 gets 6. With 64 addresses
            // accept is 71 and the longest jump is 69, which fits the 8-bit field.
            p[i].jt = static_cast<std::uint8_t>(accept - i - 1);
        }
    }
    return p;
}

}  // namespace

void restrict_unicast_queries() {
    std::vector<sock_filter> code = program(own_addresses());
    sock_fprog fprog{static_cast<unsigned short>(code.size()), code.data()};
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) {
        log::warn(kDiscoveryLogTarget, "mdns query filter not attached: no fd list");
        return;
    }
    while (const dirent* entry = readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, and the descriptor of the directory being
        // read.
        if (end == entry->d_name || *end != '\0' || fd == dirfd(fds)) {
            continue;
        }
        struct stat st {};
        int type = 0;
        socklen_t type_len = sizeof type;
        sockaddr_in local{};
        socklen_t local_len = sizeof local;
        // An IPv6 name is cut to the size of local, but its family field still arrives, so such a
        // socket fails the AF_INET test and is skipped.
        if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode) ||
            getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 ||
            type != SOCK_DGRAM ||
            getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) !=
                0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != kMdnsPort) {
            continue;
        }
        if (setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) !=
            0) {
            log::warn(kDiscoveryLogTarget, "mdns query filter not attached",
                      {{"fd", static_cast<std::uint64_t>(fd)}});
        }
    }
    closedir(fds);
}

}  // namespace crvn::discovery
