#pragma once
// One-frame TCP delivery of a pairing acknowledgement or rejection to a
// peer's transfer port. The receiving hub meets the frame as the first frame
// of a new inbound connection. Blocking: the caller's thread runs the
// connect and the write on a short-lived event loop of its own.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace crvn::discovery {

inline constexpr std::string_view kDiscoveryLogTarget = "crvn_engine::discovery";

// Header fields of a pairing frame written outside any transfer session.
inline constexpr std::uint8_t kPairingFrameVersion = 1;
inline constexpr std::uint64_t kPairingFrameSessionId = 0x43520001;

struct PairingTcpLimits {
    std::chrono::milliseconds connect{std::chrono::seconds(2)};
    std::chrono::milliseconds write{std::chrono::seconds(2)};
};

// Writes "CRVNPA|from|to|sas" as one PairingAck frame to host:port and
// closes. The host must be a LAN IPv4 address and the port non-zero. True
// exactly when the whole frame was written; every failure is logged.
bool send_pairing_ack_tcp(std::string_view host, std::uint16_t port, std::string_view from_id,
                          std::string_view to_id, std::string_view sas,
                          PairingTcpLimits limits = {});

// The same delivery of "CRVNPR|from|to" as one PairingReject frame.
bool send_pairing_reject_tcp(std::string_view host, std::uint16_t port, std::string_view from_id,
                             std::string_view to_id, PairingTcpLimits limits = {});

}  // namespace crvn::discovery
