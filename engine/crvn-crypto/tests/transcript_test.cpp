/*
 * Checks how a handshake transcript is laid out, hashed and signed, and which error signature
 * verification reports. The layout is rebuilt by hand from sample_record and compared with the
 * library, then single fields are edited to show that the hash depends on them. The signature
 * tests sign the same record in both roles and vary one input at a time, and the last test
 * separates unusable public keys from signatures that merely do not match.
 */
#include <crvn/crypto/crypto.h>
#include <gtest/gtest.h>

#include "test_util.h"

namespace crvn::crypto {
namespace {

// Each key is filled with its own value, so two keys exchanged in the layout give different bytes.
TranscriptRecord sample_record() {
    TranscriptRecord record;
    record.mode = static_cast<std::uint8_t>(AuthModeNumber::Sigma);
    record.initiator_ephemeral.fill(0x11);
    record.responder_ephemeral.fill(0x22);
    record.initiator_identity.fill(0x33);
    record.responder_identity.fill(0x44);
    record.session_id = 0x0102030405060708ull;
    return record;
}

// The hashed layout written out by hand, independent of the code under test.
Bytes expected_input(const TranscriptRecord& r) {
    // The label comes first and has no length in front of it; the fields after it have fixed
    // sizes, so their positions are fixed too.
    Bytes in(kTranscriptLabel.begin(), kTranscriptLabel.end());
    in.push_back(r.mode);
    for (const Key32& k : {r.initiator_ephemeral, r.responder_ephemeral, r.initiator_identity,
                           r.responder_identity}) {
        in.insert(in.end(), k.begin(), k.end());
    }
    // Written out and not computed from r.session_id, to pin the big-endian order. The helper is
    // therefore right only for records that keep the session id of sample_record.
    const Bytes id = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    in.insert(in.end(), id.begin(), id.end());
    // The flag is written even when there is no nonce, so the end of the layout always says
    // whether 16 more bytes follow.
    in.push_back(r.probe_nonce ? 1 : 0);
    if (r.probe_nonce) {
        in.insert(in.end(), r.probe_nonce->begin(), r.probe_nonce->end());
    }
    return in;
}

TEST(Transcript, HashesTheDocumentedLayout) {
    TranscriptRecord record = sample_record();
    const Bytes without = expected_input(record);
    ASSERT_EQ(without.size(), 149u);
    // Comparing the bytes before the hash makes a layout mistake visible as a differing position,
    // where the hash would only say that something is wrong.
    EXPECT_EQ(transcript_bytes(record), without);
    EXPECT_EQ(transcript_hash(record), sha256(without));

    // emplace() creates a nonce of sixteen zero bytes, which the loop then fills with 0xa0 to 0xaf
    // so that its order counts as well.
    record.probe_nonce.emplace();
    for (std::size_t i = 0; i < record.probe_nonce->size(); ++i) {
        (*record.probe_nonce)[i] = static_cast<std::uint8_t>(0xa0 + i);
    }
    const Bytes with = expected_input(record);
    ASSERT_EQ(with.size(), 165u);
    EXPECT_EQ(transcript_hash(record), sha256(with));
}

TEST(Transcript, EveryFieldChangesTheHash) {
    const TranscriptRecord base = sample_record();
    const Digest32 base_hash = transcript_hash(base);
    using Edit = void (*)(TranscriptRecord&);
    // The edits have no captures, so they convert to plain function pointers. Most flip a single
    // bit, at positions spread over the keys, and the session id flips its top bit, which a cut to
    // 32 bits would lose.
    const std::pair<const char*, Edit> edits[] = {
        {"mode", [](TranscriptRecord& r) { r.mode = 1; }},
        {"initiator ephemeral", [](TranscriptRecord& r) { r.initiator_ephemeral[31] ^= 1; }},
        {"responder ephemeral", [](TranscriptRecord& r) { r.responder_ephemeral[0] ^= 1; }},
        {"initiator identity", [](TranscriptRecord& r) { r.initiator_identity[5] ^= 1; }},
        {"responder identity", [](TranscriptRecord& r) { r.responder_identity[9] ^= 1; }},
        {"session id", [](TranscriptRecord& r) { r.session_id ^= 1ull << 63; }},
        // Absent and sixteen zero bytes are different transcripts.
        {"zero nonce", [](TranscriptRecord& r) { r.probe_nonce.emplace(); }},
        {"swapped roles",
         [](TranscriptRecord& r) {
             // Both pairs are swapped, so the record holds the same values in other places. A hash
             // that ignored which side a key belongs to would not notice.
             std::swap(r.initiator_ephemeral, r.responder_ephemeral);
             std::swap(r.initiator_identity, r.responder_identity);
         }},
    };
    for (const auto& [name, edit] : edits) {
        SCOPED_TRACE(name);
        // Each edit gets its own copy of base, so the changes do not add up from row to row.
        TranscriptRecord changed = base;
        edit(changed);
        EXPECT_NE(transcript_hash(changed), base_hash);
    }
}

// Two identities and the record they both sign. googletest builds a new fixture for each test, so
// a test may change these without affecting another; the initiator's key is fixed and the
// responder's is random.
struct TranscriptSignatureTest : ::testing::Test {
    IdentityKey initiator = identity_key_from_seed(
        test::key32("0101010101010101010101010101010101010101010101010101010101010101"));
    IdentityKey responder = generate_identity_key();
    TranscriptRecord record = sample_record();
};

TEST_F(TranscriptSignatureTest, VerifiesOnlyWithTheSignersRoleKeyAndTranscript) {
    // Both ends sign the same record; only the key and the role differ.
    const Signature64 by_initiator = sign_transcript(initiator, record, Role::Initiator);
    const Signature64 by_responder = sign_transcript(responder, record, Role::Responder);

    EXPECT_TRUE(
        verify_transcript_signature(initiator.public_key(), record, Role::Initiator, by_initiator)
            .has_value());
    EXPECT_TRUE(
        verify_transcript_signature(responder.public_key(), record, Role::Responder, by_responder)
            .has_value());

    // A signature made as initiator cannot be replayed as the responder's, even by the
    // same key.
    EXPECT_EQ(
        verify_transcript_signature(initiator.public_key(), record, Role::Responder, by_initiator)
            .error(),
        CryptoError::BadSignature);
    // Ed25519 adds no randomness, so with the same key and record the difference can come only
    // from the role.
    EXPECT_NE(sign_transcript(initiator, record, Role::Responder), by_initiator);
    // The role and record are right here and only the key is wrong.
    EXPECT_EQ(
        verify_transcript_signature(responder.public_key(), record, Role::Initiator, by_initiator)
            .error(),
        CryptoError::BadSignature);

    TranscriptRecord other_session = record;
    // One step in the session id is enough, so a signature from one session does not carry over to
    // the next.
    other_session.session_id += 1;
    EXPECT_EQ(verify_transcript_signature(initiator.public_key(), other_session, Role::Initiator,
                                          by_initiator)
                  .error(),
              CryptoError::BadSignature);

    TranscriptRecord with_nonce = record;
    // A nonce of zeros still sets the flag and adds 16 bytes, so a signature made without a nonce
    // does not cover it.
    with_nonce.probe_nonce.emplace();
    EXPECT_EQ(verify_transcript_signature(initiator.public_key(), with_nonce, Role::Initiator,
                                          by_initiator)
                  .error(),
              CryptoError::BadSignature);

    // The signature is over the digest only, never over the raw transcript bytes.
    EXPECT_EQ(
        verify_signature(initiator.public_key(), transcript_bytes(record), by_initiator).error(),
        CryptoError::BadSignature);
}

// Tells the two failures apart: BadPublicKey when the key itself is unacceptable, BadSignature
// when the key is usable but the signature does not fit it or has the wrong length.
TEST(Signature, ErrorKinds) {
    const IdentityKey key = generate_identity_key();
    const Bytes message = {1, 2, 3};
    const Signature64 good = key.sign(message);
    Signature64 flipped = good;
    // Flips one bit in the first half of the signature, which holds the point R.
    flipped[10] ^= 0x04;
    const Bytes short_signature(good.begin(), good.end() - 1);
    const Bytes long_signature = [&] {
        Bytes b(good.begin(), good.end());
        b.push_back(0);
        return b;
    }();

    struct Case {
        const char* name;
        Key32 public_key;
        // A view, so that lengths other than 64 can be passed. It owns nothing: the signatures it
        // refers to are locals declared before the table, which keeps them alive while the rows
        // are used.
        ByteView signature;
        std::optional<CryptoError> expected;
    };
    // From the fifth row on the signature is the good one and only the key changes. Keys are y in
    // little-endian order, so y = 2 is written 02 followed by zeros, and the top bit of the last
    // byte is the sign of x, which is why the x = 0 row ends in 80.
    const Case cases[] = {
        {"good", key.public_key(), good, std::nullopt},
        {"flipped signature", key.public_key(), flipped, CryptoError::BadSignature},
        {"63-byte signature", key.public_key(), short_signature, CryptoError::BadSignature},
        {"65-byte signature", key.public_key(), long_signature, CryptoError::BadSignature},
        // y = 2 gives a non-square x^2: no point of the curve.
        {"y=2 off the curve",
         test::key32("0200000000000000000000000000000000000000000000000000000000000000"), good,
         CryptoError::BadPublicKey},
        // y = p is the non-canonical encoding of 0.
        {"y=p non-canonical",
         test::key32("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), good,
         CryptoError::BadPublicKey},
        // y = 1 is the neutral point, whose x = 0 has no negative form.
        {"x=0 with sign bit",
         test::key32("0100000000000000000000000000000000000000000000000000000000000080"), good,
         CryptoError::BadPublicKey},
        // y = 3 is on the curve: a valid key that did not make this signature.
        {"y=3 other point",
         test::key32("0300000000000000000000000000000000000000000000000000000000000000"), good,
         CryptoError::BadSignature},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = verify_signature(c.public_key, message, c.signature);
        if (c.expected) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.expected);
        } else {
            EXPECT_TRUE(result.has_value());
        }
    }
    // A key of small order verifies the signature R = neutral point, S = 0
    // for every message (so for any nonce or verdict): each of the eight is
    // refused as a key, whatever is signed.
    Signature64 neutral{};
    // R is the first 32 bytes: 01 and then zeros is y = 1, the neutral point. The other 32 bytes
    // are S and stay zero.
    neutral[0] = 0x01;
    // One point of order 1, one of order 2, two of order 4 and four of order 8 make eight. The
    // encodings that end in 05 and 85, or in 7a and fa, are the same y with the opposite sign of
    // x.
    const char* small_order[] = {
        "0100000000000000000000000000000000000000000000000000000000000000",  // neutral
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
        "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
        "0000000000000000000000000000000000000000000000000000000000000080",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    };
    for (const char* hex : small_order) {
        SCOPED_TRACE(hex);
        for (const std::string text : {"probe nonce 1", "probe nonce 0"}) {
            const auto result = verify_signature(test::key32(hex), as_bytes(text), neutral);
            ASSERT_FALSE(result.has_value());
            // The error must name the key. BadSignature would mean that the key was accepted and
            // only this signature failed.
            EXPECT_EQ(result.error(), CryptoError::BadPublicKey);
        }
    }
    // Random identity keys always decode.
    for (int i = 0; i < 32; ++i) {
        // The counterpart of the refusals above: a key check that was too strict would turn away
        // ordinary keys here.
        const IdentityKey k = generate_identity_key();
        EXPECT_TRUE(verify_signature(k.public_key(), message, k.sign(message)).has_value());
    }
}

}  // namespace
}  // namespace crvn::crypto
