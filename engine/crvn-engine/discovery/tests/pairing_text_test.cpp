/*
 * Pins the bar-separated pairing texts: what to_text() writes and what parse() accepts for offers,
 * acks and rejects. The parse() functions return nothing for a wrong tag or too few fields. Two
 * looser readers, for held acks and for the sender of a reject, take what they can from a text
 * without checking its tag. The last test covers the trimming and prefix helpers.
 */
#include <crvn/crypto/hash.h>
#include <crvn/discovery/pairing_text.h>
#include <gtest/gtest.h>

namespace crvn::discovery {
namespace {

constexpr std::string_view kFrom = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr std::string_view kTo = "11111111-2222-3333-4444-555555555555";

TEST(PairingOfferText, BuildsTheSevenFieldsWithTheShortFingerprint) {
    const auto offer =
        PairingOfferText::make(std::string(kFrom), "Lab|PC", std::string(kTo), "123456", 39551);
    // The fingerprint isn't passed to make(); it is derived from the sender's id, so the expected
    // text has to compute it from the same bytes.
    const std::string fingerprint = crypto::short_fingerprint(crypto::as_bytes(kFrom));
    EXPECT_EQ(fingerprint.size(), 16u);
    // A bar inside the name would add a field, so it is written as a slash.
    EXPECT_EQ(offer.to_text(), "CRVNP1|" + std::string(kFrom) + "|Lab/PC|" + std::string(kTo) +
                                   "|123456|" + fingerprint + "|39551");
}

TEST(PairingOfferText, RoundTripsWithBarsInTheNameReadBack) {
    const auto offer = PairingOfferText::make(std::string(kFrom), "A|B|C", "", "000042", 40000);
    const auto parsed = PairingOfferText::parse(offer.to_text());
    ASSERT_TRUE(parsed);
    // Equality holds because parse() turns slashes in the name back into bars. A name that really
    // held a slash would therefore read back with a bar, as x/y does in ParseRules.
    EXPECT_EQ(*parsed, offer);
    EXPECT_EQ(parsed->from_name, "A|B|C");
    EXPECT_EQ(parsed->to_id, "");
}

TEST(PairingOfferText, ParseRules) {
    struct Case {
        std::string_view text;
        bool ok;
        std::uint16_t port;
        std::string_view name;
    };
    // Seven fields are the minimum and further ones are ignored. A port that can't be read, or
    // that exceeds 65535 as 70000 does, becomes 0 without failing the parse, so a caller must
    // expect port 0 in a parsed offer. The tag is case-sensitive.
    const Case cases[] = {
        {"CRVNP1|a|n|b|123456|fp|39551", true, 39551, "n"},
        {"  CRVNP1|a|n|b|123456|fp|39551\n", true, 39551, "n"},
        {"CRVNP1|a|n|b|123456|fp|39551|extra|fields", true, 39551, "n"},
        {"CRVNP1|a|x/y|b|123456|fp|+80", true, 80, "x|y"},
        {"CRVNP1|a|n|b|123456|fp|70000", true, 0, "n"},
        {"CRVNP1|a|n|b|123456|fp|+", true, 0, "n"},
        {"CRVNP1|a|n|b|123456|fp|x1", true, 0, "n"},
        {"CRVNP1|a|n|b|123456|fp|", true, 0, "n"},
        {"CRVNP1|a|n|b|123456|fp", false, 0, ""},
        {"crvnp1|a|n|b|123456|fp|1", false, 0, ""},
        {"CRVNPA|a|n|b|123456|fp|1", false, 0, ""},
        {"", false, 0, ""},
    };
    for (const auto& c : cases) {
        const auto parsed = PairingOfferText::parse(c.text);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->from_port, c.port) << c.text;
            EXPECT_EQ(parsed->from_name, c.name) << c.text;
        }
    }
}

