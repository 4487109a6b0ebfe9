#pragma once

#include <crvn/session/session_error.h>
#include <crvn/session/stream.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace crvn::tcp_transfer {

// A peer that owes a frame and sends nothing at all for this long has
// stopped responding ("idle timeout"). A slow peer is not a stopped one: any
// frame from it starts the count again.
inline constexpr std::chrono::seconds kIdleTimeout{30};

// The error of the handshake, the per-file exchange and the transfer sessions.
// Lower layers' errors travel whole inside it and show their own text.
class TransferError {
  public:
    // In declaration order.
    enum class Kind : std::uint8_t {
        Untrusted,
        Session,
        Io,
        Protocol,
        HandshakeTimeout,
        Aead,
        ChunkHash,
        ContentHash,
        Rejected,
        RebindRequired,
        AuthMode,
        VersionIncompatible,
        AuthSignature,
        IdentityMismatch,
        IdleTimeout,
        Paused,
        Canceled,
        DiskFull,
        SourceChanged,
        OfferUnencodable,
    };

    static TransferError untrusted() { return TransferError(Kind::Untrusted); }
    static TransferError session(frame::SessionError error) {
        return TransferError(Kind::Session, std::move(error));
    }
    static TransferError io(session::IoError error) {
        return TransferError(Kind::Io, std::move(error));
    }
    static TransferError protocol(std::string detail) {
        return TransferError(Kind::Protocol, std::move(detail));
    }
    // The stage is the wait's label, e.g. "key_exchange_response".
    static TransferError handshake_timeout(std::string stage) {
        return TransferError(Kind::HandshakeTimeout, std::move(stage));
    }
    static TransferError aead() { return TransferError(Kind::Aead); }
    static TransferError chunk_hash() { return TransferError(Kind::ChunkHash); }
    static TransferError content_hash() { return TransferError(Kind::ContentHash); }
    static TransferError rejected() { return TransferError(Kind::Rejected); }
    static TransferError rebind_required() { return TransferError(Kind::RebindRequired); }
    static TransferError auth_mode(std::string detail) {
        return TransferError(Kind::AuthMode, std::move(detail));
    }
    static TransferError version_incompatible() { return TransferError(Kind::VersionIncompatible); }
    static TransferError auth_signature() { return TransferError(Kind::AuthSignature); }
    static TransferError identity_mismatch() { return TransferError(Kind::IdentityMismatch); }
    static TransferError idle_timeout() { return TransferError(Kind::IdleTimeout); }
    static TransferError paused() { return TransferError(Kind::Paused); }
    static TransferError canceled() { return TransferError(Kind::Canceled); }
    static TransferError disk_full() { return TransferError(Kind::DiskFull); }
    // The sender's file changed while it was sent: what went out may be a
    // mix of two versions.
    static TransferError source_changed() { return TransferError(Kind::SourceChanged); }
    // The file's offer could not be encoded (its name or tag too long for
    // the frame): nothing about the file reached the peer. Shown as
    // "protocol: offer".
    static TransferError offer_unencodable() { return TransferError(Kind::OfferUnencodable); }

    Kind kind() const { return kind_; }
    // Null unless the kind is Session / Io respectively.
    const frame::SessionError* session_error() const {
        return kind_ == Kind::Session ? &session_ : nullptr;
    }
    const session::IoError* io_error() const { return kind_ == Kind::Io ? &io_ : nullptr; }
    // The text carried by Protocol, HandshakeTimeout and AuthMode; empty otherwise.
    const std::string& detail() const { return detail_; }

    // The display text.
    std::string to_string() const;

  private:
    // Plain members rather than a variant: GCC 12 at -O3 reports false
    // "may be used uninitialized" warnings for variants holding strings.
    explicit TransferError(Kind kind) : kind_(kind) {}
    TransferError(Kind kind, frame::SessionError error) : kind_(kind), session_(std::move(error)) {}
    TransferError(Kind kind, session::IoError error) : kind_(kind), io_(std::move(error)) {}
    TransferError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    frame::SessionError session_ = frame::SessionError::control_aead();
    session::IoError io_;
    std::string detail_;
};

}  // namespace crvn::tcp_transfer
