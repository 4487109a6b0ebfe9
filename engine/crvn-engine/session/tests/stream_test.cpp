/*
 * Checks writing whole buffers and reading exact amounts over a Stream, the mapping from error
 * codes to IoError, and the local and TCP streams on real sockets. The partial-write cases use an
 * in-memory stream with a fixed cap per call, so the number of calls can be worked out beforehand.
 * Cases that do I/O make their own io_context and pass coroutines to run_one or run_all, which
 * return once the context has no work left. A forgotten timer or a read that never ends therefore
 * holds the whole test up.
 */
#include <crvn/session/stream.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <asio/error.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback.h"

namespace crvn::session {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An in-memory stream whose writes take at most `limit` bytes per call.
class ThrottledStream final : public Stream {
  public:
    explicit ThrottledStream(std::size_t limit) : limit_(limit) {}

    Bytes written;
    // Counts write_vectored calls only, so bytes that went out through write_some instead would
    // leave the count too low.
    int vectored_calls = 0;

    asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t>) override {
        co_return std::unexpected(IoError::from_code(asio::error::eof));
    }
    // With a limit of 0 this succeeds with 0 bytes rather than failing, so it is the caller that
    // has to notice the lack of progress.
    asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) override {
        const auto n = std::min(limit_, buf.size());
        written.insert(written.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
    }
    asio::awaitable<IoResult<std::size_t>> write_vectored(
        std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) override {
        ++vectored_calls;
        // Both spans draw on one budget: with a limit of 32 and a 31-byte header, the first call
        // takes the 31 bytes and then 1 byte of the payload.
        std::size_t budget = limit_;
        const auto from_first = std::min(budget, first.size());
        written.insert(written.end(), first.begin(),
                       first.begin() + static_cast<std::ptrdiff_t>(from_first));
        budget -= from_first;
        const auto from_second = std::min(budget, second.size());
        written.insert(written.end(), second.begin(),
                       second.begin() + static_cast<std::ptrdiff_t>(from_second));
        co_return from_first + from_second;
    }
    void close() override {}
    std::string remote_endpoint() const override { return "memory"; }

  private:
    std::size_t limit_;
};

// The bytes count up from seed and wrap at 256, so pattern(1000, 100) is back at 0 at index 156.
// Neighbouring bytes differ, which makes a lost or repeated byte visible when buffers are
// compared.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(seed + i);
    }
    return out;
}

TEST(StreamTest, VectoredWriteResumesAcrossPartialWrites) {
    const Bytes header = pattern(31, 0);
    const Bytes payload = pattern(1000, 100);
    Bytes expected = header;
    expected.insert(expected.end(), payload.begin(), payload.end());
    // Limits that split inside the header, exactly at its end and inside the payload.
    for (std::size_t limit : {1u, 7u, 31u, 32u, 500u, 5000u}) {
        SCOPED_TRACE(limit);
        asio::io_context io;
        ThrottledStream stream(limit);
        auto result = testing::run_one(io, write_all_vectored(stream, header, payload));
        EXPECT_TRUE(result);
        EXPECT_EQ(stream.written, expected);
        // Every call but the last must fill its limit, so the count is the 1031 bytes divided by
        // the limit, rounded up: 148 calls for 7, 34 for 31 and 1 for 5000. It also means that
        // write_vectored stays in use after the header is gone and that no call follows the last
        // byte.
        EXPECT_EQ(static_cast<std::size_t>(stream.vectored_calls),
                  (expected.size() + limit - 1) / limit);
    }
}

TEST(StreamTest, WritesThatTakeNothingAreWriteZero) {
    asio::io_context io;
    // Nothing is ever taken, so a helper that just tried again would loop forever and run_one
    // would not return.
    ThrottledStream stream(0);
    const Bytes data = pattern(10, 0);
    auto vectored = testing::run_one(io, write_all_vectored(stream, data, data));
    ASSERT_FALSE(vectored);
    EXPECT_EQ(vectored.error().kind, IoError::Kind::WriteZero);
    EXPECT_EQ(vectored.error().text, "write_vectored wrote zero bytes");
    auto plain = testing::run_one(io, write_all(stream, data));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind, IoError::Kind::WriteZero);
}

TEST(StreamTest, ErrorKindsAndTexts) {
    struct Case {
        std::error_code code;
        IoError::Kind kind;
    };
    const Case cases[] = {
        {asio::error::eof, IoError::Kind::Eof},
        {asio::error::timed_out, IoError::Kind::TimedOut},
        {asio::error::connection_reset, IoError::Kind::Other},
        {asio::error::operation_aborted, IoError::Kind::Other},
    };
    for (const auto& c : cases) {
        // Connection reset and aborted share the kind Other; the code kept in the error is what
        // still tells them apart.
        const auto error = IoError::from_code(c.code);
        EXPECT_EQ(error.kind, c.kind) << c.code.message();
        EXPECT_EQ(error.text, c.code.message());
        EXPECT_EQ(error.code, c.code);
    }
}

