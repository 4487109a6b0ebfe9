/*
 * Feeds whole datagram texts to parse_datagram and checks which body comes out, its fields and the
 * host it is attributed to. Later tests cover the number readers and the functions that build the
 * texts. A shared helper supplies the source address and the rule for acceptable origins, so the
 * results do not depend on the machine's own network.
 */
#include <crvn/crypto/hash.h>
#include <crvn/discovery/datagram.h>
#include <gtest/gtest.h>

namespace crvn::discovery {
namespace {

// The lambda decides which origin address in a forwarded text may replace the source. Here only
// 10.* and 192.168.* qualify, which the forwarding tests rely on.
std::optional<Datagram> parse(const std::string& text, const std::string& source = "192.168.1.9") {
    return parse_datagram(text, {source, false}, [](std::string_view h) {
        return h.starts_with("10.") || h.starts_with("192.168.");
    });
}

TEST(ParseDatagram, EachKind) {
    // What follows the second bar is kept as raw text; the entries inside it are not split at this
    // stage.
    const auto n = parse("CRVNN1|a|x@10.0.0.7:39551;y@10.0.0.8:1");
    ASSERT_TRUE(n);
    EXPECT_EQ(std::get<NeighbourDatagram>(n->body).text, "x@10.0.0.7:39551;y@10.0.0.8:1");

    // The expected os is lower case and has lost its trailing space, while the slash in the name
    // stays as it was sent.
    const auto b = parse("CRVNB1|a|Lab/PC|39551|ffffffffffffffff|Windows ");
    ASSERT_TRUE(b);
    const auto& beacon = std::get<BeaconDatagram>(b->body);
    EXPECT_EQ(beacon.name, "Lab/PC");
    EXPECT_EQ(beacon.port, 39551);
    EXPECT_EQ(beacon.os, "windows");
    EXPECT_FALSE(beacon.hint);
    EXPECT_EQ(b->host, "192.168.1.9");

    // The name is the last field and takes all that remains, so a bar inside it survives.
    const auto x = parse("CRVNX1|a|b|39551|2|1000|my|file");
    ASSERT_TRUE(x);
    const auto& invite = std::get<XferInviteDatagram>(x->body);
    EXPECT_EQ(invite.to_id, "b");
    EXPECT_EQ(invite.count, 2u);
    EXPECT_EQ(invite.bytes, 1000u);
    EXPECT_EQ(invite.name, "my|file");

    // Two differences from the text as sent: the slash in the name turns into a bar, unlike in a
    // beacon, and the seven-digit sas is cut to its first six.
    const auto o = parse("CRVNP1|a|Lab/PC|b|1234567|fp|39551");
    ASSERT_TRUE(o);
    const auto& offer = std::get<OfferDatagram>(o->body);
    EXPECT_EQ(offer.name, "Lab|PC");
    EXPECT_EQ(offer.sas, "123456");

    const auto a = parse("CRVNPA|a|b|123456");
    ASSERT_TRUE(a);
    EXPECT_EQ(std::get<PairingAckText>(a->body).sas, "123456");
    const auto r = parse("CRVNPR|a|b");
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<PairingRejectText>(r->body).to_id, "b");
}

// A bad port does not reject the offer. The receiver sees nullopt, which stays distinct from a
// port given as 0; 70000 is a number but exceeds 16 bits.
TEST(ParseDatagram, AnOfferPortThatDoesNotReadIsLeftToTheReceiver) {
    struct Case {
        std::string_view port;
        std::optional<std::uint16_t> expected;
    };
    const Case cases[] = {
        {"39551", 39551},        {"+80", 80},        {"0", 0},
        {"70000", std::nullopt}, {"", std::nullopt}, {"x", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto o = parse("CRVNP1|a|n|b|123456|fp|" + std::string(c.port));
        ASSERT_TRUE(o) << c.port;
        EXPECT_EQ(std::get<OfferDatagram>(o->body).port, c.expected) << c.port;
    }
}

TEST(ParseDatagram, BeaconLayoutsAndHints) {
    const std::string to = "11111111-2222-4333-8444-555555555555";
    // Older layout: field 5 an id, field 6 a number; no os.
    const auto older = parse("CRVNB1|a|N|39551|fp|" + to + "|2|300|report.pdf");
    ASSERT_TRUE(older);
    const auto& ob = std::get<BeaconDatagram>(older->body);
    EXPECT_EQ(ob.os, "");
    ASSERT_TRUE(ob.hint);
    EXPECT_EQ(*ob.hint, (TransferHintFields{to, 2, 300, "report.pdf"}));

    // With an os present the hint moves one field along. "+3" reads as 3, the unreadable size x
    // becomes 0 without losing the hint, and the name keeps its bar.
    const auto current = parse("CRVNB1|a|N|39551|fp|linux|" + to + "|+3|x|a|b");
    ASSERT_TRUE(current);
    const auto& cb = std::get<BeaconDatagram>(current->body);
    EXPECT_EQ(cb.os, "linux");
    ASSERT_TRUE(cb.hint);
    EXPECT_EQ(*cb.hint, (TransferHintFields{to, 3, 0, "a|b"}));

    // Port not a number: none, the receiver puts its own port in.
    EXPECT_FALSE(std::get<BeaconDatagram>(parse("CRVNB1|a|N|abc|fp")->body).port);
    // A number beyond 65535 is treated like text that is no number at all.
    EXPECT_FALSE(std::get<BeaconDatagram>(parse("CRVNB1|a|N|70000|fp")->body).port);
    EXPECT_EQ(std::get<BeaconDatagram>(parse("CRVNB1|a|N|+1|fp")->body).port, 1);
}

TEST(ParseDatagram, ForwardingMarkers) {
    // R followed by an acceptable address marks a relayed text, and that address replaces the
    // datagram's own source as host.
    const auto via_origin = parse("CRVNB1|a|N|39551|fp|linux|R|10.1.2.3");
    ASSERT_TRUE(via_origin);
    EXPECT_TRUE(via_origin->forwarded);
    EXPECT_EQ(via_origin->host, "10.1.2.3");

    // An origin the predicate refuses does not drop the beacon; the host falls back to the address
    // it arrived from.
    const auto link_local = parse("CRVNB1|a|N|39551|fp|linux|R|169.254.1.1");
    ASSERT_TRUE(link_local);
    EXPECT_EQ(link_local->host, "192.168.1.9");

    // A public or broadcast origin may not stand for the sender.
    for (const char* origin : {"8.8.8.8", "255.255.255.255"}) {
        const auto refused = parse(std::string("CRVNB1|a|N|39551|fp|linux|R|") + origin);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->host, "192.168.1.9") << origin;
    }

    // A bare R at the end marks forwarding without naming an origin. The empty field before it
    // must not disturb the os.
    const auto tail = parse("CRVNB1|a|N|39551|fp|linux||R");
    ASSERT_TRUE(tail);
    EXPECT_TRUE(tail->forwarded);
    EXPECT_EQ(std::get<BeaconDatagram>(tail->body).os, "linux");

    // A name "R" makes the text look forwarded and leaves too few fields.
    EXPECT_FALSE(parse("CRVNB1|a|R|39551|fp|linux"));
}

TEST(ParseDatagram, DropsMalformed) {
    // Several rows are exactly one field short of a text that parses elsewhere in these tests: a
    // beacon needs five fields with its tag, an offer seven, an ack four and a reject three.
    const std::string cases[] = {
        "",
        "CRVNB1|a|N|39551",                                          // too few fields
        "CRVNX1|a|b|1|2|3",                                          // too few fields
        "CRVNP1|a|b|c|d|e",                                          // too few fields
        "CRVNPA|a|b",                                                // too few fields
        "CRVNPR|a",                                                  // too few fields
        "CRVNZ9|a|b|c|d|e|f",                                        // unknown tag
        "CRVN|a|b|c",                                                // tag not six bytes
        "CRVNB1x|a|N|1|fp",                                          // tag not six bytes
        "CRVNB1|a|\xff\xfe|1|fp",                                    // not UTF-8
        "CRVNB1|a|\xc0\xaf|1|fp",                                    // overlong form
        std::string("CRVNB1|a|") + std::string(600, 'n') + "|1|fp",  // over the buffer
    };
    for (const std::string& c : cases) {
        EXPECT_FALSE(parse(c)) << c;
    }
    // A real IPv6 source is refused although the text is valid, while an IPv4-mapped one is
    // accepted and reported in plain IPv4 form.
    EXPECT_FALSE(parse_datagram("CRVNPR|a|b", {"fe80::1", true}));
    const auto mapped = parse_datagram("CRVNPR|a|b", {"::ffff:192.168.1.9", true});
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->host, "192.168.1.9");
}

