/*
 * Reduces the ways a send can fail to one kind, with either the transfer error or a detail text
 * kept beside it where there is one. The queue worker logs text() and lets is_final() decide,
 * through AttemptTally, whether a batch may be tried again. The kind therefore steers retries,
 * while the stored error or detail only affects wording.
 */
#include <crvn/transfer_hub/io_error_text.h>
#include <crvn/transfer_hub/send_failure.h>

namespace crvn::transfer_hub {

using tcp_transfer::TransferError;

SendFailure SendFailure::transfer(TransferError error) {
    Kind kind = Kind::Transfer;
    switch (error.kind()) {
        case TransferError::Kind::Untrusted:
            kind = Kind::Untrusted;
            break;
        case TransferError::Kind::Rejected:
            kind = Kind::PeerRejected;
            break;
        case TransferError::Kind::Canceled:
            kind = Kind::Canceled;
            break;
        case TransferError::Kind::VersionIncompatible:
            kind = Kind::VersionIncompatible;
            break;
        case TransferError::Kind::RebindRequired:
            kind = Kind::RebindRequired;
            break;
        default:
            // An aborted operation counts as canceled, which is final, so it is not retried as an
            // ordinary transfer failure would be.
            kind = is_aborted(error) ? Kind::Canceled : Kind::Transfer;
            break;
    }
    SendFailure failure(kind);
    // The move comes last because the switch above still reads the error.
    failure.transfer_.emplace(std::move(error));
    return failure;
}

SendFailure SendFailure::hold_unavailable(std::string what) {
    SendFailure failure(Kind::HoldUnavailable);
    failure.detail_ = std::move(what);
    return failure;
}

SendFailure SendFailure::local_files(std::string text) {
    SendFailure failure(Kind::LocalFiles);
    failure.detail_ = std::move(text);
    return failure;
}

std::string SendFailure::text() const {
    // Checked before the stored error, since transfer() keeps one for this kind too and its own
    // text would otherwise be returned.
    if (kind_ == Kind::VersionIncompatible) {
        return "E_VERSION";
    }
    if (transfer_) {
        return transfer_error_text(*transfer_);
    }
    // Reached only without a stored error, as for a failure made by of(Kind::HoldTimeout).
    switch (kind_) {
        case Kind::PeerRejected:
            return "peer rejected";
        case Kind::Canceled:
            return "canceled";
        case Kind::Untrusted:
            return TransferError::untrusted().to_string();
        case Kind::RemoteUntrusted:
            return "E_REMOTE_UNTRUSTED";
        case Kind::TrustUnconfirmed:
            return "peer trust not confirmed yet";
        case Kind::VersionIncompatible:
            return "E_VERSION";
        case Kind::RebindRequired:
            return TransferError::rebind_required().to_string();
        case Kind::HoldCanceled:
            return "xfer hold canceled";
        case Kind::HoldTimeout:
            return "xfer hold timeout \u2014 peer did not pull (receiver cannot reach us)";
        // These kinds have no fixed wording: a hold_unavailable("outbound hold lock") failure
        // reads exactly "outbound hold lock".
        case Kind::HoldUnavailable:
        case Kind::Transfer:
        case Kind::LocalFiles:
            break;
    }
    return detail_;
}

// True ends the batch at its first such failure; false leaves it to the attempt limit, or to the
// separate deferral limit for TrustUnconfirmed.
bool is_final(SendFailure::Kind kind) {
    using Kind = SendFailure::Kind;
    switch (kind) {
        case Kind::PeerRejected:
        case Kind::Canceled:
        case Kind::Untrusted:
        case Kind::RemoteUntrusted:
        case Kind::VersionIncompatible:
        // A canceled hold ends the batch, while a hold that timed out may be tried again.
        case Kind::HoldCanceled:
            return true;
        case Kind::TrustUnconfirmed:
        case Kind::RebindRequired:
        case Kind::HoldTimeout:
        case Kind::HoldUnavailable:
        case Kind::Transfer:
        case Kind::LocalFiles:
            break;
    }
    return false;
}

}  // namespace crvn::transfer_hub
