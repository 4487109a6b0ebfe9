#pragma once
// The progress record of one transfer session, shared between the task that
// runs the session (which writes it) and the hub and engine (which read it
// from other threads, and reach the session through its pause and cancel
// flags).

#include <crvn/common/guarded.h>
#include <crvn/platform/clock.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crvn::session {

// One byte in the engine, 0 to 6; the names are those of the snapshot JSON.
enum class TransferPhase : std::uint8_t {
    Idle = 0,
    Preparing = 1,
    Transferring = 2,
    Paused = 3,
    Completed = 4,
    Failed = 5,
    Canceled = 6,
};

// "idle", "preparing", "transferring", "paused", "completed", "failed", "canceled".
std::string_view phase_name(TransferPhase phase);
// The phase for a stored byte; none above 6.
std::optional<TransferPhase> phase_from_byte(std::uint8_t byte);

// A flag set from one thread and polled by a session on another.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::uint8_t kDirectionOutbound = 0;
// The span the rate a session shows is measured over.
inline constexpr std::chrono::seconds kRateWindow{3};
inline constexpr std::uint8_t kDirectionInbound = 1;

// A value copy of a record, for publication.
struct TransferSessionSnapshot {
    std::string id;
    std::string direction;  // "outbound" or "inbound"
    std::string peer;
    std::string peer_label;
    std::vector<std::string> paths;
    std::vector<std::string> names;
    std::string current_path;  // empty when none
    double progress = 0.0;     // 0 .. 1
    std::uint64_t bytes_per_second = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t bytes_done = 0;
    std::uint32_t file_count = 0;
    std::uint32_t failed_files = 0;
    std::uint32_t chunks_done = 0;
    std::uint32_t chunks_total = 0;
    bool queued = false;
    TransferPhase phase = TransferPhase::Idle;
};

class TransferSession {
  public:
    // A fresh record with a random version-4 UUID as its id. The clock is what
    // record_throughput measures elapsed time with; it must outlive the record.
    static std::shared_ptr<TransferSession> create(
        std::string peer_id, bool inbound, const platform::Clock& clock = platform::system_clock());

    TransferSession(const TransferSession&) = delete;
    TransferSession& operator=(const TransferSession&) = delete;

    const std::string& id() const { return id_; }
    const std::string& peer_id() const { return peer_id_; }
    // kDirectionOutbound or kDirectionInbound.
    std::uint8_t direction() const { return direction_; }
    bool inbound() const { return direction_ == kDirectionInbound; }

    const SharedFlag& pause_flag() const { return pause_; }
    const SharedFlag& cancel_flag() const { return cancel_; }
    // The user's cancel of the whole session: raises the cancel flag and
    // stays set. A session clears its flag as each file starts; it reads this
    // after that clear, so a cancel that came just before is not wiped.
    void cancel_batch();
    bool batch_canceled() const { return batch_canceled_.load(); }

    // Counters the sessions store directly. Relaxed ordering is enough: a reader
    // may see one counter from one update and its neighbour from the next.
    std::atomic<std::uint64_t> bytes_done{0};
    std::atomic<std::uint64_t> bytes_total{0};
    std::atomic<std::uint64_t> bytes_per_second{0};
    std::atomic<std::uint32_t> file_count{0};
    std::atomic<std::uint32_t> failed_files{0};
    std::atomic<std::uint32_t> chunks_done{0};
    std::atomic<std::uint32_t> chunks_total{0};
    // No operation sets it; published as a boolean.
    std::atomic<std::uint32_t> queued{0};

    // Stores both byte counts and the rate: the bytes moved over the last
    // kRateWindow (from `start` while the session is younger), per second,
    // with at least a millisecond of elapsed time, saturated to u64. Bytes
    // noted as resumed count as done but not as moved.
    void record_throughput(std::uint64_t done, std::uint64_t total,
                           std::chrono::steady_clock::time_point start);
    // `bytes` of the count done were already here (a resumed file's chunks
    // held from an earlier attempt): they did not cross the link now.
    void note_resumed(std::uint64_t bytes);
    // The rate now: it falls to zero once nothing has moved for kRateWindow,
    // with no further progress to report it.
    std::uint64_t current_rate() const;

    void set_names(std::vector<std::string> names);
    // The path list holds the session's files in order, each as text (invalid
    // UTF-8 replaced), as far as the session has reached them: the delivered
    // ones (sent and taken by the receiver, or landed here) and those under
    // way. A file under way is listed only while the session is preparing,
    // transferring or paused; once it has ended, the list is of the delivered
    // files alone.
    //
    // Appends a delivered file.
    void push_path(const std::filesystem::path& path);
    // Appends a file the session has started on.
    void begin_path(const std::filesystem::path& path);
    // The first file under way at `from` is delivered, at `to`.
    void deliver_path(const std::filesystem::path& from, const std::filesystem::path& to);
    // The first file under way at `path` leaves the list: it was skipped.
    void drop_path(const std::filesystem::path& path);
    void push_name(std::string name);
    // Empties both lists and resets the per-file counters; bytes, rate and file
    // count stay.
    void clear_lists();
    std::vector<std::string> names() const;
    // The path list as the session's phase shows it (see above).
    std::vector<std::string> paths() const;
    // Moves on with every change of either list, and with every phase change
    // that shows or hides the files under way, so a mirror copies them only
    // when they changed.
    std::uint64_t lists_version() const { return lists_version_.load(std::memory_order_acquire); }

    std::string peer_label() const;
    void set_peer_label(std::string label);
    std::optional<std::filesystem::path> current_path() const;
    void set_current_path(std::optional<std::filesystem::path> path);

    TransferPhase phase() const;
    void set_phase(TransferPhase phase);

    TransferSessionSnapshot snapshot() const;

  private:
    TransferSession(std::string id, std::string peer_id, bool inbound,
                    const platform::Clock& clock);

    const std::string id_;
    const std::string peer_id_;
    const std::uint8_t direction_;
    const platform::Clock* clock_;
    SharedFlag pause_;
    SharedFlag cancel_;
    std::atomic<bool> batch_canceled_{false};
    struct PathEntry {
        std::string text;
        bool delivered = false;
    };
    struct PathList {
        std::vector<PathEntry> entries;
        // Every entry before this one is delivered, so a file that lands is
        // found without a scan of the batch: files land in the order they
        // were begun.
        std::size_t first_open = 0;
    };
    std::vector<std::string> listed_paths(TransferPhase phase) const;
    void settle_path(const std::filesystem::path& from,
                     const std::optional<std::filesystem::path>& to);

    // Each behind its own lock; no operation holds two of them at once.
    Guarded<PathList> paths_;
    Guarded<std::vector<std::string>> names_;
    Guarded<std::string> peer_label_;
    Guarded<std::optional<std::filesystem::path>> current_path_;
    Guarded<TransferPhase> phase_{TransferPhase::Idle};
    // Bytes moved at the moments they moved, over the last window (the oldest
    // sample at or before its start).
    struct RateSample {
        std::chrono::steady_clock::time_point at;
        std::uint64_t moved = 0;
    };
    struct RateMeter {
        std::vector<RateSample> samples;
        std::uint64_t resumed = 0;
        // The count done last recorded: one lower starts the meter afresh
        // (the next attempt of a batch counts from 0 again).
        std::uint64_t last_done = 0;
    };
    static std::uint64_t rate_at(const RateMeter& meter, std::chrono::steady_clock::time_point now);
    Guarded<RateMeter> rate_;
    std::atomic<std::uint64_t> lists_version_{0};
};

// The text of a path with invalid UTF-8 sequences replaced by U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

}  // namespace crvn::session
