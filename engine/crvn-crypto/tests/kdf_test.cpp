/*
 * Checks the key schedule, from the shared secret down to control and file keys, and the length
 * limits of the KDF functions beneath it. One test recomputes the derivations with direct
 * hkdf_sha256 calls; others compare keys whose inputs differ slightly, and one takes two fresh key
 * pairs through agreement, derivation, sealing and opening. The tests share only two constant
 * keys, so they may run in any order.
 */
#include <crvn/crypto/crypto.h>
#include <gtest/gtest.h>

#include "test_util.h"

namespace crvn::crypto {
namespace {

// Joins the parts in the order given, with no separator or length prefix, because the info strings
// checked here are plain concatenations: the initiator tag's info is the label followed by one
// marker byte.
Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Copies the key out of its wrapper, so that it can be compared with the Bytes that HKDF returns
// and outlives the temporary it came from.
Bytes bytes_of(const SecretKey32& key) {
    return Bytes(key.bytes().begin(), key.bytes().end());
}

// Input to the session key derivations, in the place of an X25519 result. The derivations below
// the session key start from kSession instead, so no test here depends on one derivation to check
// another.
const SecretKey32 kShared(
    test::key32("a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0"));
const SecretKey32 kSession(
    test::key32("c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00"));

// Each derivation is HKDF with the salt, input key and info in the documented places;
// a swapped argument or a missing piece of the info gives a different key.
TEST(KeySchedule, DerivationsFeedHkdfAsDocumented) {
    Digest32 th{};
    th.fill(0x5a);
    const std::array<std::uint8_t, 16> file_id =
        test::hex_array<16>("00112233445566778899aabbccddeeff");
    const Bytes binding = {'b', 'i', 'n', 'd'};
    // The role markers are single bytes, wrapped in arrays so that they convert to the ByteView
    // that concat takes.
    const std::uint8_t initiator[] = {kInitiatorMarker};
    const std::uint8_t responder[] = {kResponderMarker};

    // Dereferences the result without a check: 32 bytes is one hash block, a length
    // OutputLengthLimits shows to be accepted.
    auto hkdf32 = [](ByteView salt, ByteView ikm, ByteView info) {
        return *hkdf_sha256(salt, ikm, info, 32);
    };
    // Tags come back as plain Key32 arrays, not as SecretKey32, so bytes_of does not fit them.
    auto tag_bytes = [](std::expected<Key32, CryptoError> tag) {
        return Bytes(tag->begin(), tag->end());
    };
    auto control = derive_control_keys(kSession);
    ASSERT_TRUE(control.has_value());

    struct Case {
        const char* name;
        Bytes derived;
        Bytes expected;
    };
    // The tag rows use HKDF the other way round from the rest: there the session key is the salt
    // and the binding is the input key, while elsewhere the secret is the input key and the salt
    // is a constant.
    const Case cases[] = {
        {"session v1", bytes_of(*derive_session_key_v1(kShared)),
         hkdf32(kSessionSaltV1, kShared.view(), kEncryptionLabel)},
        {"session v3", bytes_of(*derive_session_key_v3(kShared, th)),
         hkdf32(kSessionSaltV3, kShared.view(), concat({kEncryptionLabel, th}))},
        {"initiator tag", tag_bytes(derive_auth_verify_tag(kSession, binding, Role::Initiator)),
         hkdf32(kSession.view(), binding, concat({kAuthLabel, initiator}))},
        {"responder tag", tag_bytes(derive_auth_verify_tag(kSession, binding, Role::Responder)),
         hkdf32(kSession.view(), binding, concat({kAuthLabel, responder}))},
        {"control i->r", bytes_of(control->initiator_to_responder),
         hkdf32(kControlSalt, kSession.view(), kControlLabelInitiatorToResponder)},
        {"control r->i", bytes_of(control->responder_to_initiator),
         hkdf32(kControlSalt, kSession.view(), kControlLabelResponderToInitiator)},
        {"file key", bytes_of(*derive_file_key(kSession, file_id, kTransferLabel)),
         hkdf32(kFileSalt, kSession.view(), concat({file_id, kTransferLabel}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.derived, c.expected);
    }
}

TEST(KeySchedule, KeysOfDifferentPurposesDiffer) {
    Digest32 th{};
    auto v1 = derive_session_key_v1(kShared);
    auto v3 = derive_session_key_v3(kShared, th);
    // v3 is already derived from the all-zero hash, so this single changed bit is the only
    // difference between the inputs of v3 and v3_other.
    th[0] = 1;
    auto v3_other = derive_session_key_v3(kShared, th);
    ASSERT_TRUE(v1 && v3 && v3_other);
    EXPECT_NE(v1->bytes(), v3->bytes());
    EXPECT_NE(v3->bytes(), v3_other->bytes());

    auto control = derive_control_keys(kSession);
    ASSERT_TRUE(control.has_value());
    EXPECT_NE(control->initiator_to_responder.bytes(), control->responder_to_initiator.bytes());

    const std::array<std::uint8_t, 16> id_a{};
    std::array<std::uint8_t, 16> id_b{};
    // The ids differ only in their last byte, so a derivation that cut the id short would give
    // equal keys and fail.
    id_b[15] = 1;
    EXPECT_NE(derive_file_key(kSession, id_a, kTransferLabel)->bytes(),
              derive_file_key(kSession, id_b, kTransferLabel)->bytes());
}

TEST(KeySchedule, AuthTagsAreBoundToRoleAndBinding) {
    const Bytes binding = {1, 2, 3, 4};
    const Bytes other_binding = {1, 2, 3, 5};
    auto initiator = derive_auth_verify_tag(kSession, binding, Role::Initiator);
    auto responder = derive_auth_verify_tag(kSession, binding, Role::Responder);
    ASSERT_TRUE(initiator && responder);
    // A responder that only echoes the initiator's tag does not pass.
    EXPECT_NE(*initiator, *responder);
    // The same inputs give the same tag again, which is what lets a peer with the same key and
    // binding recompute and compare it.
    EXPECT_EQ(*initiator, *derive_auth_verify_tag(kSession, binding, Role::Initiator));
    EXPECT_NE(*initiator, *derive_auth_verify_tag(kSession, other_binding, Role::Initiator));

    // An empty binding is a binding like any other.
    auto empty_i = derive_auth_verify_tag(kSession, {}, Role::Initiator);
    auto empty_r = derive_auth_verify_tag(kSession, {}, Role::Responder);
    ASSERT_TRUE(empty_i && empty_r);
    // With an empty input key only the salt and the info are left, and the role marker in the info
    // still keeps the two tags apart.
    EXPECT_NE(*empty_i, *empty_r);
    EXPECT_NE(*empty_i, *initiator);
}

// Two ends running the key schedule from their own halves of the key agreement end up
// with the same session key, and each end's sending key is the other's receiving key.
TEST(KeySchedule, BothEndsAgree) {
    const X25519KeyPair a = generate_x25519_keypair();
    const X25519KeyPair b = generate_x25519_keypair();
    EXPECT_NE(a.public_key, b.public_key);
    // Each end combines its own secret with the other's public key; the secrets themselves are
    // never exchanged.
    auto shared_a = x25519_shared(a.secret, b.public_key);
    auto shared_b = x25519_shared(b.secret, a.public_key);
    ASSERT_TRUE(shared_a && shared_b);
    EXPECT_EQ(shared_a->bytes(), shared_b->bytes());

    auto session_a = derive_session_key_v1(*shared_a);
    auto session_b = derive_session_key_v1(*shared_b);
    auto keys_a = derive_control_keys(*session_a);
    auto keys_b = derive_control_keys(*session_b);
    ASSERT_TRUE(keys_a && keys_b);

    // AES-GCM must not see a nonce twice under one key, so starting both directions at zero works
    // only because each direction has its own key.
    const Nonce12 nonce{};  // both directions start their counters at zero
    const Bytes message = {'h', 'i'};
    // Here a is the initiator and b the responder. Both sending and receiving take the caller's
    // own role, so what a seals with sending(Initiator) is opened by b with receiving(Responder).
    auto from_a = seal(keys_a->sending(Role::Initiator).view(), nonce, message);
    auto from_b = seal(keys_b->sending(Role::Responder).view(), nonce, message);
    ASSERT_TRUE(from_a && from_b);
    EXPECT_NE(*from_a, *from_b);  // same nonce, same plaintext, different keys
    EXPECT_EQ(*open(keys_b->receiving(Role::Responder).view(), *from_a), message);
    EXPECT_EQ(*open(keys_a->receiving(Role::Initiator).view(), *from_b), message);
    // A message reflected to its sender does not open, since the sender's receiving key belongs to
    // the other direction.
    EXPECT_EQ(open(keys_a->receiving(Role::Initiator).view(), *from_a).error(), CryptoError::Aead);
}

TEST(KeySchedule, LowOrderPeerKeysAreRefused) {
    // Any secret will do: X25519 clamps the scalar to a multiple of 8, which takes points of these
    // orders to zero whatever the key.
    const X25519KeyPair own = generate_x25519_keypair();
    // Points of small order (RFC 7748 section 7): the shared secret would be all zero.
    const char* low_order[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    for (const char* point : low_order) {
        SCOPED_TRACE(point);
        auto shared = x25519_shared(own.secret, test::key32(point));
        ASSERT_FALSE(shared.has_value());
        // The refusal carries the same error value as a failed open, so the code alone does not
        // tell the two apart.
        EXPECT_EQ(shared.error(), CryptoError::Aead);
    }
}

TEST(Kdf, OutputLengthLimits) {
    const Bytes ikm(16, 1);
    struct Case {
        std::size_t length;
        bool ok;
    };
    // HKDF numbers its 32-byte blocks with a single byte from 1 to 255, so 255 * 32 = 8160 bytes
    // is the longest output and 8161 must fail. A length of zero is refused as well.
    const Case cases[] = {
        {0, false}, {1, true}, {32, true}, {255 * 32, true}, {255 * 32 + 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        auto okm = hkdf_sha256({}, ikm, {}, c.length);
        EXPECT_EQ(okm.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(okm->size(), c.length);
        } else {
            EXPECT_EQ(okm.error(), CryptoError::KeyDerivation);
        }
    }
    // Zero iterations and zero output length are errors, not an empty or unhashed result.
    EXPECT_EQ(pbkdf2_sha256(ikm, ikm, 0, 32).error(), CryptoError::KeyDerivation);
    EXPECT_EQ(pbkdf2_sha256(ikm, ikm, 1, 0).error(), CryptoError::KeyDerivation);
    // 64 bytes takes two SHA-256 blocks, and an empty password and salt are accepted.
    EXPECT_EQ(pbkdf2_sha256({}, {}, 1, 64)->size(), 64u);
}

}  // namespace
}  // namespace crvn::crypto
