#pragma once
// The last step of receiving a batch of files, taken off the session's path:
// every file whose Complete has arrived is handed over here, and a disk
// worker flushes its data to the device, checks its digest, moves it onto its
// target without replacing anything and flushes the folder. Files ready
// together are committed together: their data flushes are started at once so
// they share the file system's journal commits, and one folder flush covers
// all of their moves. A file's outcome is published only after the folder
// flush that covers its move, so a file reported landed is one a crash can no
// longer lose. Meanwhile the session goes on with the next offer.

#include <crvn/tcp_transfer/handshake.h>
#include <crvn/tcp_transfer/workers.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

namespace crvn::tcp_transfer {

namespace detail {
struct PendingCommit;
}

// What became of one file handed over.
struct CommitOutcome {
    // Where the file was to go, and its size.
    std::filesystem::path target;
    std::uint64_t size = 0;
    // Where it landed (the target, or the first free numbered name beside it
    // when a file appeared there meanwhile), or the error that kept it out:
    // "content hash" (the partial file and its side files removed), "disk
    // full" or the I/O error of a flush, read or move (side files kept).
    TransferResult<std::filesystem::path> landed;
};

class FileCommits {
  public:
    // At most this many files, and beyond the first one this many bytes, wait
    // for their commit at a time; the hand-over waits for room.
    static constexpr std::size_t kMaxPending = 64;
    static constexpr std::uint64_t kMaxPendingBytes = 64ull << 20;

    // The waits run on `executor`, for one coroutine at a time; the disk work
    // on the workers' blocking threads, which must outlive this object.
    static std::expected<std::unique_ptr<FileCommits>, std::error_code> create(
        const asio::any_io_executor& executor, TransferWorkers& workers);

    // Waits until every file handed over is committed: none is dropped.
    ~FileCommits();
    FileCommits(const FileCommits&) = delete;
    FileCommits& operator=(const FileCommits&) = delete;

    // The outcomes of the files committed so far, in hand-over order; each
    // is given out once. Stops at the first file still being committed.
    std::vector<CommitOutcome> take_outcomes();

    // Whether a file for `target` (or for a name differing from it only in
    // ASCII case) is handed over and not yet committed.
    bool holds(const std::filesystem::path& target) const;

    // Returns once every file handed over is committed.
    asio::awaitable<void> drain();

    // --- for receive_file ---
    // Returns once a file of `size` bytes fits.
    asio::awaitable<void> wait_for_room(std::uint64_t size);
    // Takes the file over; its commit starts at once.
    void submit(std::unique_ptr<detail::PendingCommit> file);

    struct State;

  private:
    explicit FileCommits(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace crvn::tcp_transfer
