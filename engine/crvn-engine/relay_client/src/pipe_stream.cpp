/*
 * Reads and discards the outstanding leading bytes on the first read, then passes reads straight
 * through.
 */
#include <crvn/relay_client/pipe_stream.h>

#include <array>

namespace crvn::relay_client {

asio::awaitable<session::IoResult<std::size_t>> PipeStream::read_some(std::span<std::uint8_t> buf) {
    while (skip_ > 0) {
        // A one-byte buffer, so dropping can never swallow data meant for the caller.
        std::array<std::uint8_t, 1> dropped{};
        auto n = co_await inner_->read_some(dropped);
        if (!n) {
            co_return n;
        }
        skip_ -= std::min(skip_, *n);
    }
    co_return co_await inner_->read_some(buf);
}

}  // namespace crvn::relay_client
