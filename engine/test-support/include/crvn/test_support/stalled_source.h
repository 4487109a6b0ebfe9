#pragma once
// A disk that holds a call on a file being sent until the test lets it go,
// as a stalled network or FUSE mount does, and says when the file it opened
// is closed. Plugs into the hub's source opener.

#include <crvn/tcp_transfer/sender.h>
#include <crvn/tcp_transfer/source_file.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

namespace crvn::test_support {

struct Stall {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false};

    void hold() {
        entered.store(true);
        released.wait();
    }
    // Every file opened through it was opened and has been closed again (a
    // file may be opened more than once: for its turn and to read ahead).
    bool closed() const {
        std::lock_guard lock(mutex_);
        return opened_ && live_ == 0;
    }
    void note_open() {
        std::lock_guard lock(mutex_);
        opened_ = true;
        ++live_;
    }
    void note_close() {
        std::lock_guard lock(mutex_);
        --live_;
    }

  private:
    mutable std::mutex mutex_;
    bool opened_ = false;
    int live_ = 0;
};

// Holds the reads `holds` picks, and the metadata looks `holds_stat` picks
// (by how many looks came before on this open file and whether any read
// did).
class StalledSource final : public tcp_transfer::SourceFile {
  public:
    using Holds = std::function<bool(std::size_t len, std::uint64_t offset)>;
    using HoldsStat = std::function<bool(int looks_before, bool read_before)>;
    StalledSource(int fd, std::shared_ptr<Stall> stall, Holds holds, HoldsStat holds_stat = {})
        : SourceFile(fd),
          stall_(std::move(stall)),
          holds_(std::move(holds)),
          holds_stat_(std::move(holds_stat)) {
        stall_->note_open();
    }
    ~StalledSource() override { stall_->note_close(); }

    long read_at(std::uint8_t* out, std::size_t len, std::uint64_t offset) const override {
        read_.store(true);
        if (holds_ && holds_(len, offset)) {
            stall_->hold();
        }
        return SourceFile::read_at(out, len, offset);
    }
    int fstat(struct stat& out) const override {
        const int before = looks_.fetch_add(1);
        if (holds_stat_ && holds_stat_(before, read_.load())) {
            stall_->hold();
        }
        return SourceFile::fstat(out);
    }

  private:
    std::shared_ptr<Stall> stall_;
    Holds holds_;
    HoldsStat holds_stat_;
    mutable std::atomic<int> looks_{0};
    mutable std::atomic<bool> read_{false};
};

// An opener that holds `held_path`'s open itself when `on_open`, else opens
// it as a StalledSource with these holds; every other path opens as usual.
inline tcp_transfer::SourceOpener stalled_opener(std::shared_ptr<Stall> stall,
                                                 std::filesystem::path held_path, bool on_open,
                                                 StalledSource::Holds holds,
                                                 StalledSource::HoldsStat holds_stat = {}) {
    return [stall = std::move(stall), held_path = std::move(held_path), on_open,
            holds = std::move(holds),
            holds_stat = std::move(holds_stat)](const std::filesystem::path& path)
               -> std::expected<tcp_transfer::SourcePtr, tcp_transfer::SourceOpenError> {
        if (path != held_path) {
            return tcp_transfer::open_source(path);
        }
        if (on_open) {
            stall->hold();
        }
        auto fd = tcp_transfer::open_source_file(path);
        if (!fd) {
            return std::unexpected(fd.error());
        }
        return std::make_shared<const StalledSource>(*fd, stall, on_open ? nullptr : holds,
                                                     on_open ? nullptr : holds_stat);
    };
}

// Whether the file was last changed long enough ago to be read ahead, by
// the clock and the change time the read ahead itself looks at.
inline bool settled_for_read_ahead(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_ctim.tv_sec) +
            std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
    return changed < std::chrono::system_clock::now() - tcp_transfer::kReadAheadSettle;
}

}  // namespace crvn::test_support
