// The data path seals and opens every 64 KiB chunk through one AeadKey; it must not
// allocate per call. This binary counts every OpenSSL allocation and every operator new
// while the hot calls run, so it has its own main: the OpenSSL hooks must be installed
// before the library allocates anything.
#include <crvn/crypto/aead.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> g_allocations{0};

void* counting_malloc(std::size_t n, const char*, int) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n);
}
void* counting_realloc(void* p, std::size_t n, const char*, int) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::realloc(p, n);
}
void plain_free(void* p, const char*, int) {
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace crvn::crypto {
namespace {

TEST(AeadKeyAllocations, HotCallsDoNotAllocate) {
    const Bytes key(32, 0x42);
    auto cipher = AeadKey::create(key);
    ASSERT_TRUE(cipher.has_value());
    constexpr std::size_t kChunk = 64 * 1024;
    Bytes buf(kChunk + kSealOverhead, 0x5c);
    Bytes out;
    out.reserve(kChunk);
    Nonce12 nonce{};

    // One warm-up round: first use may settle lazily made state.
    ASSERT_TRUE(cipher->seal_prepared(nonce, buf, kChunk).has_value());
    ASSERT_TRUE(cipher->open_into(buf, out).has_value());
    ASSERT_TRUE(cipher->open_in_place(buf).has_value());

    const long before = g_allocations.load();
    for (std::uint8_t i = 0; i < 50; ++i) {
        nonce[11] = i;
        ASSERT_TRUE(cipher->seal_prepared(nonce, buf, kChunk).has_value());
        ASSERT_TRUE(cipher->open_into(buf, out).has_value());
        ASSERT_TRUE(cipher->open_in_place(buf).has_value());
        // A refused message must not allocate either (a flood of forgeries).
        buf[20] ^= 1;
        ASSERT_FALSE(cipher->open_in_place(buf).has_value());
    }
    EXPECT_EQ(g_allocations.load() - before, 0);

    // The counters do see OpenSSL: making a cipher context allocates.
    const long before_create = g_allocations.load();
    ASSERT_TRUE(AeadKey::create(key).has_value());
    EXPECT_GT(g_allocations.load() - before_create, 0);
}

}  // namespace
}  // namespace crvn::crypto

int main(int argc, char** argv) {
    if (CRYPTO_set_mem_functions(counting_malloc, counting_realloc, plain_free) != 1) {
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
