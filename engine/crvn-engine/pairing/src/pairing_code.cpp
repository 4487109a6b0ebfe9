// The code on show here and the lock-out of codes typed here.
#include <crvn/crypto/hash.h>
#include <crvn/pairing/pairing_machine.h>

#include <limits>

namespace crvn::pairing {

void PairingMachine::install_code(std::string sas) {
    typed_mismatches_ = 0;
    typed_locked_until_.reset();
    // The hash is taken before the move, which leaves sas with no value to rely on.
    binding_ = crypto::sha256_hex(sas);
    code_ = std::move(sas);
    shown_.reset();
}

void PairingMachine::set_binding_of(std::string_view code) {
    binding_ = crypto::sha256_hex(code);
}

// Unlike install_code this keeps the typed mismatches and the lock-out, so settle_requests can set
// the same request's code on each pass without giving back spent attempts.
void PairingMachine::set_code(std::string sas) {
    binding_ = crypto::sha256_hex(sas);
    code_ = std::move(sas);
}

void PairingMachine::drop_code() {
    code_peer_.reset();
    code_.reset();
    binding_.reset();
}

bool PairingMachine::typed_locked() {
    if (!typed_locked_until_) {
        return false;
    }
    if (now() < *typed_locked_until_) {
        return true;
    }
    typed_locked_until_.reset();
    return false;
}

TypedCode PairingMachine::check_typed(std::string_view typed, std::string_view expected) {
    if (expected.empty()) {
        return TypedCode::NoCode;
    }
    if (typed != expected) {
        // Stops at the top value: wrapping to 0 would hand out fresh attempts.
        if (typed_mismatches_ != std::numeric_limits<std::uint32_t>::max()) {
            ++typed_mismatches_;
        }
        if (typed_mismatches_ >= kSasMaxMismatches) {
            typed_locked_until_ = now() + kSasLockout;
            // The lock-out takes the place of the count, so a full set of attempts is open once it
            // ends.
            typed_mismatches_ = 0;
            return TypedCode::Locked;
        }
        return TypedCode::Mismatch;
    }
    typed_mismatches_ = 0;
    typed_locked_until_.reset();
    return TypedCode::Matched;
}

}  // namespace crvn::pairing
