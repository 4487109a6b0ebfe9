// Throughput of the crypto component on one core: AEAD over 64 KiB chunks (the data
// path), small control frames, SHA-256, key agreement and identity signatures.
// Prints key=value lines; asserts nothing.
#include <crvn/crypto/crypto.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using namespace crvn::crypto;
using Clock = std::chrono::steady_clock;

// Every bulk measurement uses this both as its payload size and as bytes_per_op, so the mb_s lines
// can be compared with one another.
constexpr std::size_t kChunk = 64 * 1024;
// A lower bound, not an exact duration: the clock is read only after a whole batch, so a
// measurement can overrun by up to one batch.
constexpr double kMinSeconds = 0.5;

// Keeps results alive so the optimiser cannot drop the work.
volatile std::uint8_t g_sink = 0;

// Runs op in batches until kMinSeconds have passed; returns operations per second.
template <typename Op>
double ops_per_second(Op op, int batch = 16) {
    // These calls are neither timed nor counted, but they do run op, so anything op changes, such
    // as a nonce counter or a hash state, has already moved on when timing starts.
    for (int i = 0; i < batch; ++i) {
        op();  // warm-up
    }
    long count = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    // The body runs before the first time check, so at least one batch is counted even when a
    // single batch outlasts kMinSeconds. Reading the clock once per batch spreads its cost over
    // all the calls in it.
    do {
        for (int i = 0; i < batch; ++i) {
            op();
        }
        count += batch;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < kMinSeconds);
    // Dividing by the measured time rather than by kMinSeconds absorbs the overrun. With batches
    // of 16 taking 8 ms each, the loop stops after 63 batches: 1008 operations in 0.504 s, or 2000
    // per second.
    return static_cast<double>(count) / elapsed;
}

// Megabytes here are decimal: 20000 operations per second on 65536 bytes print as 1310.7.
void print_mbps(const char* name, double ops, std::size_t bytes_per_op) {
    std::printf("%s=%.1f\n", name, ops * static_cast<double>(bytes_per_op) / 1e6);
}

void print_ops(const char* name, double ops) {
    std::printf("%s=%.0f\n", name, ops);
}

// Because this never returns, callers can use a result straight after their check without an else
// branch. The message goes to stderr, which keeps stdout to key=value lines, and std::exit skips
// the destructors of the callers' locals.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "crypto_bench: %s failed\n", what);
    std::exit(1);
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The measurements share state and depend on their order: the seals leave a message in buf, a copy
// of it feeds all three open measurements, and one nonce counter serves every seal. The prepared
// cipher and the free functions use the same key bytes, so a message sealed by one opens with the
// other.
void bench_aead() {
    const Bytes key(32, 0x42);
    Nonce12 nonce{};
    auto cipher = AeadKey::create(key);
    if (!cipher) {
        fail("AeadKey::create");
    }
    // The extra kSealOverhead bytes leave room for what sealing adds, which is why seal_prepared
    // is told the plaintext length separately. The buffer is not refilled between rounds, and
    // AES-GCM speed does not depend on the content.
    Bytes buf(kChunk + kSealOverhead, 0x5c);
    std::uint32_t counter = 0;
    // Writes the counter big-endian into the last four nonce bytes and leaves the first eight at
    // zero: 258 becomes 0, 0, 1, 2. Successive calls give different nonces until the 32-bit
    // counter wraps.
    auto next_nonce = [&] {
        ++counter;
        nonce[8] = static_cast<std::uint8_t>(counter >> 24);
        nonce[9] = static_cast<std::uint8_t>(counter >> 16);
        nonce[10] = static_cast<std::uint8_t>(counter >> 8);
        nonce[11] = static_cast<std::uint8_t>(counter);
    };

    print_mbps("aead_key_seal_prepared_64k_mb_s", ops_per_second([&] {
                   next_nonce();
                   if (!cipher->seal_prepared(nonce, buf, kChunk))
                       fail("seal_prepared");
               }),
               kChunk);

    // Opening needs a valid message each time: seal once, open a copy each round.
    if (!cipher->seal_prepared(nonce, buf, kChunk))
        fail("seal_prepared");
    const Bytes sealed = buf;
    Bytes work = sealed;
    Bytes out;
    // The room for a whole plaintext is set aside before timing begins.
    out.reserve(kChunk);
    print_mbps("aead_key_open_into_64k_mb_s", ops_per_second([&] {
                   if (!cipher->open_into(sealed, out))
                       fail("open_into");
                   g_sink = out[0];
               }),
               kChunk);
    // open_in_place decrypts the buffer it is given, so each round restores the sealed
    // form first; the copy is timed too and its cost is shown separately below.
    print_mbps("aead_key_open_in_place_64k_mb_s_incl_copy", ops_per_second([&] {
                   std::copy(sealed.begin(), sealed.end(), work.begin());
                   if (!cipher->open_in_place(work))
                       fail("open_in_place");
               }),
               kChunk);
    print_mbps("memcpy_64k_mb_s", ops_per_second([&] {
                   std::copy(sealed.begin(), sealed.end(), work.begin());
                   g_sink = work[100];
               }),
               kChunk);

    const Bytes plaintext(kChunk, 0x5c);
    // The free functions are handed the raw key on each call, while cipher was created once
    // outside the timed code. Comparing the two groups shows what the prepared key saves.
    print_mbps("free_seal_64k_mb_s", ops_per_second([&] {
                   next_nonce();
                   auto s = seal(key, nonce, plaintext);
                   if (!s)
                       fail("seal");
                   g_sink = (*s)[0];
               }),
               kChunk);
    Bytes in_place;
    print_mbps("free_seal_in_place_64k_mb_s", ops_per_second([&] {
                   next_nonce();
                   // The previous round left sealed data here, so the plaintext has to be put back
                   // first. That copy is inside the timed operation; memcpy_64k_mb_s gives its
                   // scale.
                   in_place.assign(plaintext.begin(), plaintext.end());
                   if (!seal_in_place(key, nonce, in_place))
                       fail("seal_in_place");
               }),
               kChunk);
    print_mbps("free_open_64k_mb_s", ops_per_second([&] {
                   auto o = open(key, sealed);
                   if (!o)
                       fail("open");
                   g_sink = (*o)[0];
               }),
               kChunk);

    // Control frames are small; here the per-call overhead dominates.
    constexpr std::size_t kSmall = 64;
    Bytes small(kSmall + kSealOverhead);
    // A batch of 256 instead of 16 keeps the clock reads negligible next to such short operations.
    const double small_seal = ops_per_second(
        [&] {
            next_nonce();
            if (!cipher->seal_prepared(nonce, small, kSmall))
                fail("seal_prepared small");
        },
        256);
    print_ops("aead_key_seal_64b_ops_s", small_seal);
    const double small_free = ops_per_second(
        [&] {
            next_nonce();
            // The view stops after 64 bytes and leaves out the overhead tail, so both small-frame
            // figures seal the same payload length.
            auto s = seal(key, nonce, ByteView(small).first(kSmall));
            if (!s)
                fail("seal small");
            g_sink = (*s)[0];
        },
        256);
    print_ops("free_seal_64b_ops_s", small_free);
}

