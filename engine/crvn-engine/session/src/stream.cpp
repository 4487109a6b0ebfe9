/*
 * Builds I/O errors and moves whole buffers over a Stream whose single reads and writes may handle
 * only part of them. The read and write loops share one pattern: offer what is left, pass on an
 * error at once, treat zero bytes as a failure, and advance by the count reported. The endpoint
 * helpers turn TCP and local socket addresses into display text.
 */
#include <crvn/session/stream.h>

#include <asio/error.hpp>

namespace crvn::session {

IoError IoError::from_code(std::error_code ec) {
    IoError error;
    error.code = ec;
    error.text = ec.message();
    // Timeouts are matched below in two forms, asio's own code and the standard errc condition, so
    // either source ends up as TimedOut.
    if (ec == asio::error::eof) {
        error.kind = Kind::Eof;
    } else if (ec == asio::error::timed_out || ec == std::errc::timed_out) {
        error.kind = Kind::TimedOut;
    } else {
        error.kind = Kind::Other;
    }
    return error;
}

IoError IoError::write_zero(std::string text) {
    IoError error;
    error.code = std::make_error_code(std::errc::io_error);
    error.kind = Kind::WriteZero;
    error.text = std::move(text);
    return error;
}

// An empty buffer succeeds without touching the stream. The caller keeps both the stream and the
// buffer alive until the coroutine ends, since it holds only a reference and a view.
asio::awaitable<IoResult<void>> read_exact(Stream& stream, std::span<std::uint8_t> buf) {
    std::size_t filled = 0;
    while (filled < buf.size()) {
        auto op = stream.read_some(buf.subspan(filled));
        auto n = co_await std::move(op);
        if (!n) {
            co_return std::unexpected(std::move(n.error()));
        }
        // Zero bytes before the buffer is full counts as end of stream; without this the loop
        // would spin without progress.
        if (*n == 0) {
            co_return std::unexpected(IoError::from_code(asio::error::eof));
        }
        filled += *n;
    }
    co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> write_all(Stream& stream, std::span<const std::uint8_t> buf) {
    std::size_t written = 0;
    while (written < buf.size()) {
        auto op = stream.write_some(buf.subspan(written));
        auto n = co_await std::move(op);
        if (!n) {
            co_return std::unexpected(std::move(n.error()));
        }
        if (*n == 0) {
            co_return std::unexpected(IoError::write_zero("failed to write whole buffer"));
        }
        written += *n;
    }
    co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> write_all_vectored(Stream& stream,
                                                   std::span<const std::uint8_t> first,
                                                   std::span<const std::uint8_t> second) {
    while (!first.empty() || !second.empty()) {
        auto op = stream.write_vectored(first, second);
        auto n = co_await std::move(op);
        if (!n) {
            co_return std::unexpected(std::move(n.error()));
        }
        std::size_t taken = *n;
        if (taken == 0) {
            co_return std::unexpected(IoError::write_zero("write_vectored wrote zero bytes"));
        }
        // The count covers both buffers in order. With 10 and 20 bytes left and 15 taken, first
        // becomes empty and 5 come off second, leaving 15.
        const std::size_t from_first = std::min(taken, first.size());
        first = first.subspan(from_first);
        taken -= from_first;
        second = second.subspan(std::min(taken, second.size()));
    }
    co_return IoResult<void>{};
}

namespace detail {

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    std::string text;
    // Brackets keep the colons of an IPv6 address apart from the port, as in [::1]:80.
    if (address.is_v6()) {
        text.append("[").append(address.to_string()).append("]");
    } else {
        text.append(address.to_string());
    }
    text.append(":").append(std::to_string(endpoint.port()));
    return text;
}

std::string endpoint_text(const asio::local::stream_protocol::endpoint& endpoint) {
    auto path = endpoint.path();
    // An unnamed local socket has an empty path, so it gets a fixed word instead.
    return path.empty() ? std::string("local") : path;
}

}  // namespace detail

}  // namespace crvn::session
