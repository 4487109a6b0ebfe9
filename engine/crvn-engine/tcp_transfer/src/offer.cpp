/*
 * Reads one control frame and decodes it as a file offer. A failed read comes back as a session
 * error, while a wrong frame type or an undecodable body gives a protocol error.
 */
#include <crvn/tcp_transfer/offer.h>

namespace crvn::tcp_transfer {

asio::awaitable<TransferResult<proto::FileOfferBody>> read_offer(frame::FramedChannel& channel) {
    auto op = frame::read_control_frame(channel);
    auto frame = co_await std::move(op);
    if (!frame) {
        co_return std::unexpected(TransferError::session(std::move(frame.error())));
    }
    if (frame->frame_type() != proto::FrameType::FileOffer) {
        co_return std::unexpected(TransferError::protocol("expect offer"));
    }
    auto body = proto::FileOfferBody::decode(frame->payload());
    if (!body) {
        co_return std::unexpected(TransferError::protocol("offer decode"));
    }
    co_return std::move(*body);
}

}  // namespace crvn::tcp_transfer
