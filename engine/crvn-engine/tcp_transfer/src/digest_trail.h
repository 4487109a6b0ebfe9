#pragma once
// The whole-file digest of a partial file, read back behind the writes. The
// chunks of a receive settle mostly in file order, and the part of the file
// before its first missing chunk is never written again, so that part is read
// back and hashed while later chunks are still arriving: when Complete comes,
// only the tail is left to read. The digest is always of the file's own bytes
// as read back, never of the frames. A chunk written a second time makes the
// trail give up, and the file is then read whole at the end. The receiver
// uses a trail only for files larger than one bitmap save interval; smaller
// ones are read whole at the end, which costs them little.

#include <crvn/crypto/hash.h>
#include <crvn/proto/bodies.h>

#include <asio/awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

#include "file_io.h"
#include "wakeup.h"
#include "work_queue.h"

namespace crvn::tcp_transfer::detail {

// What a trail has read so far: the file's first `hashed` bytes are in `sha`.
struct DigestSoFar {
    crypto::Sha256 sha;
    std::uint64_t hashed = 0;
    // Read-only, on the partial file.
    UniqueFd fd;
};

// SHA-256 of the partial file at `path`: `so_far` continued to the end of the
// file when given, else the whole file read in blocks of `block` bytes.
std::expected<proto::Digest, std::error_code> finish_digest(std::optional<DigestSoFar> so_far,
                                                            const std::filesystem::path& path,
                                                            std::size_t block);

class DigestTrail final : public WorkItem {
  public:
    // `partial` is opened for reading by the first read. The reads run on
    // `queue`, a bounded slice at a time so they never hold a worker that a
    // flush is waiting for; `wakeup` is told when one ends.
    DigestTrail(std::filesystem::path partial, std::uint64_t size, Wakeup& wakeup,
                WorkQueue& queue);
    DigestTrail(const DigestTrail&) = delete;
    DigestTrail& operator=(const DigestTrail&) = delete;
    // Waits for a read still running.
    ~DigestTrail();

    // The file's first `bytes` bytes are written and will not change again.
    void advance(std::uint64_t bytes);
    // Bytes the trail may already have read were written again.
    void abandon();

    // Returns once no read runs or waits to run.
    asio::awaitable<void> wait_idle();
    // After wait_idle: what was read, unless the trail gave up or read nothing.
    std::optional<DigestSoFar> take();

    void run(unsigned) noexcept override;

    // Bytes read at most per turn on the worker.
    static constexpr std::uint64_t kSlice = 8 << 20;
    // A turn is started once this much more is ready (or the file is whole).
    static constexpr std::uint64_t kStep = 1 << 20;

  private:
    const std::filesystem::path partial_;
    const std::uint64_t size_;
    Wakeup& wakeup_;
    WorkQueue& queue_;
    // The running turn's alone (one at a time); made by the first, so a
    // trail that never runs costs nothing.
    std::optional<DigestSoFar> state_;
    // Guarded by the wakeup's mutex.
    std::uint64_t ready_ = 0;
    std::uint64_t hashed_ = 0;
    bool abandoned_ = false;
    bool queued_ = false;
    std::condition_variable idle_cv_;
};

}  // namespace crvn::tcp_transfer::detail