TEST(PairingAckAndRejectText, RoundTripAndTagChecks) {
    const PairingAckText ack{std::string(kTo), std::string(kFrom), "123456"};
    EXPECT_EQ(ack.to_text(), "CRVNPA|" + std::string(kTo) + "|" + std::string(kFrom) + "|123456");
    // An empty optional never equals a value, so this also checks that the parse succeeded.
    EXPECT_EQ(PairingAckText::parse(ack.to_text()), ack);
    EXPECT_EQ(PairingAckText::parse(" " + ack.to_text() + "\r\n"), ack);
    EXPECT_FALSE(PairingAckText::parse("CRVNPA|a|b"));
    // The field count is right here, so the tag alone causes the refusal.
    EXPECT_FALSE(PairingAckText::parse("CRVNPR|a|b|c"));

    const PairingRejectText reject{std::string(kTo), std::string(kFrom)};
    EXPECT_EQ(reject.to_text(), "CRVNPR|" + std::string(kTo) + "|" + std::string(kFrom));
    EXPECT_EQ(PairingRejectText::parse(reject.to_text()), reject);
    EXPECT_FALSE(PairingRejectText::parse("CRVNPR|a"));
    EXPECT_FALSE(PairingRejectText::parse("CRVNPA|a|b"));
}

TEST(HeldPairingAck, TagAndRecipientUnreadAndTheDialledPeerCreditedForNoSender) {
    struct Case {
        std::string_view text;
        std::optional<std::string> from;
        std::string_view sas;
    };
    // The sender is the second field, and it counts as absent when it is missing, empty or the
    // word local. The code is the fourth field, up to the next bar or the end, and is empty when
    // the text stops earlier.
    const Case cases[] = {
        {"CRVNPA|dev-b|dev-a|123456", "dev-b", "123456"},
        {" XXXXXX|dev-b|nobody|123456 \n", "dev-b", "123456"},
        {"CRVNPA|local|dev-a|123456", std::nullopt, "123456"},
        {"CRVNPA||dev-a|123456", std::nullopt, "123456"},
        {"CRVNPA|dev-b|dev-a", "dev-b", ""},
        {"CRVNPA", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"CRVNPA|dev-b|dev-a|123456|more", "dev-b", "123456"},
    };
    for (const auto& c : cases) {
        const auto ack = read_held_pairing_ack(c.text);
        EXPECT_EQ(ack.from, c.from) << c.text;
        EXPECT_EQ(ack.sas, c.sas) << c.text;
    }
}

TEST(RejectSenderField, TextBetweenTheFirstTwoBars) {
    struct Case {
        std::string_view text;
        std::optional<std::string> expected;
    };
    // An empty field and a missing one differ: two adjacent bars give an empty string, no bar at
    // all gives nullopt. The second bar is optional, and spaces inside the field are kept.
    const Case cases[] = {
        {"CRVNPR|dev-a|dev-b", "dev-a"}, {"CRVNPR|dev-a", "dev-a"}, {"CRVNPR||dev-b", ""},
        {"XX| spaced |y", " spaced "},   {"CRVNPR", std::nullopt},  {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reject_sender_field(c.text), c.expected) << c.text;
    }
}

TEST(TextHelpers, TrimAndPrefixWorkOnCodePoints) {
    // Both the ideographic space and the no-break space take several bytes in UTF-8, so trimming
    // byte by byte would miss them.
    EXPECT_EQ(trim_white_space("\u3000 a b\u00a0\t"), "a b");
    EXPECT_EQ(trim_white_space("   "), "");
    EXPECT_EQ(utf8_prefix("1234567", 6), "123456");
    // Six code points are nine bytes here, as each accented letter takes two. Counting six bytes
    // would stop after the digit 2.
    EXPECT_EQ(utf8_prefix("\u00e91\u00e92\u00e93\u00e9", 6), "\u00e91\u00e92\u00e93");
    EXPECT_EQ(utf8_prefix("12", 6), "12");
}

}  // namespace
}  // namespace crvn::discovery
