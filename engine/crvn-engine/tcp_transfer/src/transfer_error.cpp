/*
 * Turns a transfer error into one line of text chosen by its kind. Session and Io pass on the text
 * of the error they carry, a few kinds add detail_ to a fixed beginning, and the rest are fixed
 * phrases.
 */
#include <crvn/tcp_transfer/transfer_error.h>

namespace crvn::tcp_transfer {

std::string TransferError::to_string() const {
    // Without a default label, a compiler that checks enum switches can point out a kind added
    // without a text.
    switch (kind_) {
        case Kind::Untrusted:
            return "untrusted";
        case Kind::Session:
            return session_.to_string();
        case Kind::Io:
            return io_.text;
        case Kind::Protocol:
            return "protocol: " + detail_;
        case Kind::HandshakeTimeout:
            // Here detail_ ends the sentence, so it has to name what was being waited for.
            return "handshake timed out while waiting for " + detail_;
        case Kind::Aead:
            return "aead";
        case Kind::ChunkHash:
            return "chunk hash";
        case Kind::ContentHash:
            return "content hash";
        case Kind::Rejected:
            return "rejected";
        case Kind::RebindRequired:
            return "rebind required: no SAS binding for this peer; re-pair once to upgrade";
        case Kind::AuthMode:
            return "auth mode: " + detail_;
        case Kind::VersionIncompatible:
            return "peer protocol version incompatible";
        case Kind::AuthSignature:
            return "auth signature";
        case Kind::IdentityMismatch:
            return "identity mismatch: peer public key differs from the trusted record";
        case Kind::IdleTimeout:
            return "idle timeout: peer stopped responding";
        case Kind::Paused:
            return "paused";
        case Kind::Canceled:
            return "canceled";
        case Kind::DiskFull:
            return "disk full";
        case Kind::SourceChanged:
            return "source changed while sending";
        // Reads like a Protocol error but does not use detail_.
        case Kind::OfferUnencodable:
            return "protocol: offer";
    }
    // Reached only if kind_ holds a value that no case names.
    return "transfer error";
}

}  // namespace crvn::tcp_transfer
