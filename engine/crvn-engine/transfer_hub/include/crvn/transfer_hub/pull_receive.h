#pragma once
// Pull receive: this device dials a sender that holds a batch for it (the
// sender could not dial here), stays silent so the sender's listener hands
// the connection to its waiting hold, and then receives the batch as an
// ordinary inbound session that must prove to be that sender.

#include <crvn/transfer_hub/hub_shared.h>
#include <crvn/transfer_hub/inbound_session.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

namespace crvn::transfer_hub {

struct PullTiming {
    std::chrono::milliseconds connect{std::chrono::seconds(5)};
    // The sender's first frame, measured on the hub's clock.
    std::chrono::milliseconds first_frame{std::chrono::seconds(10)};
    InboundSessionTiming session{};
};

// pull_receive_task (hub_tasks.h) with its waits given. The caller has set
// receive_pending; the task owns it from here (cleared on every failure).
asio::awaitable<void> pull_receive_task(std::string host, std::string peer_id, HubSharedPtr shared,
                                        std::uint16_t port, PullTiming timing);

}  // namespace crvn::transfer_hub
