#pragma once
// Batches this device stopped receiving, remembered for a while by sender and
// batch. The wire has no message for a receiver's cancel: the sender sees its
// connection end and offers the batch again a moment later. An offer of a
// batch remembered here is declined at once, so the sender's queue ends it
// for good instead of asking the user again.

#include <crvn/common/guarded.h>
#include <crvn/platform/clock.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace crvn::transfer_hub {

// How long a canceled batch's offers are declined: longer than a sender's
// attempts at one batch (three, 1.5 s apart, each behind a dial and a probe)
// together with its wait for a trust verdict (about a minute).
inline constexpr std::chrono::seconds kCanceledReceiveWindow{90};
// The most batches remembered; the oldest goes first.
inline constexpr std::size_t kCanceledReceiveLimit = 16;

// What tells one batch of one sender from another across its attempts: the
// first file's name and size and the batch's announced count and total.
std::string canceled_receive_key(std::string_view first_name, std::uint64_t first_size,
                                 std::uint32_t file_count, std::uint64_t total_bytes);

class CanceledReceives {
  public:
    // The clock ages the entries; it must outlive the object.
    explicit CanceledReceives(const platform::Clock& clock) : clock_(&clock) {}

    void note(std::string peer_id, std::string batch_key);
    // The batch was canceled here within the window.
    bool recent(std::string_view peer_id, std::string_view batch_key) const;

  private:
    struct Entry {
        std::string peer_id;
        std::string batch_key;
        std::chrono::steady_clock::time_point at{};
    };

    const platform::Clock* clock_;
    Guarded<std::deque<Entry>> entries_;
};

}  // namespace crvn::transfer_hub
