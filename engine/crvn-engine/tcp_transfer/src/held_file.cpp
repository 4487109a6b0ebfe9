/*
 * Answers a file offer and completes the exchange for a file whose content the receiver already
 * has. confirm_held_file accepts with a full chunk bitmap and then expects the sender's Complete
 * frame next, with no chunk frames between. It never reads the local file, so the caller must have
 * matched it to the offer beforehand.
 */
#include <crvn/proto/chunk_bitmap.h>
#include <crvn/tcp_transfer/held_file.h>

namespace crvn::tcp_transfer {

asio::awaitable<TransferResult<void>> write_file_accept(frame::FramedChannel& channel,
                                                        const proto::FileOfferBody& offer,
                                                        bool accepted, proto::ChunkBitmap held) {
    proto::FileAcceptBody answer;
    // The id and tag are echoed from the offer, so the answer names the offer it belongs to.
    answer.file_id = offer.file_id;
    answer.accepted = accepted;
    answer.text = offer.offer_tag;
    answer.bitmap = std::move(held);
    const auto body = answer.encode();
    if (!body) {
        co_return std::unexpected(TransferError::protocol("accept"));
    }
    auto write = frame::write_control_frame(channel, proto::FrameType::FileAccept, *body);
    auto written = co_await std::move(write);
    if (!written) {
        co_return std::unexpected(TransferError::session(std::move(written.error())));
    }
    co_return TransferResult<void>{};
}

asio::awaitable<TransferResult<void>> confirm_held_file(frame::FramedChannel& channel,
                                                        const proto::FileOfferBody& offer) {
    // Marks each offered chunk as held: a chunk_count of 3 sets bits 0, 1 and 2, and a count of 0
    // sets none.
    auto every = proto::ChunkBitmap::create(offer.chunk_count);
    for (std::uint32_t i = 0; i < offer.chunk_count; ++i) {
        every.set(i);
    }
    {
        auto accept = write_file_accept(channel, offer, true, std::move(every));
        auto accepted = co_await std::move(accept);
        if (!accepted) {
            co_return std::unexpected(std::move(accepted.error()));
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
    // The digest in Complete must repeat the one offered; otherwise the file is not confirmed.
    if (complete->sha256 != offer.sha256) {
        co_return std::unexpected(TransferError::content_hash());
    }
    co_return TransferResult<void>{};
}

}  // namespace crvn::tcp_transfer
