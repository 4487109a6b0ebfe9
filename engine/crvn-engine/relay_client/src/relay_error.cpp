/*
 * Turns a relay's refusal text into an error and renders errors of each kind as the text that
 * callers show.
 */
#include <crvn/relay_client/relay_error.h>

namespace crvn::relay_client {

RelayError RelayError::refusal(std::string text) {
    RelayError error{Kind::Relay, std::move(text), false};
    // Any text containing the phrase sets the flag; error.text is searched because text was moved
    // from.
    error.session_gone = error.text.find("session not found") != std::string::npos;
    return error;
}

std::string RelayError::to_string() const {
    switch (kind) {
        case Kind::Io:
            return "io: " + text;
        case Kind::FrameTooLarge:
            return "frame too large";
        case Kind::InvalidUtf8:
            return "invalid utf-8";
        case Kind::Json:
            return "json: " + text;
        case Kind::Relay:
            return "relay: " + text;
    }
    return "relay: relay error";
}

}  // namespace crvn::relay_client
