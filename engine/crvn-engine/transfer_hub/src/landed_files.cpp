/*
 * Remembers received files per peer under name and size, and hands each path out at most once,
 * provided the digest matches and the file on disk is unchanged. One mutex guards the maps, the
 * age queue and two counters: held_ counts entries still in the maps, live_ those not yet taken.
 * Queue places point into the maps, so an entry may leave its map only together with its places.
 */
#include <crvn/transfer_hub/landed_files.h>
#include <sys/stat.h>

namespace crvn::transfer_hub {

std::optional<LandedFiles::Stamp> LandedFiles::stamp_at(const std::string& path) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link yields no stamp, even one to a regular
    // file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return Stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::uint64_t>(st.st_size), st.st_mtim};
}

void LandedFiles::remember(const std::string& peer_id, const std::string& name,
                           const std::filesystem::path& path, std::uint64_t size,
                           const proto::Digest& digest) {
    // Stamped before locking, so a slow disk does not hold up other callers.
    const auto stamp = stamp_at(path.native());
    if (!stamp || stamp->size != size) {
        return;
    }
    std::lock_guard lock(mutex_);
    auto peer = peers_.find(peer_id);
    if (peer == peers_.end()) {
        peer = peers_.emplace(peer_id, Files{}).first;
    }
    Files& files = peer->second;
    const std::uint64_t serial = next_serial_++;
    auto [at, added] = files.try_emplace(FileKey{name, size});
    if (added) {
        ++held_;
    }
    // Remembering, taking and remembering one file again moves live_ through 1, 0, 1 while held_
    // stays 1; replacing an untaken entry changes neither.
    if (added || at->second.used) {
        ++live_;
    }
    at->second = Entry{path.native(), digest, *stamp, serial, false};
    order_.push_back(Remembered{serial, &files, at});
    while (held_ > kLandedFilesLimit && !order_.empty()) {
        drop_oldest();
    }
    // Older places of entries remembered again leave as they reach the
    // front; bound them too.
    while (order_.size() > 2 * kLandedFilesLimit) {
        drop_oldest();
    }
}

void LandedFiles::drop_oldest() {
    const Remembered oldest = order_.front();
    order_.pop_front();
    // A file remembered as serial 5 and again as 9 has two places; the first is merely popped, and
    // the entry goes with the second.
    if (oldest.at->second.serial != oldest.serial) {
        return;  // remembered again since: its newer place is further back
    }
    if (!oldest.at->second.used) {
        --live_;
    }
    --held_;
    oldest.files->erase(oldest.at);
    // An emptied peer stays until it is forgotten: its map is still named
    // by no place, but a lookup by id must not find a dangling one.
}

std::optional<std::filesystem::path> LandedFiles::take(const std::string& peer_id,
                                                       const std::string& name, std::uint64_t size,
                                                       const proto::Digest& digest) {
    Entry entry;
    {
        std::lock_guard lock(mutex_);
        const auto peer = peers_.find(peer_id);
        if (peer == peers_.end()) {
            return std::nullopt;
        }
        const auto it = peer->second.find(FileKey{name, size});
        // A wrong digest leaves the entry available for a later call.
        if (it == peer->second.end() || it->second.used || it->second.digest != digest) {
            return std::nullopt;
        }
        // Used up; it leaves the map when its place leaves the order.
        entry = std::move(it->second);
        // A moved-from string may keep its buffer, and the used entry can stay in the map for
        // long.
        std::string().swap(it->second.path);
        it->second.used = true;
        --live_;
    }
    // Checked outside the lock; the entry is already used up, so a changed file is not offered
    // again.
    const auto now = stamp_at(entry.path);
    if (!now || now->device != entry.stamp.device || now->inode != entry.stamp.inode ||
        now->size != entry.stamp.size || now->modified.tv_sec != entry.stamp.modified.tv_sec ||
        now->modified.tv_nsec != entry.stamp.modified.tv_nsec) {
        return std::nullopt;
    }
    return std::filesystem::path(std::move(entry.path));
}

void LandedFiles::forget_peer(const std::string& peer_id) {
    std::lock_guard lock(mutex_);
    const auto peer = peers_.find(peer_id);
    if (peer == peers_.end()) {
        return;
    }
    Files* files = &peer->second;
    // These places hold iterators into the map erased below, so they must go first.
    std::erase_if(order_, [files](const Remembered& r) { return r.files == files; });
    for (const auto& [key, entry] : *files) {
        // Taken entries already left live_: with three entries, one of them taken, live_ drops by
        // 2 and held_ by 3.
        if (!entry.used) {
            --live_;
        }
        --held_;
    }
    peers_.erase(peer);
    if (order_.empty()) {
        // The deque's blocks go back too.
        std::deque<Remembered>().swap(order_);
    }
}

std::size_t LandedFiles::size() const {
    std::lock_guard lock(mutex_);
    return live_;
}

}  // namespace crvn::transfer_hub
