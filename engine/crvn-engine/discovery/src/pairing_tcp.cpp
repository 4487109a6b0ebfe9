/*
 * Delivers one pairing answer, an ack or a reject, over a TCP connection opened just for it. The
 * two senders build the text, and deliver checks the target, wraps the text in a frame, connects,
 * writes and closes. The call blocks for up to roughly the connect and write limits together.
 * Nothing is read back, so true means the system took the bytes, not that the peer has read them.
 */
#include <crvn/common/log.h>
#include <crvn/discovery/addresses.h>
#include <crvn/discovery/pairing_tcp.h>
#include <crvn/discovery/pairing_text.h>
#include <crvn/proto/frame.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <string>
#include <system_error>
#include <vector>

namespace crvn::discovery {
namespace {

// The log messages for one kind of answer, so that deliver can serve both. The views point at
// string literals and stay valid for the life of the process.
struct DeliveryTexts {
    std::string_view skip;
    std::string_view connect_failed;
    std::string_view write_failed;
};

constexpr DeliveryTexts kAckTexts{"skip TCP pairing ack: bad host/port",
                                  "TCP pairing ack connect failed", "TCP pairing ack write failed"};
constexpr DeliveryTexts kRejectTexts{"skip TCP pairing reject: bad host/port",
                                     "TCP pairing reject connect failed",
                                     "TCP pairing reject write failed"};

// Runs one asynchronous step on `io` for at most `limit`; a step still
// pending then is cancelled by closing the socket and reads as timed out.
template <class Start>
std::error_code run_step(asio::io_context& io, asio::ip::tcp::socket& socket,
                         std::chrono::milliseconds limit, Start start) {
    // The handler writes to these two locals by reference, so this function must not return before
    // the handler has run.
    bool done = false;
    std::error_code result;
    start([&](std::error_code ec, auto&&...) {
        done = true;
        result = ec;
    });
    // An io_context that has run out of work stays stopped; without restart the second step on the
    // same io would return at once with its handler never called.
    io.restart();
    io.run_for(limit);
    if (!done) {
        std::error_code ignored;
        socket.close(ignored);
        io.restart();
        // Closing the socket only queues the aborted handler. This run lets it finish while done
        // and result still exist, and whatever it reports, the step counts as timed out.
        io.run();
        return std::make_error_code(std::errc::timed_out);
    }
    return result;
}

bool deliver(std::string_view host, std::uint16_t port, proto::FrameType type, std::string text,
             const DeliveryTexts& texts, const PairingTcpLimits& limits) {
    // Port 0 cannot be connected to, and the host must be an IPv4 literal because the parse below
    // reads nothing else.
    if (!is_lan_ipv4(host) || port == 0) {
        log::warn(kDiscoveryLogTarget, texts.skip, {{"host", host}, {"port", port}});
        return false;
    }
    std::error_code ec;
    const auto address = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) {
        log::warn(kDiscoveryLogTarget, texts.skip, {{"host", host}, {"port", port}});
        return false;
    }
    auto frame = proto::Frame::create(kPairingFrameVersion, type, 0, kPairingFrameSessionId, 0, 0,
                                      std::vector<std::uint8_t>(text.begin(), text.end()));
    if (!frame) {
        return false;
    }
    // asio::buffer refers to these bytes without copying them, so they have to outlive the write
    // step.
    const std::vector<std::uint8_t> bytes = frame->encode();

    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    const asio::ip::tcp::endpoint endpoint(address, port);
    ec = run_step(io, socket, limits.connect,
                  [&](auto handler) { socket.async_connect(endpoint, std::move(handler)); });
    if (ec) {
        log::warn(kDiscoveryLogTarget, texts.connect_failed,
                  {{"host", host}, {"port", port}, {"error", ec.message()}});
        return false;
    }
    std::error_code ignored;
    // Asks for the small frame to be sent without Nagle's delay. Delivery works without the
    // option, so a failure to set it is ignored.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    ec = run_step(io, socket, limits.write, [&](auto handler) {
        asio::async_write(socket, asio::buffer(bytes), std::move(handler));
    });
    // After a timed-out write the socket is already closed and closing again does no harm. The
    // separate error variable keeps ec holding the result of the write.
    socket.close(ignored);
    if (ec) {
        log::warn(kDiscoveryLogTarget, texts.write_failed,
                  {{"host", host}, {"port", port}, {"error", ec.message()}});
        return false;
    }
    return true;
}

}  // namespace

bool send_pairing_ack_tcp(std::string_view host, std::uint16_t port, std::string_view from_id,
                          std::string_view to_id, std::string_view sas, PairingTcpLimits limits) {
    const PairingAckText ack{std::string(from_id), std::string(to_id), std::string(sas)};
    return deliver(host, port, proto::FrameType::PairingAck, ack.to_text(), kAckTexts, limits);
}

// A reject carries only the two ids; unlike the ack it has no sas to return.
bool send_pairing_reject_tcp(std::string_view host, std::uint16_t port, std::string_view from_id,
                             std::string_view to_id, PairingTcpLimits limits) {
    const PairingRejectText reject{std::string(from_id), std::string(to_id)};
    return deliver(host, port, proto::FrameType::PairingReject, reject.to_text(), kRejectTexts,
                   limits);
}

}  // namespace crvn::discovery
