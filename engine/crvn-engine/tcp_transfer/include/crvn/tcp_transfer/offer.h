#pragma once

#include <crvn/proto/bodies.h>
#include <crvn/session/frame.h>
#include <crvn/tcp_transfer/handshake.h>

#include <asio/awaitable.hpp>

namespace crvn::tcp_transfer {

// The next sealed control frame as a FileOffer: another frame type is protocol
// "expect offer", a body that does not decode protocol "offer decode".
asio::awaitable<TransferResult<proto::FileOfferBody>> read_offer(frame::FramedChannel& channel);

}  // namespace crvn::tcp_transfer
