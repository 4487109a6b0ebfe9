#pragma once
// The three pairing texts: offer, acknowledgement and rejection. UTF-8
// fields joined by "|", no escaping, the first field a six-character tag.
// Only the offer's display name is sanitised ("|" written as "/"); ids, SAS
// and fingerprints are written as they are.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crvn::discovery {

inline constexpr std::string_view kPairingOfferTag = "CRVNP1";
inline constexpr std::string_view kPairingAckTag = "CRVNPA";
inline constexpr std::string_view kPairingRejectTag = "CRVNPR";
// Characters of a received offer's SAS that are kept; the rest is dropped.
inline constexpr std::size_t kReceivedSasLength = 6;

// "CRVNP1|from id|from name|to id|SAS|from fingerprint|from TCP port".
struct PairingOfferText {
    std::string from_id;
    std::string from_name;  // as displayed; "|" is written as "/"
    std::string to_id;      // empty in a cross-network offer
    std::string sas;
    std::string from_fingerprint;
    std::uint16_t from_port = 0;
    // False when a read port field was not a decimal u16 (from_port is then
    // 0); a datagram reader falls back to its own port then.
    bool from_port_valid = true;

    // The offer of this device (`from_id`) with its short fingerprint.
    static PairingOfferText make(std::string from_id, std::string_view display_name,
                                 std::string to_id, std::string sas, std::uint16_t tcp_port);

    std::string to_text() const;
    // The text trimmed of white space and split at "|": at least seven fields
    // (more are ignored) and the tag exact, else none. Every "/" of the name
    // reads back as "|"; a port that is not a decimal u16 (an optional "+")
    // reads as 0.
    static std::optional<PairingOfferText> parse(std::string_view text);
    // The same rule for a line its caller has already split.
    static std::optional<PairingOfferText> from_fields(std::span<const std::string_view> fields);

    bool operator==(const PairingOfferText&) const = default;
};

// "CRVNPA|acknowledging id|offering id|SAS".
struct PairingAckText {
    std::string from_id;
    std::string to_id;
    std::string sas;

    std::string to_text() const;
    // Trimmed, at least four fields, the tag exact.
    static std::optional<PairingAckText> parse(std::string_view text);
    static std::optional<PairingAckText> from_fields(std::span<const std::string_view> fields);

    bool operator==(const PairingAckText&) const = default;
};

// "CRVNPR|rejecting id|offering id".
struct PairingRejectText {
    std::string from_id;
    std::string to_id;

    std::string to_text() const;
    // Trimmed, at least three fields, the tag exact.
    static std::optional<PairingRejectText> parse(std::string_view text);
    static std::optional<PairingRejectText> from_fields(std::span<const std::string_view> fields);

    bool operator==(const PairingRejectText&) const = default;
};

// An acknowledgement as the dialling side reads it on the connection that
// carried its offer: trimmed and split at "|", the tag and the recipient not
// looked at. `from` is field 1, none when there is no field 1, it is empty or
// it is the word "local" (the caller credits the dialled peer then); `sas` is
// field 3, empty with fewer than four fields.
struct HeldPairingAck {
    std::optional<std::string> from;
    std::string sas;

    bool operator==(const HeldPairingAck&) const = default;
};
HeldPairingAck read_held_pairing_ack(std::string_view text);

// The text between the first and the second "|" (to the end without a
// second one), untrimmed and whatever the tag; none without any "|". How a
// receiver reads the sender of a rejection.
std::optional<std::string> reject_sender_field(std::string_view text);

// A decimal u16 with an optional leading "+"; none for "", a lone sign, any
// other character or a value above 65535.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

// The text without Unicode white space at either end (UTF-8; bytes that are
// not valid UTF-8 are kept).
std::string_view trim_white_space(std::string_view text);

// The fields of a "|"-separated line, empty ones included.
std::vector<std::string_view> split_bars(std::string_view text);

// The first `count` code points of a UTF-8 text (all of it when shorter).
std::string_view utf8_prefix(std::string_view text, std::size_t count);

}  // namespace crvn::discovery
