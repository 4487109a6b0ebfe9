#include <crvn/discovery/addresses.h>
#include <gtest/gtest.h>

#include <string_view>

namespace crvn::discovery {
namespace {

struct AddressCase {
    std::string_view host;
    bool expected;
};

TEST(IsLanHost, Table) {
    // Multicast, unspecified and link-local addresses are refused, while public and even broadcast
    // ones pass. 3fff::1 and 4000::1 lie on either side of the end of 2000::/3. The last rows
    // require a bare literal: no brackets, zone, port, leading space or leading zero.
    const AddressCase cases[] = {
        {"192.168.1.4", true},
        {"10.211.55.2", true},
        {"127.0.0.1", true},
        {"8.8.8.8", true},
        {"255.255.255.255", true},
        {"240.0.0.1", true},
        {"224.0.0.251", false},
        {"239.255.255.255", false},
        {"0.0.0.0", false},
        {"169.254.3.4", false},
        {"2001:db8::1", true},
        {"3fff::1", true},
        {"fd12::1", true},
        {"fc00::1", true},
        {"4000::1", false},
        {"fe80::1", false},
        {"::1", false},
        {"::", false},
        {"ff02::fb", false},
        {"::ffff:192.168.1.5", false},
        {"fe80::1%12", false},
        {"[2001:db8::1]", false},
        {"host.local", false},
        {"", false},
        {"192.168.1", false},
        {"192.168.01.4", false},
        {"192.168.1.4:80", false},
        {" 192.168.1.4", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_lan_host(c.host), c.expected) << c.host;
    }
}

// The two IPv6 addresses here pass is_lan_host, so this shows that the IPv4 check is narrower.
TEST(IsLanIpv4, RejectsEveryIpv6Text) {
    EXPECT_TRUE(is_lan_ipv4("192.168.1.4"));
    EXPECT_FALSE(is_lan_ipv4("2001:db8::1"));
    EXPECT_FALSE(is_lan_ipv4("fd12::1"));
}

TEST(IsPrivateAddress, Table) {
    const AddressCase cases[] = {
        {"10.0.0.1", true},
        {"10.255.255.255", true},
        {"127.0.0.1", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.15.255.255", false},
        {"172.32.0.1", false},
        {"192.168.0.1", true},
        {"192.169.0.1", false},
        {"169.254.3.4", true},
        {"100.64.0.1", true},
        {"100.127.255.255", true},
        {"100.128.0.1", false},
        {"100.63.255.255", false},
        {"8.8.8.8", false},
        {"0.0.0.0", false},
        {"fc00::1", true},
        {"fdff::1", true},
        {"::1", true},
        {"fe80::1", true},
        {"febf::1", true},
        {"fec0::1", false},
        {"::2", false},
        {"2001:db8::1", false},
        {"::ffff:10.0.0.1", false},
        {"localhost", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_private_address(c.host), c.expected) << c.host;
    }
}

}  // namespace
}  // namespace crvn::discovery
