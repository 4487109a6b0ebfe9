/*
 * Turns a session error into one line of text: Io and Codec errors pass on the wording of the
 * error they carry, while the other kinds have fixed texts.
 */
#include <crvn/session/session_error.h>

namespace crvn::frame {

std::string SessionError::to_string() const {
    switch (kind_) {
        case Kind::Io:
            return io_.text;
        case Kind::Codec:
            return frame_.to_string();
        case Kind::ControlCipherDisabled:
            return "control cipher not enabled (AuthVerify not completed)";
        case Kind::ControlAead:
            return "control frame aead open failed";
        case Kind::ControlReplay:
            return "control frame nonce reused or out of order (replay)";
        case Kind::SeqRolledBack:
            return "frame seq rolled back (replay)";
        case Kind::SessionIdMismatch:
            return "session id mismatch";
    }
    // Reached when kind_ matches none of the cases above.
    return "session error";
}

}  // namespace crvn::frame