// The same AES-256-GCM work done with bare EVP calls: the ceiling for the wrappers.
void bench_raw_evp() {
    const Bytes key(32, 0x42);
    std::uint8_t iv[12] = {};
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    // Cipher and key are set once here, outside the timed code, as with the prepared AeadKey.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
        fail("EVP init");
    }
    Bytes buf(kChunk + 16, 0x5c);
    print_mbps("raw_evp_aes256gcm_seal_64k_mb_s", ops_per_second([&] {
                   ++iv[11];
                   int len = 0;
                   // Null cipher and key arguments keep the existing key schedule and change only
                   // the IV. Encryption runs in place, and the tag can be fetched only after the
                   // final call. For GCM that final call writes no data, so the tag takes the 16
                   // bytes right after the ciphertext.
                   if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv) != 1 ||
                       EVP_EncryptUpdate(ctx.get(), buf.data(), &len, buf.data(),
                                         static_cast<int>(kChunk)) != 1 ||
                       EVP_EncryptFinal_ex(ctx.get(), buf.data() + kChunk, &len) != 1 ||
                       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16,
                                           buf.data() + kChunk) != 1) {
                       fail("EVP seal");
                   }
               }),
               kChunk);
}

void bench_sha256() {
    const Bytes block(kChunk, 0xa5);
    // Each operation is a complete hash, including set-up and finalisation.
    print_mbps("sha256_64k_mb_s", ops_per_second([&] { g_sink = sha256(block)[0]; }), kChunk);
    Sha256 hasher;
    // One hasher takes all rounds as a single long stream, so only update is timed; the single
    // finish comes after the measurement and makes the result used.
    print_mbps("sha256_incremental_64k_mb_s", ops_per_second([&] { hasher.update(block); }),
               kChunk);
    g_sink = hasher.finish()[0];
}

void bench_keys() {
    const X25519KeyPair peer = generate_x25519_keypair();
    print_ops("x25519_keypair_ops_s",
              ops_per_second([&] { g_sink = generate_x25519_keypair().public_key[0]; }));
    const X25519KeyPair own = generate_x25519_keypair();
    // Both key pairs exist before timing starts, so this figure covers the agreement without key
    // generation.
    print_ops("x25519_shared_ops_s", ops_per_second([&] {
                  auto shared = x25519_shared(own.secret, peer.public_key);
                  if (!shared)
                      fail("x25519_shared");
                  g_sink = shared->bytes()[0];
              }));

    const IdentityKey identity = generate_identity_key();
    const Bytes message(32, 0x33);  // transcript signatures sign a 32-byte digest
    print_ops("ed25519_sign_ops_s", ops_per_second([&] { g_sink = identity.sign(message)[0]; }));
    // Signed once, so the wrapper and the bare EVP measurement verify the same signature over the
    // same message.
    const Signature64 signature = identity.sign(message);
    print_ops("ed25519_verify_ops_s", ops_per_second([&] {
                  if (!verify_signature(identity.public_key(), message, signature))
                      fail("verify");
              }));

    // Bare EVP verification, to show what the public-key decoding check costs.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, identity.public_key().data(), identity.public_key().size()));
    if (!key)
        fail("raw public key");
    print_ops("raw_evp_ed25519_verify_ops_s", ops_per_second([&] {
                  // Each verification gets a fresh context, so allocating and freeing it is part
                  // of the figure. The digest argument stays null because Ed25519 does its own
                  // hashing.
                  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
                  if (!ctx ||
                      EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr,
                                              key.get(), nullptr) != 1 ||
                      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                       message.data(), message.size()) != 1) {
                      fail("raw verify");
                  }
              }));
}

}  // namespace

int main() {
    // Reports the library loaded at run time, which may differ from the headers used to build.
    std::printf("openssl=%s\n", OpenSSL_version(OPENSSL_VERSION_STRING));
    bench_aead();
    bench_raw_evp();
    bench_sha256();
    bench_keys();
    return 0;
}
