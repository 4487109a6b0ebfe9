/*
 * Keeps a bounded memory of canceled receives, as pairs of peer id and batch key, and tells
 * whether a given pair was noted within the time window.
 */
#include <crvn/transfer_hub/canceled_receives.h>

#include <algorithm>

namespace crvn::transfer_hub {

std::string canceled_receive_key(std::string_view first_name, std::uint64_t first_size,
                                 std::uint32_t file_count, std::uint64_t total_bytes) {
    // The name comes last because it may itself contain "|"; the numbers before it cannot, so
    // different batches never share a key by shifted fields.
    std::string key = std::to_string(file_count) + '|' + std::to_string(total_bytes) + '|' +
                      std::to_string(first_size) + '|';
    key.append(first_name);
    return key;
}

void CanceledReceives::note(std::string peer_id, std::string batch_key) {
    const auto now = clock_->now_steady();
    entries_.with([&](std::deque<Entry>& entries) {
        std::erase_if(entries, [&](const Entry& e) {
            return now - e.at > kCanceledReceiveWindow ||
                   (e.peer_id == peer_id && e.batch_key == batch_key);
        });
        // Making room before the append keeps the list within its limit; the entry noted first
        // goes first.
        while (entries.size() >= kCanceledReceiveLimit) {
            entries.pop_front();
        }
        entries.push_back(Entry{std::move(peer_id), std::move(batch_key), now});
    });
}

bool CanceledReceives::recent(std::string_view peer_id, std::string_view batch_key) const {
    const auto now = clock_->now_steady();
    return entries_.read([&](const std::deque<Entry>& entries) {
        // Expired entries stay until the next note, so their age is checked here too.
        return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
            return e.peer_id == peer_id && e.batch_key == batch_key &&
                   now - e.at <= kCanceledReceiveWindow;
        });
    });
}

}  // namespace crvn::transfer_hub
