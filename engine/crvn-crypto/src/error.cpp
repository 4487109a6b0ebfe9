/*
 * Gives each CryptoError a fixed short name; the views point at string literals, so they stay
 * valid for the whole run.
 */
#include <crvn/crypto/types.h>

namespace crvn::crypto {

std::string_view to_string(CryptoError error) {
    switch (error) {
        case CryptoError::Aead:
            return "aead";
        case CryptoError::KeyDerivation:
            return "key derivation";
        case CryptoError::BadKey:
            return "bad key";
        case CryptoError::TooShort:
            return "too short";
        case CryptoError::BadPublicKey:
            return "bad public key";
        case CryptoError::BadSignature:
            return "bad signature";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "unknown";
}

}  // namespace crvn::crypto
