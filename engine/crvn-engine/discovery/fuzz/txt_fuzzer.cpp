// TXT strings of other devices' DNS-SD records: the property reader and the
// readers of the pull hint and acknowledgement values take any bytes, and a
// capped value always fits one TXT string at a character boundary.

#include <crvn/discovery/datagram.h>
#include <crvn/discovery/mdns.h>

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
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> strings;
    std::size_t start = 0;
    // Splits at line feeds and keeps empty strings, so the reader also meets those: "a\n" gives
    // "a" and "".
    while (start <= text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        strings.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    const TxtProperties txt = parse_txt_strings(strings);
    for (const auto& [key, value] : txt) {
        CRVN_FUZZ_CHECK(!key.empty());
        // A key listed in the map must also be found through the look-up function.
        CRVN_FUZZ_CHECK(txt_value(txt, key).has_value());
        const std::string capped = cap_txt_value(key, value);
        CRVN_FUZZ_CHECK(capped.size() <= value.size());
        // One byte is for the "=" between key and value. A key that already fills the string
        // leaves no room for any value, so the sum is not tested for it.
        CRVN_FUZZ_CHECK(key.size() >= kMaxTxtString ||
                        key.size() + 1 + capped.size() <= kMaxTxtString);
        // Written as an implication: only a value that was valid before the cut must be valid
        // after it, which fails if a cut splits a character.
        CRVN_FUZZ_CHECK(!valid_utf8(value) || valid_utf8(capped));
        if (const auto hint = parse_pull_hint(value)) {
            // Writes the hint out and reads it again. Only the two numbers must survive exactly;
            // the id and name are not compared.
            const auto again =
                parse_pull_hint(pull_hint_text(hint->to_id, hint->count, hint->bytes, hint->name));
            CRVN_FUZZ_CHECK(again && again->count == hint->count && again->bytes == hint->bytes);
        }
        (void)parse_ack_pack(value);
    }
    const std::string label = service_label(text);
    // A DNS label holds at most 63 bytes and may not be empty, whatever text it is made from.
    CRVN_FUZZ_CHECK(!label.empty() && label.size() <= 63);
    CRVN_FUZZ_CHECK(safe_file_name(text).size() <= 48);
    return 0;
}