TEST(StreamTest, LocalSocketPairCarriesBytesAndEndsWithEof) {
    asio::io_context io;
    asio::local::stream_protocol::socket left(io);
    asio::local::stream_protocol::socket right(io);
    asio::local::connect_pair(left, right);
    LocalStream writer(std::move(left));
    LocalStream reader(std::move(right));
    const Bytes first = pattern(5, 1);
    // Big enough that the bytes may cross in several pieces. Writer and reader run together so
    // that the reader can drain a socket buffer the writer has filled.
    const Bytes second = pattern(70000, 9);

    // The captures live in the lambda object, not in the coroutine it starts, so both lambdas are
    // named locals that outlive run_all.
    auto write = [&]() -> asio::awaitable<bool> {
        auto op = write_all_vectored(writer, first, second);
        auto done = co_await std::move(op);
        // Closing gives the reader its end of stream; without it the reader's second read_exact
        // would wait forever.
        writer.close();
        co_return done.has_value();
    };
    auto read = [&]() -> asio::awaitable<std::pair<Bytes, std::optional<IoError>>> {
        Bytes got(first.size() + second.size());
        auto op = read_exact(reader, got);
        auto filled = co_await std::move(op);
        // An ASSERT macro contains a plain return, which a coroutine does not allow, so EXPECT is
        // used here.
        EXPECT_TRUE(filled);
        std::array<std::uint8_t, 1> more{};
        // Asks for one byte past everything sent, so only the end of the stream can answer it.
        auto tail = read_exact(reader, more);
        auto after = co_await std::move(tail);
        co_return std::pair{got, after ? std::nullopt : std::optional<IoError>(after.error())};
    };
    auto [w, r] = testing::run_all(io, write(), read());
    EXPECT_TRUE(w.get());
    auto [got, end] = r.get();
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(got, expected);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, IoError::Kind::Eof);
}

// A read after the peer's end was read ends at once as well, whether the end
// came before the first read or while it waited (which the reactor reports
// once only). A read still waiting after 5 s is ended by closing the stream,
// and then shows as aborted instead of at the end.
TEST(StreamTest, EveryReadAfterThePeersEndEndsAtOnce) {
    for (const bool end_while_waiting : {false, true}) {
        SCOPED_TRACE(end_while_waiting ? "the end comes while a read waits"
                                       : "the end comes first");
        asio::io_context io;
        auto pair = testing::make_tcp_pair(io);
        TcpStream reader(std::move(pair.first));
        asio::ip::tcp::socket peer = std::move(pair.second);
        if (!end_while_waiting) {
            peer.close();
        }
        asio::steady_timer guard(io, std::chrono::seconds(5));
        guard.async_wait([&reader](std::error_code ec) {
            // A cancelled wait also lands here, but with an error set, so the reader is closed
            // only when the time really ran out.
            if (!ec) {
                reader.close();
            }
        });
        auto read = [&]() -> asio::awaitable<std::vector<std::optional<IoError::Kind>>> {
            // One thread runs io, so the posted handler cannot start before this coroutine
            // suspends.
            if (end_while_waiting) {
                // Runs once the first read below waits.
                asio::post(io, [&peer] { peer.close(); });
            }
            std::vector<std::optional<IoError::Kind>> ends;
            for (int i = 0; i < 3; ++i) {
                std::array<std::uint8_t, 16> buf{};
                auto op = reader.read_some(buf);
                auto got = co_await std::move(op);
                // An empty entry stands for a read that succeeded, which the comparison with three
                // Eof entries rejects.
                ends.push_back(got ? std::nullopt : std::optional(got.error().kind));
            }
            // Without this, io.run would stay busy until the timer expired, even though the reads
            // are done.
            guard.cancel();
            co_return ends;
        };

        auto [r] = testing::run_all(io, read());

        const std::vector<std::optional<IoError::Kind>> expected(3, IoError::Kind::Eof);
        EXPECT_EQ(r.get(), expected);
    }
}

TEST(StreamTest, TcpRemoteEndpointText) {
    asio::io_context io;
    auto pair = testing::make_tcp_pair(io);
    // The client's local port is the remote port as the accepted socket sees it. The system picks
    // it, so it has to be looked up.
    const auto port = pair.first.local_endpoint().port();
    TcpStream server_side(std::move(pair.second));
    EXPECT_EQ(server_side.remote_endpoint(), "127.0.0.1:" + std::to_string(port));
    server_side.close();
    EXPECT_EQ(server_side.remote_endpoint(), "unknown");
}

}  // namespace
}  // namespace crvn::session
