/*
 * Checks the rules that choose between addresses, names and network interfaces, using literal
 * input and a made-up interface list in place of the system's. Most cases are tables or direct
 * calls with the expected result beside them. The interface test goes through several stages: raw
 * entries are filtered into a LAN list, and that list is then narrowed to the preferred adapters
 * and to the broadcast addresses.
 */
#include <crvn/discovery/addresses.h>
#include <gtest/gtest.h>

namespace crvn::discovery {
namespace {

TEST(PickHost, Table) {
    struct Case {
        const char* stored;
        const char* fresh;
        const char* kept;
    } cases[] = {
        {"192.168.1.5", "10.211.55.3", "192.168.1.5"},
        {"10.211.55.3", "192.168.1.5", "192.168.1.5"},
        {"192.168.1.5", "", "192.168.1.5"},
        {"", "fe80::1", "fe80::1"},
        {"10.0.0.7", "fe80::1", "10.0.0.7"},
        {"192.168.1.5", "192.168.1.6", "192.168.1.6"},
        {"10.211.1.1", "10.211.2.2", "10.211.2.2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pick_host(c.stored, c.fresh), c.kept) << c.stored << " / " << c.fresh;
    }
}

TEST(Names, PreferCanonicalAndScore) {
    EXPECT_EQ(prefer_name("Kitchen PC", "192.168.1.5"), "Kitchen PC");
    EXPECT_EQ(prefer_name("kitchen-pc.local", "Kitchen PC"), "Kitchen PC");
    EXPECT_EQ(prefer_name("Alpha", "Bravo"), "Alpha");  // equal scores keep the stored
    EXPECT_EQ(prefer_name("", "Bravo"), "Bravo");
    EXPECT_EQ(prefer_name("Alpha", ""), "Alpha");
    // Case, the ".local" ending and trailing id-like groups are removed, so "DESKTOP-7F3A" becomes
    // "desktop"; a plain space inside the name stays.
    EXPECT_EQ(canonical_name("Lab-Laptop.local"), "lab-laptop");
    EXPECT_EQ(canonical_name("DESKTOP-7F3A"), "desktop");
    EXPECT_EQ(canonical_name("Kitchen PC"), "kitchen pc");
    EXPECT_EQ(canonical_name("  host-abcd-12345678 "), "host");
    // An address used as a name scores below even a single letter, so a real name can replace it.
    EXPECT_LT(name_score("192.168.1.5:39551"), name_score("x"));
    EXPECT_LT(name_score("___a"), 0);
    EXPECT_GT(name_score("厨房"), name_score("kitchen"));
}

TEST(NormalizeTag, Table) {
    // Case, spaces and punctuation are smoothed away. Text that says nothing about the system,
    // such as "unknown", one letter, an address or an id-like string, gives an empty tag.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Windows ", "windows"},
        {"mac-os", "macos"},
        {"unknown", ""},
        {"R", ""},
        {"192.168.1.5", ""},
        {"ab12-cd34-ef56", ""},
        {"", ""},
        {" Linux_x86 ", "linuxx86"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalize_tag(c.in), c.out) << c.in;
    }
    EXPECT_EQ(normalize_tag(std::string(40, 'a')), std::string(32, 'a'));
}

// Builds one raw entry. The texts must be valid IPv4, since the parse results are dereferenced
// unchecked; without a broadcast argument the field stays unset.
RawInterfaceAddress raw(const char* name, const char* address, const char* mask,
                        std::optional<const char*> broadcast = std::nullopt) {
    RawInterfaceAddress r;
    r.name = name;
    r.address = *parse_ipv4(address);
    r.netmask = *parse_ipv4(mask);
    if (broadcast) {
        r.broadcast = *parse_ipv4(*broadcast);
    }
    return r;
}

TEST(LanInterfaces, RulesOverRawList) {
    RawInterfaceAddress v6;
    v6.name = "eth0";
    v6.ipv4 = false;
    // Three of the ten entries survive, in their given order. Loopback, tunnel names, 198.18.x,
    // link-local and non-IPv4 entries are dropped, and so is eth0:1, which repeats the address of
    // eth0.
    const auto list = lan_interfaces_from({
        raw("lo", "127.0.0.1", "255.0.0.0"),
        raw("utun3", "10.8.0.2", "255.255.255.0"),
        raw("ppp", "10.9.0.2", "255.255.255.0"),
        raw("en0", "198.18.0.1", "255.255.0.0"),
        v6,
        raw("eth0", "192.168.1.4", "255.255.255.0", "192.168.1.255"),
        raw("vEthernet (Default Switch)", "172.20.0.1", "255.255.240.0"),
        raw("en1", "10.211.55.2", "255.255.255.0"),
        raw("eth0:1", "192.168.1.4", "255.255.255.0"),
        raw("wlan0", "169.254.3.4", "255.255.0.0"),
    });
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(ipv4_text(list[0].address), "192.168.1.4");
    EXPECT_FALSE(list[0].virtual_adapter);
    EXPECT_TRUE(list[1].virtual_adapter);
    EXPECT_EQ(ipv4_text(list[1].broadcast), "172.20.15.255");  // computed from the mask
    EXPECT_TRUE(list[2].virtual_adapter);                      // 10.211/16

    // Virtual adapters give way once a physical one exists, but are kept when there is nothing
    // else, as the next check shows.
    const auto preferred = preferred_lan_interfaces(list);
    ASSERT_EQ(preferred.size(), 1u);
    EXPECT_EQ(ipv4_text(preferred[0].address), "192.168.1.4");
    const std::vector<LanInterface> only_virtual{list[2]};
    EXPECT_EQ(preferred_lan_interfaces(only_virtual), only_virtual);
    const auto broadcasts = subnet_broadcasts(list);
    ASSERT_EQ(broadcasts.size(), 1u);
    EXPECT_EQ(ipv4_text(broadcasts[0]), "192.168.1.255");
}

TEST(OrderByLocalSubnet, LocalFirstInGivenOrder) {
    const std::vector<std::pair<Ipv4, Ipv4>> subnets{
        {*parse_ipv4("192.168.1.4"), *parse_ipv4("255.255.255.0")}};
    // Addresses on the local subnet move to the front, and both groups keep their own order.
    EXPECT_EQ(
        order_by_local_subnet({"172.17.0.1", "192.168.1.7", "fe80::1", "192.168.1.8"}, subnets),
        (std::vector<std::string>{"192.168.1.7", "192.168.1.8", "172.17.0.1", "fe80::1"}));
    EXPECT_EQ(order_by_local_subnet({"172.17.0.1", "192.168.1.7"}, {}),
              (std::vector<std::string>{"172.17.0.1", "192.168.1.7"}));
    // A zero mask, like an empty subnet list, leaves the order as given.
    const std::vector<std::pair<Ipv4, Ipv4>> zero_mask{
        {*parse_ipv4("0.0.0.0"), *parse_ipv4("0.0.0.0")}};
    EXPECT_EQ(order_by_local_subnet({"172.17.0.1", "192.168.1.7"}, zero_mask),
              (std::vector<std::string>{"172.17.0.1", "192.168.1.7"}));
}

}  // namespace
}  // namespace crvn::discovery
