/*
 * Turns the byte counts of one receive into its session's throughput and chunk counters, then
 * publishes the session to the sink if there is one; throughput includes the progress base, while
 * the chunk counts cover only this call's bytes and size.
 */
#include <crvn/tcp_transfer/progress.h>

#include <algorithm>
#include <limits>

namespace crvn::tcp_transfer {

namespace {

constexpr std::uint64_t kChunk = 65536;

std::uint32_t chunks_in(std::uint64_t bytes) {
    // Rounds up without adding to `bytes` first, so a huge size cannot wrap: 65537 bytes give 1 +
    // 1 = 2 chunks.
    const std::uint64_t chunks = bytes / kChunk + (bytes % kChunk != 0 ? 1 : 0);
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(chunks, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

void report_inbound_progress(const InboundProgress& progress, std::uint64_t bytes,
                             std::uint64_t size) {
    auto& session = progress.session;
    if (!session) {
        return;
    }
    const std::uint64_t done = progress.base > std::numeric_limits<std::uint64_t>::max() - bytes
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : progress.base + bytes;
    const std::uint64_t total = progress.total != 0 ? progress.total : size;
    session->record_throughput(done, total, progress.start);
    const std::uint32_t chunks_total = size == 0 ? 0 : chunks_in(size);
    // A partly received chunk counts as done, and bytes beyond `size` cannot push the count past
    // the total.
    const std::uint32_t chunks_done = size == 0 ? 0 : std::min(chunks_total, chunks_in(bytes));
    session->chunks_total.store(chunks_total, std::memory_order_relaxed);
    session->chunks_done.store(chunks_done, std::memory_order_relaxed);
    if (progress.sink) {
        progress.sink->publish(session);
    }
}

}  // namespace crvn::tcp_transfer
