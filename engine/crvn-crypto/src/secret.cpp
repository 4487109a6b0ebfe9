/*
 * Holds 32-byte secrets that are wiped when destroyed or moved from, using OPENSSL_cleanse because
 * a compiler may drop a plain memset on dying memory.
 */
#include <crvn/crypto/secret.h>
#include <openssl/crypto.h>

namespace crvn::crypto {

void cleanse(std::span<std::uint8_t> bytes) {
    if (!bytes.empty()) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
}

SecretKey32::SecretKey32() = default;

SecretKey32::SecretKey32(const Key32& bytes) : bytes_(bytes) {}

SecretKey32::SecretKey32(SecretKey32&& other) noexcept : bytes_(other.bytes_) {
    cleanse(other.bytes_);
}

SecretKey32& SecretKey32::operator=(SecretKey32&& other) noexcept {
    // Without this check a self-move would wipe the key it should keep.
    if (this != &other) {
        bytes_ = other.bytes_;
        cleanse(other.bytes_);
    }
    return *this;
}

SecretKey32::~SecretKey32() {
    cleanse(bytes_);
}

}  // namespace crvn::crypto
