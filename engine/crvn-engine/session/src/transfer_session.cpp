/*
 * Keeps the live state of one transfer and produces snapshots of it: phase, byte counts, current
 * rate, and the lists of names and paths. Progress reports feed a meter of recent samples, from
 * which the rate is worked out both when progress is recorded and again when a snapshot asks. A
 * path enters the list as delivered or as under way, and one under way is later settled by
 * delivery or removal. Changes to what the lists show raise lists_version_ afterwards, so a reader
 * can tell when to fetch them again. Path text is made valid UTF-8 on the way in.
 */
#include <crvn/crypto/random.h>
#include <crvn/session/transfer_session.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace crvn::session {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// The phases in which the path list shows the files under way as well.
bool shows_files_under_way(TransferPhase phase) {
    return phase == TransferPhase::Preparing || phase == TransferPhase::Transferring ||
           phase == TransferPhase::Paused;
}

// Length of the valid UTF-8 sequence at bytes[i], or 0 when it is not one;
// `taken` then tells how many bytes form the longest start of a sequence
// (at least 1), which becomes one replacement character.
std::size_t utf8_sequence(std::string_view bytes, std::size_t i, std::size_t& taken) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and
    // fail the range tests.
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = at(i);
    taken = 1;
    if (lead < 0x80) {
        return 1;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // Leads 0xC0 and 0xC1 are left out because they could only start overlong forms. The bounds lo
    // and hi below narrow the second byte alone: they shut out overlong forms after 0xE0 and 0xF0,
    // surrogates after 0xED, and values above U+10FFFF after 0xF4.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        lo = lead == 0xE0 ? 0xA0 : 0x80;
        hi = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        lo = lead == 0xF0 ? 0x90 : 0x80;
        hi = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= bytes.size()) {
            return 0;
        }
        const unsigned char c = at(i + k);
        const unsigned char min = k == 1 ? lo : 0x80;
        const unsigned char max = k == 1 ? hi : 0xBF;
        if (c < min || c > max) {
            return 0;
        }
        // Counts the good bytes so far. For E2 82 41 the third byte fails with taken at 2, so E2
        // 82 becomes one replacement and 41 is read afresh as a letter.
        taken = k + 1;
    }
    return len;
}

// Valid sequences are copied unchanged. Every turn advances by at least one byte, so the loop ends
// on any input.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t taken = 1;
        const std::size_t len = utf8_sequence(bytes, i, taken);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            i += taken;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::uint64_t saturate_rate(double rate) {
    // These range checks come before the cast because converting NaN or an out-of-range double to
    // an integer is undefined behaviour.
    if (std::isnan(rate) || rate <= 0.0) {
        return 0;
    }
    // 2^64 as a double; every double at or above it saturates.
    constexpr double kLimit = 18446744073709551616.0;
    if (rate >= kLimit) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(rate);
}

}  // namespace

std::string_view phase_name(TransferPhase phase) {
    switch (phase) {
        case TransferPhase::Idle:
            return "idle";
        case TransferPhase::Preparing:
            return "preparing";
        case TransferPhase::Transferring:
            return "transferring";
        case TransferPhase::Paused:
            return "paused";
        case TransferPhase::Completed:
            return "completed";
        case TransferPhase::Failed:
            return "failed";
        case TransferPhase::Canceled:
            return "canceled";
    }
    return "idle";
}

std::optional<TransferPhase> phase_from_byte(std::uint8_t byte) {
    // Relies on Canceled having the highest value and on the values below it having no gaps.
    if (byte > static_cast<std::uint8_t>(TransferPhase::Canceled)) {
        return std::nullopt;
    }
    return static_cast<TransferPhase>(byte);
}

std::string path_text_lossy(const std::filesystem::path& path) {
    // native() must be a narrow string here, as utf8_lossy works on bytes.
    return utf8_lossy(path.native());
}

