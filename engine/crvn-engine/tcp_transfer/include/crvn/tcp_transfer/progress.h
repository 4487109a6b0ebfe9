#pragma once
// How a transfer reports progress upwards without knowing who listens: the
// session record takes the counters, and a progress sink (the hub, which
// mirrors its primary session) is told the record changed.

#include <crvn/session/transfer_session.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace crvn::tcp_transfer {

class ProgressSink {
  public:
    virtual ~ProgressSink() = default;
    // The session's counters or lists changed. Called from network threads,
    // often (per chunk): keep it cheap.
    virtual void publish(const std::shared_ptr<session::TransferSession>& session) = 0;
};

// Progress of one file being received.
struct InboundProgress {
    // Bytes of the earlier files of the batch.
    std::uint64_t base = 0;
    // Bytes of the whole batch; 0 means this file's size.
    std::uint64_t total = 0;
    std::shared_ptr<session::TransferSession> session;
    std::shared_ptr<ProgressSink> sink;
    // When the session started; the rate is measured from here.
    std::chrono::steady_clock::time_point start{};
};

// Bytes done = base + bytes, the batch total, the rate since the start, and
// the chunk counts of this file (chunks done never above chunks total); then
// the sink is told. Nothing happens without a session.
void report_inbound_progress(const InboundProgress& progress, std::uint64_t bytes,
                             std::uint64_t size);

}  // namespace crvn::tcp_transfer
