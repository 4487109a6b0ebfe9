#pragma once
// The trust probe: one short connection on which the prober proves its
// identity with a signed TrustProbe and the peer answers with a signed
// TrustStatus saying whether it trusts the prober's device id.

#include <crvn/crypto/types.h>
#include <crvn/session/frame.h>
#include <crvn/tcp_transfer/handshake.h>
#include <crvn/transfer_hub/hub_shared.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace crvn::transfer_hub {

inline constexpr std::size_t kTrustProbeLen = 112;
inline constexpr std::size_t kTrustStatusLen = 113;
inline constexpr std::string_view kProbeLabel = "CRVN-TRUST-PROBE-V1|";
inline constexpr std::string_view kStatusLabel = "CRVN-TRUST-STATUS-V1|";

using InboundResult = tcp_transfer::TransferResult<void>;

// Limits of the prober's three steps, and of the responder's status write.
struct ProbeTiming {
    std::chrono::milliseconds connect{std::chrono::seconds(3)};
    std::chrono::milliseconds send{std::chrono::seconds(3)};
    std::chrono::milliseconds receive{std::chrono::seconds(3)};
};

// A device asked again where it is known answers on the LAN at once: a
// connection not made within this counts as the device gone, so a device
// that really moved costs about that much more to find.
inline constexpr std::chrono::milliseconds kRecheckConnect{1000};

// The signed messages: label | prober id | "|" | nonce, and
// label | responder id | "|" | prober id | "|" | nonce | "|" | flag.
crypto::Bytes build_trust_probe_payload(std::string_view prober_id, const ProbeNonce& nonce);
crypto::Bytes build_trust_status_payload(std::string_view responder_id, std::string_view prober_id,
                                         const ProbeNonce& nonce, bool trusted);

// The TrustProbe frame's payload: prober key | nonce | signature over the
// probe message, 112 bytes.
struct TrustProbeBody {
    crypto::Key32 prober_key{};
    ProbeNonce nonce{};
    crypto::Signature64 signature{};

    crypto::Bytes encode() const;
    // Exactly kTrustProbeLen bytes, else none. The signature is not checked.
    static std::optional<TrustProbeBody> parse(std::span<const std::uint8_t> payload);

    bool operator==(const TrustProbeBody&) const = default;
};

// The TrustStatus frame's payload: responder key | nonce | flag | signature
// over the status message, 113 bytes.
struct TrustStatusBody {
    crypto::Key32 responder_key{};
    ProbeNonce nonce{};
    bool trusted = false;
    crypto::Signature64 signature{};

    crypto::Bytes encode() const;
    // Exactly kTrustStatusLen bytes with a flag of 0 or 1, else none. The
    // signature is not checked.
    static std::optional<TrustStatusBody> parse(std::span<const std::uint8_t> payload);

    bool operator==(const TrustStatusBody&) const = default;
};

// A fresh nonce: the 16 bytes of a random version-4 UUID.
ProbeNonce new_probe_nonce();

// The responder, for a connection whose first frame was a TrustProbe. The
// status write is bounded by `write_limit`: the prober is not authenticated
// to this device, so nothing waits on it without a limit.
asio::awaitable<InboundResult> answer_trust_probe(
    frame::FramedChannel& channel, std::span<const std::uint8_t> payload, HubSharedPtr shared,
    std::chrono::milliseconds write_limit = std::chrono::seconds(3));

struct ProbeOutcome {
    TrustVerdict verdict = TrustVerdict::Unknown;
    // The nonce of the probe sent; meaningful only with a trusted verdict.
    ProbeNonce nonce{};
};

// Probes the peer at host:port; every failure is the verdict unknown. Logs
// nothing and posts no diagnostic text.
asio::awaitable<ProbeOutcome> probe_peer_trust(std::string host, std::string peer_id,
                                               std::uint16_t port, HubSharedPtr shared,
                                               ProbeTiming timing = {});

// The same for a peer this device does not trust (yet): a pairing's proof
// that the peer holds the key its id derives from, or a trusted device's
// new address. The verdict is unknown unless the answer is signed with that key.
asio::awaitable<ProbeOutcome> probe_peer_identity(std::string host, std::string peer_id,
                                                  std::uint16_t port, HubSharedPtr shared,
                                                  ProbeTiming timing = {});

// The same on a channel that is already open to the peer, such as the relay
// pipe that carried its pairing acknowledgement: one probe frame out, one
// status back (the channel's connect limit is not used). The channel stays
// open; the caller closes it.
asio::awaitable<ProbeOutcome> probe_identity_on(frame::FramedChannel& channel, std::string peer_id,
                                                HubSharedPtr shared, ProbeTiming timing = {});

// The same for probes that are not part of an inbound session's handshake
// (the probe task, the send path): while an inbound session holds the peer
// for its handshake (HubShared::handshake_probe_held), the answer is unknown
// without connecting, so the peer keeps the nonce that session's own probe
// left there.
asio::awaitable<ProbeOutcome> background_probe_peer_trust(std::string host, std::string peer_id,
                                                          std::uint16_t port, HubSharedPtr shared,
                                                          ProbeTiming timing = {});

// trust_probe_task (hub_tasks.h) with the prober's limits given.
asio::awaitable<void> trust_probe_task(std::string peer_id, std::string host, std::uint16_t port,
                                       HubSharedPtr shared, ProbeTiming timing);

}  // namespace crvn::transfer_hub