std::shared_ptr<TransferSession> TransferSession::create(std::string peer_id, bool inbound,
                                                         const platform::Clock& clock) {
    return std::shared_ptr<TransferSession>(
        new TransferSession(crypto::random_uuid_v4(), std::move(peer_id), inbound, clock));
}

// Only the clock's address is kept, so the clock must outlive the session. The pause and cancel
// flags are held by shared pointers and can therefore outlive it.
TransferSession::TransferSession(std::string id, std::string peer_id, bool inbound,
                                 const platform::Clock& clock)
    : id_(std::move(id)),
      peer_id_(std::move(peer_id)),
      direction_(inbound ? kDirectionInbound : kDirectionOutbound),
      clock_(&clock),
      pause_(std::make_shared<std::atomic<bool>>(false)),
      cancel_(std::make_shared<std::atomic<bool>>(false)) {}

void TransferSession::cancel_batch() {
    // The mark first: whoever clears the flag and then finds no mark has
    // cleared it before this store to the flag, which then stands.
    batch_canceled_.store(true);
    // Both stores use the default sequentially consistent order, which the reasoning above depends
    // on.
    cancel_->store(true);
}

// Publishes the counters, then updates the meter and stores the resulting rate. Here done is the
// running total including resumed bytes, not the amount since the last call.
void TransferSession::record_throughput(std::uint64_t done, std::uint64_t total,
                                        std::chrono::steady_clock::time_point start) {
    bytes_done.store(done, kRelaxed);
    bytes_total.store(total, kRelaxed);
    const auto now = clock_->now_steady();
    const std::uint64_t rate = rate_.with([&](RateMeter& meter) {
        auto& samples = meter.samples;
        // A count that falls means the transfer began again, so the old samples and the resumed
        // amount no longer apply.
        if (done < meter.last_done) {
            samples.clear();
            meter.resumed = 0;
        }
        meter.last_done = done;
        // Resumed bytes were not moved now and must not raise the rate: with done at 900 and 800
        // resumed, moved is 100.
        const std::uint64_t moved = done > meter.resumed ? done - meter.resumed : 0;
        if (samples.empty()) {
            // The first sample is a zero point at the start time, which gives the first real
            // progress something to be measured against. Taking the minimum keeps it from lying
            // after now.
            samples.push_back({std::min(start, now), 0});
        }
        // Calls without new bytes add no sample, so during a stall the newest sample ages.
        if (moved > samples.back().moved) {
            // At most one sample per tenth of a second; the newest moves on.
            if (samples.size() >= 2 && now - samples[samples.size() - 2].at < kRateWindow / 30) {
                // The gap is measured from the sample before the newest, so frequent calls
                // overwrite one slot until enough time has passed and the list stays short.
                samples.back() = {now, moved};
            } else {
                samples.push_back({now, moved});
            }
        }
        // Keep one sample at or before the window's start as its anchor.
        std::size_t drop = 0;
        // If the window starts at 10 and samples lie at 6, 9 and 12, the one at 6 is dropped and 9
        // stays as anchor. The size test keeps at least one sample.
        while (drop + 1 < samples.size() && samples[drop + 1].at <= now - kRateWindow) {
            ++drop;
        }
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(drop));
        return rate_at(meter, now);
    });
    bytes_per_second.store(rate, kRelaxed);
}

// Amounts add up over several calls and stop at the maximum instead of wrapping round.
void TransferSession::note_resumed(std::uint64_t bytes) {
    rate_.with([&](RateMeter& meter) {
        meter.resumed = meter.resumed > std::numeric_limits<std::uint64_t>::max() - bytes
                            ? std::numeric_limits<std::uint64_t>::max()
                            : meter.resumed + bytes;
    });
}

