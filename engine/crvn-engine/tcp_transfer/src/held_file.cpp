#include <crvn/proto/chunk_bitmap.h>
#include <crvn/tcp_transfer/held_file.h>

namespace crvn::tcp_transfer {

asio::awaitable<TransferResult<void>> confirm_held_file(frame::FramedChannel& channel,
                                                        const proto::FileOfferBody& offer) {
    proto::FileAcceptBody accept;
    accept.file_id = offer.file_id;
    accept.accepted = true;
    accept.text = offer.offer_tag;
    accept.bitmap = proto::ChunkBitmap::create(offer.chunk_count);
    for (std::uint32_t i = 0; i < offer.chunk_count; ++i) {
        accept.bitmap.set(i);
    }
    const auto body = accept.encode();
    if (!body) {
        co_return std::unexpected(TransferError::protocol("accept"));
    }
    {
        auto write = frame::write_control_frame(channel, proto::FrameType::FileAccept, *body);
        auto written = co_await std::move(write);
        if (!written) {
            co_return std::unexpected(TransferError::session(std::move(written.error())));
        }
    }
    auto read = frame::read_control_frame(channel);
    auto frame = co_await std::move(read);
    if (!frame) {
        co_return std::unexpected(TransferError::session(std::move(frame.error())));
    }
    if (frame->frame_type() != proto::FrameType::Complete) {
        co_return std::unexpected(TransferError::protocol("expect complete"));
    }
    const auto complete = proto::CompleteBody::decode(frame->payload());
    if (!complete) {
        co_return std::unexpected(TransferError::protocol("complete"));
    }
    if (complete->sha256 != offer.sha256) {
        co_return std::unexpected(TransferError::content_hash());
    }
    co_return TransferResult<void>{};
}

}  // namespace crvn::tcp_transfer
