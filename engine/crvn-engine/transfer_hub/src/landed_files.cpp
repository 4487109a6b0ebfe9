#include <crvn/transfer_hub/landed_files.h>
#include <sys/stat.h>

namespace crvn::transfer_hub {

std::optional<LandedFiles::Stamp> LandedFiles::stamp_at(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return Stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::uint64_t>(st.st_size), st.st_mtim};
}

void LandedFiles::remember(const std::string& peer_id, const std::string& name,
                           const std::filesystem::path& path, std::uint64_t size,
                           const proto::Digest& digest) {
    const auto stamp = stamp_at(path);
    if (!stamp || stamp->size != size) {
        return;
    }
    std::lock_guard lock(mutex_);
    Key key{peer_id, name, size};
    const std::uint64_t serial = next_serial_++;
    entries_[key] = Entry{path, digest, *stamp, serial};
    order_.emplace_back(std::move(key), serial);
    while (entries_.size() > kLandedFilesLimit && !order_.empty()) {
        auto [oldest, at] = std::move(order_.front());
        order_.pop_front();
        if (auto it = entries_.find(oldest); it != entries_.end() && it->second.serial == at) {
            entries_.erase(it);
        }
    }
    // Stale keys are dropped as they reach the front; bound them too.
    while (order_.size() > 2 * kLandedFilesLimit) {
        order_.pop_front();
    }
}

std::optional<std::filesystem::path> LandedFiles::take(const std::string& peer_id,
                                                       const std::string& name, std::uint64_t size,
                                                       const proto::Digest& digest) {
    Entry entry;
    {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(Key{peer_id, name, size});
        if (it == entries_.end() || it->second.digest != digest) {
            return std::nullopt;
        }
        entry = std::move(it->second);
        entries_.erase(it);
    }
    const auto now = stamp_at(entry.path);
    if (!now || now->device != entry.stamp.device || now->inode != entry.stamp.inode ||
        now->size != entry.stamp.size || now->modified.tv_sec != entry.stamp.modified.tv_sec ||
        now->modified.tv_nsec != entry.stamp.modified.tv_nsec) {
        return std::nullopt;
    }
    return entry.path;
}

void LandedFiles::forget_peer(const std::string& peer_id) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        it = std::get<0>(it->first) == peer_id ? entries_.erase(it) : std::next(it);
    }
}

std::size_t LandedFiles::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace crvn::transfer_hub