// Bytes moved since the anchor, divided by the time since then. With 200 bytes at the anchor, 1000
// at the newest sample and 2 seconds between anchor and now, the rate is 400. Once the newest
// sample is itself older than the window it becomes the anchor, and the rate is 0.
std::uint64_t TransferSession::rate_at(const RateMeter& meter,
                                       std::chrono::steady_clock::time_point now) {
    const auto& samples = meter.samples;
    if (samples.empty()) {
        return 0;
    }
    // The latest sample at or before the window's start, else the first.
    auto anchor = samples.begin();
    while (std::next(anchor) != samples.end() && std::next(anchor)->at <= now - kRateWindow) {
        ++anchor;
    }
    // An anchor from before a pause in the flow counts from the window's start.
    const auto elapsed = std::min<std::chrono::steady_clock::duration>(
        now > anchor->at ? now - anchor->at : std::chrono::steady_clock::duration::zero(),
        kRateWindow);
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const std::uint64_t last = samples.back().moved;
    const double moved = static_cast<double>(last > anchor->moved ? last - anchor->moved : 0);
    // The floor of one millisecond avoids division by zero when the anchor is as recent as now.
    return saturate_rate(moved / std::max(seconds, 0.001));
}

// Works from the time of asking, so the figure sinks while nothing arrives; the stored
// bytes_per_second changes only when progress is recorded.
std::uint64_t TransferSession::current_rate() const {
    const auto now = clock_->now_steady();
    return rate_.read([&](const RateMeter& meter) { return rate_at(meter, now); });
}

void TransferSession::set_names(std::vector<std::string> names) {
    names_.with([&](std::vector<std::string>& list) { list = std::move(names); });
    // Raised after the list has changed, with release order, so a reader that sees the new version
    // through an acquire load also finds the new list. The other list methods follow the same
    // order.
    lists_version_.fetch_add(1, std::memory_order_release);
}

void TransferSession::push_path(const std::filesystem::path& path) {
    PathEntry entry{path_text_lossy(path), true};
    paths_.with([&](PathList& list) { list.entries.push_back(std::move(entry)); });
    lists_version_.fetch_add(1, std::memory_order_release);
}

// The entry stays under way until deliver_path or drop_path is called with the same path.
void TransferSession::begin_path(const std::filesystem::path& path) {
    PathEntry entry{path_text_lossy(path), false};
    paths_.with([&](PathList& list) { list.entries.push_back(std::move(entry)); });
    lists_version_.fetch_add(1, std::memory_order_release);
}

void TransferSession::deliver_path(const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
    settle_path(from, to);
}

void TransferSession::drop_path(const std::filesystem::path& path) {
    settle_path(path, std::nullopt);
}

// The first file under way at `from` is delivered at `to`, or with none
// leaves the list.
void TransferSession::settle_path(const std::filesystem::path& from,
                                  const std::optional<std::filesystem::path>& to) {
    // The texts are made before entering paths_.with, which keeps the work done inside it small.
    // Entries hold converted text, so the search key must go through the same conversion.
    const auto old_text = path_text_lossy(from);
    auto new_text = to ? path_text_lossy(*to) : std::string();
    paths_.with([&](PathList& list) {
        auto& entries = list.entries;
        // Every entry before first_open is delivered, so the search can skip them; the minimum
        // keeps the start within the list.
        const auto from_open = entries.begin() + static_cast<std::ptrdiff_t>(
                                                     std::min(list.first_open, entries.size()));
        const auto it = std::find_if(from_open, entries.end(), [&](const PathEntry& e) {
            return !e.delivered && e.text == old_text;
        });
        if (it == entries.end()) {
            return;
        }
        if (to) {
            it->text = std::move(new_text);
            it->delivered = true;
        } else {
            entries.erase(it);
        }
        // Restores that rule after either outcome. With delivered, open, delivered and first_open
        // at 1, delivering the middle entry moves it to 3, while erasing that entry leaves two and
        // moves it to 2.
        while (list.first_open < entries.size() && entries[list.first_open].delivered) {
            ++list.first_open;
        }
    });
    lists_version_.fetch_add(1, std::memory_order_release);
}

