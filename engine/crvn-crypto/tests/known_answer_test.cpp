// Published test vectors, run through our wrappers, so a wrong parameter, byte order or
// truncation in the glue shows up as a mismatch.
#include <crvn/crypto/crypto.h>
#include <gtest/gtest.h>

#include "test_util.h"

namespace crvn::crypto {
namespace {

using test::hex;
using test::key32;

// RFC 7748 section 6.1.
TEST(KnownAnswer, X25519AliceAndBob) {
    // Neither secret is clamped as written, so the expected values come out only if the scalar is
    // clamped on use: Alice's first byte 0x77 counts as 0x70 and her last byte 0x2a as 0x6a.
    const SecretKey32 alice(
        key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    const SecretKey32 bob(
        key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    const Key32 alice_public =
        key32("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    const Key32 bob_public =
        key32("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const Key32 shared = key32("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

    // The public halves are checked before the agreement, so a failure here points to the base
    // point multiplication and not to the exchange.
    EXPECT_EQ(x25519_public_key(alice), alice_public);
    EXPECT_EQ(x25519_public_key(bob), bob_public);
    auto alice_side = x25519_shared(alice, bob_public);
    auto bob_side = x25519_shared(bob, alice_public);
    ASSERT_TRUE(alice_side.has_value());
    ASSERT_TRUE(bob_side.has_value());
    // The result is compared with the raw X25519 output: x25519_shared does no hashing, which is
    // left to the session key derivations.
    EXPECT_EQ(alice_side->bytes(), shared);
    EXPECT_EQ(bob_side->bytes(), shared);
}

// RFC 8032 section 7.1, tests 1 and 2.
TEST(KnownAnswer, Ed25519SeedPublicKeyAndSignature) {
    struct Case {
        const char* seed;
        const char* public_key;
        const char* message;
        const char* signature;
    };
    // The first message is empty and the second is the single byte 0x72. Each 64-byte signature is
    // written as two adjacent literals that the compiler joins into 128 digits.
    const Case cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e"
         "39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f"
         "3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        const IdentityKey key = identity_key_from_seed(key32(c.seed));
        // seed() must return the 32 bytes that went in, not the scalar that Ed25519 expands from
        // them.
        EXPECT_EQ(key.seed(), key32(c.seed));
        EXPECT_EQ(key.public_key(), key32(c.public_key));
        const Bytes message = hex(c.message);
        // Ed25519 signatures are deterministic, so the signature can be compared byte for byte
        // instead of only being verified.
        const Signature64 signature = key.sign(message);
        // hex returns a vector and the signature is an array; the two have no common equality,
        // hence the conversion.
        EXPECT_EQ(test::to_bytes(signature), hex(c.signature));
        EXPECT_TRUE(verify_signature(key.public_key(), message, signature).has_value());
    }
}

// RFC 5869 A.1 and A.3, and an empty input key (an empty SAS binding feeds HKDF
// exactly so), checked against an independent HMAC computation.
TEST(KnownAnswer, HkdfSha256) {
    struct Case {
        const char* salt;
        const char* ikm;
        const char* info;
        std::size_t length;
        const char* okm;
    };
    // 42 bytes needs two HMAC blocks, the second cut to 10 bytes, so the block counter and the
    // truncation are both covered. The 32-byte case ends exactly on a block.
    const Case cases[] = {
        {"000102030405060708090a0b0c", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
         "f0f1f2f3f4f5f6f7f8f9", 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
        {"73616c742d73616c74" /* "salt-salt" */, "", "696e666f" /* "info" */, 32,
         "c1f8b69d9b8e43436e53556ee7688aa282959efbb7e49c05ad5970e9f3bc5eec"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.okm);
        // An empty salt stands for 32 zero bytes in HKDF. HMAC pads a short key with zeros, so
        // passing the empty salt straight on as the HMAC key gives the same result.
        auto okm = hkdf_sha256(hex(c.salt), hex(c.ikm), hex(c.info), c.length);
        // ASSERT leaves the test at once, which matters because dereferencing an expected that
        // holds an error is undefined.
        ASSERT_TRUE(okm.has_value());
        EXPECT_EQ(*okm, hex(c.okm));
    }
}

TEST(KnownAnswer, Pbkdf2HmacSha256) {
    struct Case {
        std::uint32_t iterations;
        const char* derived;
    };
    // With one iteration the result is a single HMAC over the salt and block number, so it checks
    // the input layout alone; 4096 adds the chain of repeated HMACs that are XORed together. 32
    // bytes is one block, so only block number 1 is used.
    const Case cases[] = {
        {1, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        {4096, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iterations);
        auto derived = pbkdf2_sha256(as_bytes("password"), as_bytes("salt"), c.iterations, 32);
        ASSERT_TRUE(derived.has_value());
        EXPECT_EQ(*derived, hex(c.derived));
    }
}

// GCM test cases 13, 14 and 15 of McGrew and Viega (256-bit keys, no associated data).
TEST(KnownAnswer, Aes256GcmSealAndOpen) {
    struct Case {
        const char* key;
        const char* nonce;
        const char* plaintext;
        const char* ciphertext;
        const char* tag;
    };
    // The plaintexts are empty, one block and four blocks long. The empty one still yields a tag,
    // so its sealed form is 12 + 0 + 16 = 28 bytes; the others come to 44 and 92.
    const Case cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {"0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000", "00000000000000000000000000000000",
         "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
         "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e244"
         "9a6"
         "b525b16aedf5aa0de657ba637b391aafd255",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b105"
         "682"
         "8838c5f61e6393ba7a0abcc9f662898015ad",
         "b094dac5d93471bdec1a502270e3cc6c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const Bytes key = hex(c.key);
        const Nonce12 nonce = test::hex_array<12>(c.nonce);
        // The sealed form is nonce, ciphertext and tag in one buffer. The nonce travels in front,
        // which is why open takes only the key and the buffer.
        Bytes expected = hex(c.nonce);
        for (const Bytes& part : {hex(c.ciphertext), hex(c.tag)}) {
            expected.insert(expected.end(), part.begin(), part.end());
        }
        auto sealed = seal(key, nonce, hex(c.plaintext));
        ASSERT_TRUE(sealed.has_value());
        EXPECT_EQ(*sealed, expected);
        // Opens the buffer built from the published vector and not the output of seal, so an error
        // made alike in both directions cannot cancel out.
        auto opened = open(key, expected);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(*opened, hex(c.plaintext));
    }
}

// Our own key schedule, pinned byte for byte: every device must derive the same keys,
// so a changed label, salt, info order or role marker must fail here. The expected
// values were computed outside this code, with Python's hashlib and hmac (HKDF written
// out per RFC 5869) and, for the signature, the cryptography package's Ed25519:
//   prk = HMAC-SHA256(salt, ikm); okm = HMAC-SHA256(prk, info | 0x01)
// with the ASCII labels "crvn-v1", "crvn-v3", "enc", "crvn-auth-verify-v2" + 'I'/'R',
// "crvn-control" with "ci2r"/"cr2i", "crvn-file-v1" with file id | "xfer", and the
// transcript as "crvn-transc" | mode | four keys | session id (big-endian) | nonce flag
// [| nonce], signed as SHA-256(transcript hash | "sig" | 'I'/'R').
const Key32 kAnswerShared = key32("a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0");
const Key32 kSessionKey = key32("c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00");

// Compared as text, so a mismatch prints readably.
template <std::size_t N>
std::string hex_of(const std::array<std::uint8_t, N>& bytes) {
    // N is deduced, so the same helper prints 32-byte keys and hashes and 64-byte signatures.
    return to_hex(ByteView(bytes.data(), bytes.size()));
}

TEST(KnownAnswer, SessionControlAndFileKeys) {
    const SecretKey32 shared(kAnswerShared);
    // A fixed session key, not one of the keys derived below, so a fault in the session derivation
    // does not also fail the control and file rows.
    const SecretKey32 session(kSessionKey);
    Digest32 transcript{};
    transcript.fill(0x5a);
    const auto file_id = test::hex_array<16>("00112233445566778899aabbccddeeff");
    auto v1 = derive_session_key_v1(shared);
    auto v3 = derive_session_key_v3(shared, transcript);
    auto control = derive_control_keys(session);
    // The label both ends of every transfer pass.
    auto file = derive_file_key(session, file_id, kTransferLabel);
    // The table below dereferences these four results while it is being built, so they have to be
    // checked before it.
    ASSERT_TRUE(v1 && v3 && control && file);

    struct Case {
        const char* name;
        Key32 derived;
        const char* expected;
    };
    // The two session rows start from the same shared secret and the two control rows from the
    // same session key, so swapped salts or swapped direction labels would put a wrong value in a
    // row.
    const Case cases[] = {
        {"session key, SAS-tag mode", v1->bytes(),
         "99e6500fd69aa03ad8aa6fde59f59c4d0bed39dd52206a7a6aaa8e5b720a120d"},
        {"session key, signature mode", v3->bytes(),
         "cc2799d7c0575ab5333f69952c1d3888928b584fb9467019d9d0d1e42b3192db"},
        {"control key, initiator to responder", control->initiator_to_responder.bytes(),
         "f459c4e12b912d3c3f2096b9ebdbdb06028f3ea15128332b9eabf218ed4d7593"},
        {"control key, responder to initiator", control->responder_to_initiator.bytes(),
         "310eb5a5a26b936699440170cb3318e27500d4c12161055990c97f9078fa946e"},
        {"file key", file->bytes(),
         "5df45cdc05c13a319a22044743c8c16012e80d9c20df966a0f998a0dabe77bdd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex_of(c.derived), c.expected);
    }
}

TEST(KnownAnswer, AuthTagsPerRoleAndBinding) {
    const SecretKey32 session(kSessionKey);
    const Bytes binding = {'b', 'i', 'n', 'd'};
    struct Case {
        Bytes binding;
        Role role;
        const char* expected;
    };
    // The first two rows differ only in the role and the first and third only in the binding, so
    // the failing rows show which input went wrong.
    const Case cases[] = {
        {binding, Role::Initiator,
         "3ed9d946db6501ffe1faf62512a0ea82dab1e69178eb6fb6205fc51fb538c40e"},
        {binding, Role::Responder,
         "9d719796f379000a6c8f1524ddd1970dd8d76e87b5fac2b0911122367801be09"},
        {{}, Role::Initiator, "c92aa8a8bbfcd4dd0f7ebba4ae2b017f24fe8578702ace703468d38f3c14c79e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        auto tag = derive_auth_verify_tag(session, c.binding, c.role);
        ASSERT_TRUE(tag.has_value());
        EXPECT_EQ(hex_of(*tag), c.expected);
    }
}

TEST(KnownAnswer, TranscriptHashSignatureAndBoundSessionKey) {
    TranscriptRecord record;
    record.mode = static_cast<std::uint8_t>(AuthModeNumber::Sigma);
    // The four keys together run through 0x00 to 0x7f without a repeat: 0x00-0x1f, 0x20-0x3f,
    // 0x40-0x5f and 0x60-0x7f. Any swapped, shifted or reversed key therefore changes the hash.
    for (std::uint8_t i = 0; i < 32; ++i) {
        record.initiator_ephemeral[i] = i;
        record.responder_ephemeral[i] = static_cast<std::uint8_t>(0x20 + i);
        record.initiator_identity[i] = static_cast<std::uint8_t>(0x40 + i);
        record.responder_identity[i] = static_cast<std::uint8_t>(0x60 + i);
    }
    // The eight bytes are all different, so the byte order shows: big-endian writes 01 first,
    // little-endian would write 08 first.
    record.session_id = 0x0102030405060708;
    // 11 bytes of label, 1 of mode, 4 * 32 of keys, 8 of session id and 1 nonce flag make 149.
    EXPECT_EQ(transcript_bytes(record).size(), 149u);
    // The form without a nonce has to be checked before the next assignment, which changes the
    // same record.
    EXPECT_EQ(hex_of(transcript_hash(record)),
              "f4fc70d562f10d4f273db2d30563bedf9d32536dde9df7182bada1e6d0cd7c23");

    record.probe_nonce = test::hex_array<16>("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    // The nonce adds its 16 bytes at the end, and the flag before it, already counted, turns from
    // 0 to 1.
    EXPECT_EQ(transcript_bytes(record).size(), 165u);
    const Digest32 hash = transcript_hash(record);
    EXPECT_EQ(hex_of(hash), "3687429ed9b989d9fe20113d4238a3a6f98dc6c06cfd8a8a4ec41600b186cf76");

    // Chains two steps: the digest of the record with its nonce goes into the info of the session
    // key, after the label, so any change to the transcript changes the key as well.
    auto bound = derive_session_key_v3(SecretKey32(kAnswerShared), hash);
    ASSERT_TRUE(bound.has_value());
    EXPECT_EQ(hex_of(bound->bytes()),
              "f391f5711a1704ae1222a01132cc11dd02533016a3d229d2bc853ddcec92a554");

    // RFC 8032 test 1's key signing SHA-256(hash | "sig" | 'I'); Ed25519 is deterministic.
    const IdentityKey key = identity_key_from_seed(
        key32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
    // The signed digest covers 36 bytes: 32 of transcript hash, three of "sig" and one role
    // marker.
    const Signature64 signature = sign_transcript(key, record, Role::Initiator);
    EXPECT_EQ(hex_of(signature),
              "801f705b1aa38267762c0832aea23daab034079b610751e6bae2ba1dff3e36f28e120fa26d17b72"
              "be2a3db34d7495a78227053708b229753314f308cc0f9c800");
    EXPECT_TRUE(verify_transcript_signature(key.public_key(), record, Role::Initiator, signature));
    // The key, record and signature are the same as above. Only the marker differs, 'R' for 'I',
    // and that alone must make verification fail.
    EXPECT_FALSE(verify_transcript_signature(key.public_key(), record, Role::Responder, signature));
}

}  // namespace
}  // namespace crvn::crypto
