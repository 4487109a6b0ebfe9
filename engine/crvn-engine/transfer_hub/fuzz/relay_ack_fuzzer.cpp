// A cross-network pairing acknowledgement arrives on the relay's pipe from
// whoever joined the session: any bytes read as an acknowledgement whose
// fields are pieces of the text, never more.

#include <crvn/transfer_hub/relay_tasks.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto ack = crvn::transfer_hub::read_relay_ack(std::span(data, size));
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CRVN_FUZZ_CHECK(ack.from.size() + ack.sas.size() <= size);
    CRVN_FUZZ_CHECK(ack.from.find('|') == std::string::npos);
    CRVN_FUZZ_CHECK(ack.sas.find('|') == std::string::npos);
    CRVN_FUZZ_CHECK(ack.from != "local");
    if (!ack.from.empty()) {
        CRVN_FUZZ_CHECK(text.find(ack.from) != std::string_view::npos);
    }
    if (!ack.sas.empty()) {
        CRVN_FUZZ_CHECK(text.find(ack.sas) != std::string_view::npos);
    }
    return 0;
}
