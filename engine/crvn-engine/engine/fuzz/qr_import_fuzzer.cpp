// Pairing QR texts are scanned or pasted from anywhere: the import takes any
// text, fails with one of its codes or succeeds only for a text that carries
// the prefix, and leaves the engine usable either way.

#include <crvn/engine/engine.h>
#include <crvn/platform/clock.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzz_check.h"

namespace {

crvn::engine::Engine& engine() {
    // No data folder and no LAN carriers: the import works on memory alone.
    static crvn::platform::FakeClock clock{1'700'000'000};
    static auto e = [] {
        crvn::engine::EngineOptions options;
        options.clock = &clock;
        options.hub_bind_address = "127.0.0.1";
        crvn::engine::DiscoveryEnv& env = options.discovery_env;
        env.interfaces = [] { return std::vector<crvn::discovery::LanInterface>{}; };
        env.open_udp = [](std::uint16_t)
            -> std::variant<std::unique_ptr<crvn::discovery::DatagramSocket>, std::error_code> {
            return std::make_error_code(std::errc::operation_not_permitted);
        };
        env.make_responder = [](std::string)
            -> std::expected<std::unique_ptr<crvn::discovery::MdnsResponder>, std::string> {
            return std::unexpected(std::string("none"));
        };
        env.outbound_address = [] { return std::optional<crvn::discovery::Ipv4>{}; };
        return std::make_unique<crvn::engine::Engine>(options);
    }();
    return *e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto& e = engine();
    const auto imported = e.import_qr(text);
    if (imported) {
        CRVN_FUZZ_CHECK(text.find("CRVN1:") != std::string_view::npos);
    } else {
        CRVN_FUZZ_CHECK(imported.error().text.starts_with("E_"));
    }
    // Whatever was imported is listed, and the list is a document.
    CRVN_FUZZ_CHECK(!crvn::engine::devices_to_json(e.list_devices()).empty());
    return 0;
}
