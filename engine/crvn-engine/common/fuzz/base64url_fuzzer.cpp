// base64url texts arrive in QR codes, vaults and relay messages: the decoder
// takes any bytes, and whatever it decodes encodes to a text that decodes to
// the same bytes; any bytes encode to a text the decoder takes back.

#include <crvn/common/base64url.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace crvn;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto decoded = base64url::decode(text)) {
        CRVN_FUZZ_CHECK(decoded->size() <= size);
        const auto again = base64url::decode(base64url::encode(*decoded));
        CRVN_FUZZ_CHECK(again && *again == *decoded);
    } else {
        CRVN_FUZZ_CHECK(decoded.error() == "bad b64");
    }
    const std::string encoded = base64url::encode(std::span(data, size));
    CRVN_FUZZ_CHECK(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                              "0123456789-_") == std::string::npos);
    const auto back = base64url::decode(encoded);
    CRVN_FUZZ_CHECK(back && std::equal(back->begin(), back->end(), data, data + size) &&
                    back->size() == size);
    return 0;
}
