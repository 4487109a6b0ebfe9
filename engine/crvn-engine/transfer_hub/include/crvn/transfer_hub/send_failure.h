#pragma once
// How a delivery of an outbound batch failed. The kind travels from where the
// failure happens to the send queue's retry rule; the text is made from it
// only where the failure is logged or stored.

#include <crvn/tcp_transfer/transfer_error.h>

#include <cstdint>
#include <optional>
#include <string>

namespace crvn::transfer_hub {

class SendFailure {
  public:
    enum class Kind : std::uint8_t {
        // The receiver declined a file of the batch.
        PeerRejected,
        // Cancelled on this device (the session's flag, or its connection's
        // operations aborted).
        Canceled,
        // The receiver does not trust this device (the handshake said so).
        Untrusted,
        // The trust probe answered, and not as trusted.
        RemoteUntrusted,
        // No trust verdict for the peer yet: the batch was not sent.
        TrustUnconfirmed,
        VersionIncompatible,
        // The peer's trust row has no SAS binding.
        RebindRequired,
        // The reverse hold was cancelled while the batch waited in it.
        HoldCanceled,
        // The receiver did not dial back in time.
        HoldTimeout,
        // The hold or its advertisement could not be stored.
        HoldUnavailable,
        // The handshake or the per-file exchange failed otherwise
        // (connection, protocol, crypto, time-outs).
        Transfer,
        // This device's files: the first one unreadable, or every one failed.
        LocalFiles,
    };

    static SendFailure of(Kind kind) { return SendFailure(kind); }
    static SendFailure trust_unconfirmed() { return SendFailure(Kind::TrustUnconfirmed); }
    // A failure of the handshake or of a file's exchange, by its own kind.
    static SendFailure transfer(tcp_transfer::TransferError error);
    // The hold's own failure with the text it is logged under.
    static SendFailure hold_unavailable(std::string what);
    static SendFailure local_files(std::string text);

    Kind kind() const { return kind_; }
    // The transfer error a Transfer, Untrusted, Canceled or
    // VersionIncompatible failure came from, when it came from one.
    const tcp_transfer::TransferError* transfer_error() const {
        return transfer_ ? &*transfer_ : nullptr;
    }

    // The text the failure is logged and stored under.
    std::string text() const;

  private:
    explicit SendFailure(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::optional<tcp_transfer::TransferError> transfer_;
    std::string detail_;
};

// A batch that failed this way is not tried again.
bool is_final(SendFailure::Kind kind);

}  // namespace crvn::transfer_hub
