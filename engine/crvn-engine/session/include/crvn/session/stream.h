#pragma once
// A connected duplex byte stream as the protocol code sees it. The same framed
// conversation runs over a TCP connection, a relay pipe or a socketpair in
// tests, so the protocol code only ever talks to this interface.

#include <array>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace crvn::session {

// An I/O failure: the error code, a coarse kind the protocol code branches on,
// and the text the operating system (or Asio) gives for it.
struct IoError {
    enum class Kind : std::uint8_t { Eof, WriteZero, TimedOut, Other };

    std::error_code code;
    Kind kind = Kind::Other;
    std::string text;

    static IoError from_code(std::error_code ec);
    // A write that accepted no bytes at all.
    static IoError write_zero(std::string text);

    const std::string& to_string() const { return text; }
};

template <class T>
using IoResult = std::expected<T, IoError>;

class Stream {
  public:
    virtual ~Stream() = default;

    // At least one byte, or an error; the end of the stream is an Eof error.
    virtual asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
    virtual asio::awaitable<IoResult<std::size_t>> write_some(
        std::span<const std::uint8_t> buf) = 0;
    // One gathering write of two buffers, first then second; returns the bytes
    // taken from both together.
    virtual asio::awaitable<IoResult<std::size_t>> write_vectored(
        std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) = 0;
    // Ends the connection; pending operations complete with an error.
    virtual void close() = 0;
    // From now on the connection's end (a close, the stream's destruction,
    // the process's exit) resets it rather than ending it in order, until
    // end_in_order(): the peer then never reads an end this side did not
    // mean. Streams that cannot tell the two apart ignore it.
    virtual void reset_on_close() {}
    // Ends this side's sending in order: the peer reads the end once all
    // that was written has come. Reading goes on until the peer ends too.
    virtual void end_in_order() {}
    // The peer's address as text ("127.0.0.1:39551", "[::1]:39551"), or a short
    // description where the stream has no address.
    virtual std::string remote_endpoint() const = 0;
};

// Fills buf completely; a stream that ends first gives Eof.
asio::awaitable<IoResult<void>> read_exact(Stream& stream, std::span<std::uint8_t> buf);
// Writes all of buf; a write of zero bytes gives WriteZero.
asio::awaitable<IoResult<void>> write_all(Stream& stream, std::span<const std::uint8_t> buf);
// Writes both buffers completely with gathering writes, never joining them.
asio::awaitable<IoResult<void>> write_all_vectored(Stream& stream,
                                                   std::span<const std::uint8_t> first,
                                                   std::span<const std::uint8_t> second);

namespace detail {
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);
std::string endpoint_text(const asio::local::stream_protocol::endpoint& endpoint);
}  // namespace detail

// A Stream over an Asio stream socket (asio::ip::tcp::socket,
// asio::local::stream_protocol::socket). Owns the socket; closing on destruction.
template <class Socket>
class SocketStream final : public Stream {
  public:
    explicit SocketStream(Socket socket) : socket_(std::move(socket)) {}
    ~SocketStream() override { close(); }

    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    Socket& socket() { return socket_; }

    asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
        // Once the peer's end has been read, every later read ends at once.
        // The reactor reports that end only once: when it came while a read
        // waited, a second read would wait for it for ever.
        if (ended_ && !buf.empty()) {
            co_return std::unexpected(IoError::from_code(asio::error::eof));
        }
        std::error_code ec;
        auto op = socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                          asio::redirect_error(asio::use_awaitable, ec));
        const std::size_t n = co_await std::move(op);
        if (ec == asio::error::eof) {
            ended_ = true;
        }
        co_return finish(ec, n);
    }

    asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) override {
        std::error_code ec;
        auto op = socket_.async_write_some(asio::buffer(buf.data(), buf.size()),
                                           asio::redirect_error(asio::use_awaitable, ec));
        const std::size_t n = co_await std::move(op);
        co_return finish(ec, n);
    }

    asio::awaitable<IoResult<std::size_t>> write_vectored(
        std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) override {
        const std::array<asio::const_buffer, 2> buffers{
            asio::const_buffer(first.data(), first.size()),
            asio::const_buffer(second.data(), second.size())};
        std::error_code ec;
        auto op = socket_.async_write_some(buffers, asio::redirect_error(asio::use_awaitable, ec));
        const std::size_t n = co_await std::move(op);
        co_return finish(ec, n);
    }

    void close() override {
        std::error_code ignored;
        socket_.close(ignored);
    }

    void reset_on_close() override {
        std::error_code ignored;
        socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    }

    void end_in_order() override {
        std::error_code ignored;
        socket_.set_option(asio::socket_base::linger(false, 0), ignored);
        socket_.shutdown(asio::socket_base::shutdown_send, ignored);
    }

    std::string remote_endpoint() const override {
        std::error_code ec;
        auto endpoint = socket_.remote_endpoint(ec);
        if (ec) {
            return "unknown";
        }
        return detail::endpoint_text(endpoint);
    }

  private:
    static IoResult<std::size_t> finish(std::error_code ec, std::size_t n) {
        if (ec) {
            return std::unexpected(IoError::from_code(ec));
        }
        return n;
    }

    Socket socket_;
    bool ended_ = false;
};

using TcpStream = SocketStream<asio::ip::tcp::socket>;
using LocalStream = SocketStream<asio::local::stream_protocol::socket>;

}  // namespace crvn::session
