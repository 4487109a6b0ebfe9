#pragma once
// The files a peer's batch landed in the inbox before the batch failed. The
// sender sends a failed batch again whole; a file of it that is still here,
// as it landed, is then confirmed rather than sent and copied a second time.

#include <crvn/proto/bodies.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace crvn::transfer_hub {

// How many landed files are remembered in all; the oldest go first.
inline constexpr std::size_t kLandedFilesLimit = 50'000;

class LandedFiles {
  public:
    // A file of a batch from `peer_id` offered as `name` (made safe) landed
    // at `path` with this digest. Read from the file system: one that is no
    // longer a regular file there is not remembered.
    void remember(const std::string& peer_id, const std::string& name,
                  const std::filesystem::path& path, std::uint64_t size,
                  const proto::Digest& digest);

    // Where a file of this peer, name, digest and size landed, when it is
    // still there unchanged (same file, size and modification time); the
    // entry is used up. None otherwise.
    std::optional<std::filesystem::path> take(const std::string& peer_id, const std::string& name,
                                              std::uint64_t size, const proto::Digest& digest);

    // A batch of this peer completed: nothing of it is waited for again.
    void forget_peer(const std::string& peer_id);

    std::size_t size() const;

  private:
    struct Stamp {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint64_t size = 0;
        struct timespec modified {};
    };
    struct Entry {
        // The path's text alone: a std::filesystem::path also keeps a list of
        // its components, several hundred bytes a file in a large batch.
        std::string path;
        proto::Digest digest{};
        Stamp stamp;
        std::uint64_t serial = 0;
        // Taken already: it waits only for its turn to leave the order.
        bool used = false;
    };
    // Per peer, by the name offered and the size: a batch of a hundred
    // thousand files stores its peer's id once.
    using FileKey = std::pair<std::string, std::uint64_t>;
    using Files = std::map<FileKey, Entry>;
    struct Remembered {
        std::uint64_t serial = 0;
        Files* files = nullptr;
        Files::iterator at;
    };
    static std::optional<Stamp> stamp_at(const std::string& path);
    void drop_oldest();

    mutable std::mutex mutex_;
    std::map<std::string, Files, std::less<>> peers_;
    // Entries in the order remembered, with the serial each was remembered
    // under: an entry remembered again leaves its older place behind, which
    // always comes before its newer one. Every entry still held (used ones
    // too) has its places here, so the iterators stay valid.
    std::deque<Remembered> order_;
    std::size_t held_ = 0;
    std::size_t live_ = 0;
    std::uint64_t next_serial_ = 0;
};

}  // namespace crvn::transfer_hub
