#pragma once

#include <crvn/session/transfer_session.h>
#include <crvn/tcp_transfer/handshake.h>

#include <asio/awaitable.hpp>
#include <chrono>

namespace crvn::tcp_transfer {

inline constexpr std::chrono::milliseconds kPausePollInterval{50};

// Returns once the pause flag is clear; fails with "canceled" as soon as the
// cancel flag is seen (it is looked at first, every poll).
asio::awaitable<TransferResult<void>> wait_while_paused(
    session::SharedFlag pause, session::SharedFlag cancel,
    std::chrono::milliseconds poll_interval = kPausePollInterval);

}  // namespace crvn::tcp_transfer