// Each width is tested at its largest value and one above, where the reader must refuse and not
// wrap round. One leading plus is allowed, but not on its own.
TEST(Numbers, Widths) {
    EXPECT_EQ(parse_u32_text("4294967295"), 4294967295u);
    EXPECT_FALSE(parse_u32_text("4294967296"));
    EXPECT_EQ(parse_u64_text("+18446744073709551615"), UINT64_MAX);
    EXPECT_FALSE(parse_u64_text("18446744073709551616"));
    // The leading space matters: the number reader does not trim, so its callers have to.
    for (const char* bad : {"", "+", "-", "-1", "1a", " 1"}) {
        EXPECT_FALSE(parse_u32_text(bad)) << bad;
    }
}

TEST(Texts, BeaconInviteAndReflection) {
    const std::string id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    // Computed with the library's own function, so the expected strings check where the
    // fingerprint goes and not its digits.
    const std::string fp = crypto::short_fingerprint(crypto::as_bytes(id));
    // A bar in the name is written as a slash so that it cannot add a field, and an empty os is
    // sent as "unknown".
    EXPECT_EQ(beacon_text(id, "Lab|PC", 39551, "", std::nullopt),
              "CRVNB1|" + id + "|Lab/PC|39551|" + fp + "|unknown");
    // The hint is appended unchanged, and its own bars become field separators of the beacon.
    EXPECT_EQ(beacon_text(id, "N", 1, "linux", std::string("to|2|30|f.txt")),
              "CRVNB1|" + id + "|N|1|" + fp + "|linux|to|2|30|f.txt");
    // The port is inserted inside the hint, after the recipient: "to|2|30|f.txt" becomes
    // "to|39551|2|30|f.txt".
    EXPECT_EQ(xfer_invite_text(id, 39551, "to|2|30|f.txt"),
              "CRVNX1|" + id + "|to|39551|2|30|f.txt");
    // A hint without a name has only three parts and gives no invite.
    EXPECT_FALSE(xfer_invite_text(id, 39551, "to|2|30"));
    // The line ending is removed before the marker is added; otherwise it would end up in the
    // middle of the text.
    EXPECT_EQ(reflected_text("CRVNB1|a\r\n", "10.0.0.1"), "CRVNB1|a|R|10.0.0.1");
    // A text that already carries the marker, with or without an origin, is not marked again, so
    // one reflected text cannot be passed round without end.
    EXPECT_FALSE(reflected_text("CRVNB1|a|R|10.0.0.1", "10.0.0.2"));
    EXPECT_FALSE(reflected_text("CRVNB1|a|R", "10.0.0.2"));
}

}  // namespace
}  // namespace crvn::discovery
