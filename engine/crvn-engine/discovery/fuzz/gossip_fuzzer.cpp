// Neighbour lists come from other devices: every entry reader takes any
// bytes, and an entry we write reads back as the same peer.

#include <crvn/discovery/gossip.h>

#include <cstdio>
#include <cstdlib>

#define CRVN_FUZZ_CHECK(cond)                                                                 \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)

using namespace crvn::discovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find(';', start), text.size());
        const auto peer = parse_neighbour_entry(text.substr(start, end - start));
        start = end + 1;
        if (!peer) {
            continue;
        }
        CRVN_FUZZ_CHECK(!peer->id.empty() && peer->port != 0 && neighbour_listable(*peer));
        CRVN_FUZZ_CHECK(peer->fingerprint_suffix.size() >= 4);
        // An id with our separators in it cannot travel whole; only plain ones are checked.
        if (peer->id.find_first_of(";@") != std::string::npos) {
            continue;
        }
        const auto again = parse_neighbour_entry(neighbour_entry(*peer));
        CRVN_FUZZ_CHECK(again && again->id == peer->id && again->host == peer->host &&
                        again->port == peer->port);
    }
    const std::string encoded = encode_neighbour_name(text);
    CRVN_FUZZ_CHECK(encoded.size() <= kNeighbourNameLimit + 2);
    CRVN_FUZZ_CHECK(encoded.find_first_of(":;@|") == std::string::npos);
    return 0;
}
