#pragma once
// The failure of every relay exchange, with the display text callers report.

#include <cstdint>
#include <string>

namespace crvn::relay_client {

struct RelayError {
    enum class Kind : std::uint8_t { Io, FrameTooLarge, InvalidUtf8, Json, Relay };

    Kind kind = Kind::Io;
    // Io: the system's text (or "early eof", or a deadline's text); Json: the
    // reader's text; Relay: the relay's or our own message. Empty otherwise.
    std::string text;
    // Io only: the wait ran past its deadline.
    bool timed_out = false;
    // Relay only: the relay refused because it holds no such session (it has
    // expired or never existed). Set where the relay's reply is read.
    bool session_gone = false;

    static RelayError io(std::string text) { return {Kind::Io, std::move(text), false}; }
    static RelayError timeout(std::string text) { return {Kind::Io, std::move(text), true}; }
    static RelayError frame_too_large() { return {Kind::FrameTooLarge, {}, false}; }
    static RelayError invalid_utf8() { return {Kind::InvalidUtf8, {}, false}; }
    static RelayError json(std::string text) { return {Kind::Json, std::move(text), false}; }
    // A failure of ours while talking to the relay.
    static RelayError relay(std::string text) { return {Kind::Relay, std::move(text), false}; }
    // The relay's own refusal, with the "error" text of its reply.
    static RelayError refusal(std::string text);

    // "io: ...", "frame too large", "invalid utf-8", "json: ...", "relay: ...".
    std::string to_string() const;
};

}  // namespace crvn::relay_client
