/*
 * Checks that secret key objects leave no key bytes behind when they are destroyed or moved from,
 * and that generated keys are fresh and match their public halves. The wipe checks build an object
 * in a local buffer, destroy it and read the buffer again.
 */
#include <crvn/crypto/crypto.h>
#include <gtest/gtest.h>

#include <new>

#include "test_util.h"

namespace crvn::crypto {
namespace {

bool all_zero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// Constructs T in raw storage, destroys it and reports whether the bytes that held
// `secret` were wiped. Reading the storage after the destructor is what an attacker
// with a memory dump would do.
template <typename T, typename Make, typename Locate>
bool wiped_on_destruction(Make make, Locate locate, std::size_t secret_len) {
    // Raw storage outlives the object, so its bytes remain readable memory of this function after
    // the destructor has run.
    alignas(T) unsigned char storage[sizeof(T)];
    T* object = new (storage) T(make());
    const auto* where = reinterpret_cast<const unsigned char*>(locate(*object));
    // The position is worked out while the object is alive, because its accessors may not be
    // called later.
    const std::ptrdiff_t offset = where - storage;
    // Guards against a vacuous pass: had locate pointed at bytes that were zero from the start,
    // the final check would prove nothing.
    EXPECT_FALSE(all_zero(storage + offset, secret_len));
    object->~T();
    return all_zero(storage + offset, secret_len);
}

const Key32 kSecret =
    test::key32("8888888888888888888888888888888888888888888888888888888888888888");

TEST(Secrets, SecretKeyIsWipedOnDestructionAndMove) {
    EXPECT_TRUE(wiped_on_destruction<SecretKey32>(
        [] { return SecretKey32(kSecret); }, [](const SecretKey32& k) { return k.bytes().data(); },
        32));

    SecretKey32 source(kSecret);
    SecretKey32 target(std::move(source));
    EXPECT_EQ(target.bytes(), kSecret);
    // The moved-from objects are read on purpose: a move must zero its source, not just copy from
    // it.
    EXPECT_EQ(source.bytes(), Key32{});
    SecretKey32 assigned;
    assigned = std::move(target);
    EXPECT_EQ(assigned.bytes(), kSecret);
    EXPECT_EQ(target.bytes(), Key32{});
}

TEST(Secrets, IdentitySeedIsWipedOnDestructionAndMove) {
    EXPECT_TRUE(wiped_on_destruction<IdentityKey>(
        [] { return identity_key_from_seed(kSecret); },
        [](const IdentityKey& k) { return k.seed().data(); }, 32));

    IdentityKey source = identity_key_from_seed(kSecret);
    // Taken before the move, so the signature made by target is checked against the original
    // identity.
    const Key32 public_key = source.public_key();
    IdentityKey target(std::move(source));
    EXPECT_EQ(source.seed(), Key32{});
    EXPECT_EQ(target.seed(), kSecret);
    const Bytes message = {9};
    EXPECT_TRUE(verify_signature(public_key, message, target.sign(message)).has_value());
}

TEST(Secrets, EphemeralPairsAreFreshAndMatchTheirPublicHalf) {
    const X25519KeyPair a = generate_x25519_keypair();
    const X25519KeyPair b = generate_x25519_keypair();
    EXPECT_NE(a.secret.bytes(), b.secret.bytes());
    EXPECT_EQ(x25519_public_key(a.secret), a.public_key);
    const IdentityKey i = generate_identity_key();
    const IdentityKey j = generate_identity_key();
    EXPECT_NE(i.seed(), j.seed());
    // The seed alone is enough to rebuild the identity.
    EXPECT_EQ(identity_key_from_seed(i.seed()).public_key(), i.public_key());
}

}  // namespace
}  // namespace crvn::crypto
