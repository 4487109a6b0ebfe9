// peers.json: whatever parses is written back and reads as the same file.

#include <crvn/store/peer_cache.h>

#include <cstdint>
#include <string_view>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace crvn::peer_cache;
    const auto file = parse_peer_file(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!file) {
        return 0;
    }
    const auto again = parse_peer_file(peer_file_to_pretty(*file));
    CRVN_FUZZ_CHECK(again.has_value());
    CRVN_FUZZ_CHECK(again->version == file->version);
    CRVN_FUZZ_CHECK(again->addrs == file->addrs);
    return 0;
}
