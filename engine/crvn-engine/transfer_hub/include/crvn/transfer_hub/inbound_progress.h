#pragma once
// Progress of one file being received, written into the inbound session's
// record and mirrored into the hub when that session is the one it shows.

#include <crvn/transfer_hub/hub_types.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace crvn::transfer_hub {

class HubShared;

struct InboundProgress {
    // Bytes of the earlier files of the batch.
    std::uint64_t base = 0;
    // Bytes of the whole batch; 0 means this file's size.
    std::uint64_t total = 0;
    SessionPtr session;
    std::shared_ptr<HubShared> hub;
    // When the session started; the rate is measured from here.
    std::chrono::steady_clock::time_point start{};
};

// Bytes done = base + bytes, the batch total, the rate since the start, and
// the chunk counts of this file (chunks done never above chunks total); then
// the hub's mirror is synced. Nothing happens without a session.
void report_inbound_progress(const InboundProgress& progress, std::uint64_t bytes,
                             std::uint64_t size);

}  // namespace crvn::transfer_hub
