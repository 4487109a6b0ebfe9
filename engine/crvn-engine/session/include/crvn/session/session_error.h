#pragma once

#include <crvn/proto/frame.h>
#include <crvn/session/stream.h>

#include <cstdint>
#include <string>

namespace crvn::frame {

// The framed channel's error. Io and Codec carry the lower layer's error and
// show its text.
class SessionError {
  public:
    enum class Kind : std::uint8_t {
        Io,
        Codec,
        ControlCipherDisabled,
        ControlAead,
        ControlReplay,
        SeqRolledBack,
        SessionIdMismatch,
    };

    static SessionError io(session::IoError error) {
        return SessionError(Kind::Io, std::move(error));
    }
    static SessionError codec(proto::FrameError error) { return SessionError(Kind::Codec, error); }
    static SessionError control_cipher_disabled() {
        return SessionError(Kind::ControlCipherDisabled);
    }
    static SessionError control_aead() { return SessionError(Kind::ControlAead); }
    static SessionError control_replay() { return SessionError(Kind::ControlReplay); }
    static SessionError seq_rolled_back() { return SessionError(Kind::SeqRolledBack); }
    static SessionError session_id_mismatch() { return SessionError(Kind::SessionIdMismatch); }

    Kind kind() const { return kind_; }
    // The carried error; null unless the kind is Io or Codec respectively.
    const session::IoError* io_error() const { return kind_ == Kind::Io ? &io_ : nullptr; }
    const proto::FrameError* frame_error() const {
        return kind_ == Kind::Codec ? &frame_ : nullptr;
    }

    std::string to_string() const;

  private:
    // Plain members rather than a variant: GCC 12 at -O3 reports false
    // "may be used uninitialized" warnings for variants holding strings.
    explicit SessionError(Kind kind) : kind_(kind) {}
    SessionError(Kind kind, session::IoError error) : kind_(kind), io_(std::move(error)) {}
    SessionError(Kind kind, proto::FrameError error) : kind_(kind), frame_(error) {}

    Kind kind_;
    session::IoError io_;
    proto::FrameError frame_{proto::FrameError::Kind::BufferTooShort, 0};
};

}  // namespace crvn::frame