// The phase comes from the caller so that snapshot can use one reading for several fields. Files
// under way appear only in the phases that show them; delivered ones always do.
std::vector<std::string> TransferSession::listed_paths(TransferPhase phase) const {
    const bool under_way = shows_files_under_way(phase);
    return paths_.read([&](const PathList& list) {
        std::vector<std::string> out;
        out.reserve(list.entries.size());
        for (const auto& e : list.entries) {
            if (e.delivered || under_way) {
                out.push_back(e.text);
            }
        }
        return out;
    });
}

void TransferSession::push_name(std::string name) {
    names_.with([&](std::vector<std::string>& list) { list.push_back(std::move(name)); });
    lists_version_.fetch_add(1, std::memory_order_release);
}

void TransferSession::clear_lists() {
    paths_.with([](PathList& list) {
        list.entries.clear();
        // Must be reset along with the entries, or later searches would start past newly added
        // ones.
        list.first_open = 0;
    });
    names_.with([](std::vector<std::string>& list) { list.clear(); });
    lists_version_.fetch_add(1, std::memory_order_release);
    failed_files.store(0, kRelaxed);
    chunks_done.store(0, kRelaxed);
    chunks_total.store(0, kRelaxed);
}

std::vector<std::string> TransferSession::names() const {
    return names_.get();
}
std::vector<std::string> TransferSession::paths() const {
    return listed_paths(phase());
}

std::string TransferSession::peer_label() const {
    return peer_label_.get();
}
void TransferSession::set_peer_label(std::string label) {
    peer_label_.set(std::move(label));
}

std::optional<std::filesystem::path> TransferSession::current_path() const {
    return current_path_.get();
}
void TransferSession::set_current_path(std::optional<std::filesystem::path> path) {
    current_path_.set(std::move(path));
}

TransferPhase TransferSession::phase() const {
    return phase_.get();
}
void TransferSession::set_phase(TransferPhase phase) {
    const TransferPhase before =
        phase_.with([&](TransferPhase& p) { return std::exchange(p, phase); });
    // Only a change in which paths are visible concerns list readers: Transferring to Completed
    // raises the version, Transferring to Paused does not.
    if (shows_files_under_way(before) != shows_files_under_way(phase)) {
        lists_version_.fetch_add(1, std::memory_order_release);
    }
}

// The fields are read one after another, so progress reported meanwhile can show in some of them
// and not in others.
TransferSessionSnapshot TransferSession::snapshot() const {
    TransferSessionSnapshot snap;
    snap.id = id_;
    snap.direction = inbound() ? "inbound" : "outbound";
    snap.peer = peer_id_;
    // One reading of the phase decides both the list and the phase shown.
    const TransferPhase phase = phase_.get();
    snap.paths = listed_paths(phase);
    snap.names = names_.get();
    snap.peer_label = peer_label_.get();
    const auto current = current_path_.get();
    snap.current_path = current ? path_text_lossy(*current) : std::string();

    snap.bytes_total = bytes_total.load(kRelaxed);
    snap.bytes_done = bytes_done.load(kRelaxed);
    // A total of 0 gives 0.0 instead of a division by zero, and a done count above the total is
    // capped, so 120 of 100 shows as 1.0.
    snap.progress = snap.bytes_total == 0
                        ? 0.0
                        : static_cast<double>(std::min(snap.bytes_done, snap.bytes_total)) /
                              static_cast<double>(snap.bytes_total);
    snap.phase = phase;
    // Paused is included, so the rate fades out over the window after a pause instead of dropping
    // to 0 at once.
    const bool moving = phase == TransferPhase::Transferring || phase == TransferPhase::Paused;
    snap.bytes_per_second = moving ? current_rate() : 0;
    snap.file_count = file_count.load(kRelaxed);
    snap.failed_files = failed_files.load(kRelaxed);
    snap.chunks_done = chunks_done.load(kRelaxed);
    snap.chunks_total = chunks_total.load(kRelaxed);
    snap.queued = queued.load(kRelaxed) != 0;
    return snap;
}

}  // namespace crvn::session
