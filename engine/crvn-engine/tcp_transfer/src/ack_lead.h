#pragma once
// How far a receiver's Acks may run ahead of the chunk bitmap on the device:
// the rule alone, fed with what each save took, so that it can be driven by
// a modelled disk and a fake clock.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace crvn::tcp_transfer::detail {

// A save flushes everything the Acks ran ahead by, so a wait for it lasts
// about that lead over the disk's write rate, plus the disk's latency for
// the data and for the bitmap. The lead therefore follows what the saves
// show the disk makes durable in `span` (a small part of the sender's idle
// limit) beside that latency: a disk that writes slowly gets a short lead
// and the stream waits at each save about as long as the span, a disk that
// is slow to answer but writes fast (its flushes all cost the same latency)
// a long one. It never falls below `floor`, the interval of the periodic
// saves (a save covers at least that much anyway), nor rises above
// `ceiling`, and it starts at the floor: until a save has shown the disk's
// rate, the Acks may not pile up more than one save's worth. (A disk that
// turns many times slower mid-file still owes one save of the lead its
// speed earned.)
class AckLead {
  public:
    using Duration = std::chrono::steady_clock::duration;

    struct Limits {
        std::uint64_t floor;
        std::uint64_t ceiling;
        Duration span;
    };

    // How long one save took: in all (a one-time flush of the resume record
    // left out), its data flush, and the flush of the small bitmap file.
    struct SaveTimes {
        Duration total;
        Duration data;
        Duration bitmap;
    };

    explicit AckLead(Limits limits)
        : floor_(limits.floor),
          ceiling_(std::max(limits.floor, limits.ceiling)),
          span_(limits.span),
          limit_(limits.floor) {}

    std::uint64_t limit() const { return limit_; }

    // After a save whose data flush had `bytes` to write. A flush costs the disk's
    // latency plus the bytes over its write rate. The bitmap's flush, of a
    // few bytes, is nearly all latency, so the data flush beyond it is what
    // the bytes cost; timed as a whole, the save gives the lower estimate,
    // which holds when the two flushes cannot be told apart. A save of less
    // than the floor says too little.
    void after_save(std::uint64_t bytes, SaveTimes times) {
        const double total = seconds(times.total);
        if (bytes < floor_ || total <= 0) {
            return;
        }
        const double span = seconds(span_);
        const double writing = seconds(times.data) - seconds(times.bitmap);
        double fits = static_cast<double>(bytes) / total * span;
        // The bytes cost nothing measurable beside the latency: as fast a
        // disk as any save here could show.
        fits = writing <= 0 ? static_cast<double>(ceiling_)
                            : std::max(fits, static_cast<double>(bytes) / writing * span);
        limit_ = fits >= static_cast<double>(ceiling_)
                     ? ceiling_
                     : std::max(floor_, static_cast<std::uint64_t>(fits));
    }

  private:
    static double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

    const std::uint64_t floor_;
    const std::uint64_t ceiling_;
    const Duration span_;
    std::uint64_t limit_;
};

}  // namespace crvn::tcp_transfer::detail
