// Pairing texts and address tests arrive from the network: every reader must
// take any bytes, and a parsed text must write back to one that reads the same.

#include <crvn/discovery/addresses.h>
#include <crvn/discovery/pairing_text.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define CRVN_FUZZ_CHECK(cond)                                                                 \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)

using namespace crvn::discovery;

namespace {

// One write and read may still drop what the first read ignored (extra
// fields, white space at the new end); after that the text is stable.
template <class T>
void check_stable(std::string_view text) {
    const auto first = T::parse(text);
    if (!first) {
        return;
    }
    const auto second = T::parse(first->to_text());
    CRVN_FUZZ_CHECK(second);
    const auto third = T::parse(second->to_text());
    CRVN_FUZZ_CHECK(third && *third == *second);
    CRVN_FUZZ_CHECK(second->to_text() == third->to_text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_stable<PairingOfferText>(text);
    check_stable<PairingAckText>(text);
    check_stable<PairingRejectText>(text);
    (void)reject_sender_field(text);

    // The held-connection reading of an acknowledgement never disagrees with
    // the strict one about a text both take.
    const auto held = read_held_pairing_ack(text);
    if (const auto strict = PairingAckText::parse(text)) {
        CRVN_FUZZ_CHECK(held.sas == strict->sas);
        if (!strict->from_id.empty() && strict->from_id != "local") {
            CRVN_FUZZ_CHECK(held.from == strict->from_id);
        }
    }
    CRVN_FUZZ_CHECK(!held.from || (!held.from->empty() && *held.from != "local"));
    (void)parse_port_text(text);

    const auto trimmed = trim_white_space(text);
    CRVN_FUZZ_CHECK(trimmed.size() <= text.size());
    CRVN_FUZZ_CHECK(text.find(trimmed) != std::string_view::npos);
    const auto prefix = utf8_prefix(text, 6);
    CRVN_FUZZ_CHECK(text.substr(0, prefix.size()) == prefix);

    const bool lan = is_lan_host(text);
    const bool lan_v4 = is_lan_ipv4(text);
    CRVN_FUZZ_CHECK(!lan_v4 || lan);
    (void)is_private_address(text);
    return 0;
}
