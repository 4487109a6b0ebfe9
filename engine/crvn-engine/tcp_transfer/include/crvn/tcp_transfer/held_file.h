#pragma once
// The receiving side of an offer for a file this device already holds whole
// (a retry of a batch that landed it before failing): the FileAccept claims
// every chunk, so the sender moves no bytes and sends only its Complete.

#include <crvn/proto/bodies.h>
#include <crvn/proto/chunk_bitmap.h>
#include <crvn/session/frame.h>
#include <crvn/tcp_transfer/handshake.h>

#include <asio/awaitable.hpp>

namespace crvn::tcp_transfer {

// Writes the FileAccept that answers `offer`: refused, or accepted with
// `held` naming the chunks this device already has. Errors: protocol
// "accept" (the tag does not fit the answer), the channel's own.
asio::awaitable<TransferResult<void>> write_file_accept(frame::FramedChannel& channel,
                                                        const proto::FileOfferBody& offer,
                                                        bool accepted, proto::ChunkBitmap held);

// Accepts the offer with every chunk held and reads the sender's Complete.
// Errors: protocol "accept" (the tag does not fit the answer), the channel's
// own; protocol "expect complete" / "complete"; "content hash" when the
// Complete's digest is not the offer's.
asio::awaitable<TransferResult<void>> confirm_held_file(frame::FramedChannel& channel,
                                                        const proto::FileOfferBody& offer);

}  // namespace crvn::tcp_transfer
