#pragma once
// Per peer, the endpoints that recently led to a working connection, kept
// in peers.json. Shared by the engine and the hub behind one mutex that the
// owner holds around every call.

#include <crvn/platform/clock.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crvn::peer_cache {

enum class AddrKind : std::uint8_t { lan = 0, srflx = 1, relay = 2 };

std::string_view to_string(AddrKind kind);

struct PeerAddrRecord {
    std::string peer_id;
    std::string host;
    std::uint16_t port = 0;
    AddrKind kind = AddrKind::lan;
    std::uint64_t last_ok = 0;
    std::uint32_t ok_count = 0;

    bool operator==(const PeerAddrRecord&) const = default;
};

struct PeerAddrFile {
    std::uint32_t version = 1;
    std::vector<PeerAddrRecord> addrs;
};

struct CachedAddr {
    std::string host;
    std::uint16_t port = 0;
    AddrKind kind = AddrKind::lan;

    bool operator==(const CachedAddr&) const = default;
};

std::expected<PeerAddrFile, std::string> parse_peer_file(std::string_view text);
std::string peer_file_to_pretty(const PeerAddrFile& file);

// Entries older than this are pruned.
inline constexpr std::uint64_t kMaxAgeSeconds = 2'592'000;
inline constexpr std::size_t kMaxPerPeer = 4;
inline constexpr std::size_t kMaxEntries = 128;

class PeerCache {
  public:
    explicit PeerCache(const platform::Clock& clock = platform::system_clock());

    // The entries of a peers.json file of version 1; none for a file that
    // cannot be read or parsed or has another version. Logs nothing.
    static std::optional<std::vector<PeerAddrRecord>> load(const std::filesystem::path& file);

    // Takes `file` as the path and its entries, else its backup's, else
    // none, and prunes them. Writes nothing.
    void open(const std::filesystem::path& file);

    void set_path(std::optional<std::filesystem::path> path);
    const std::optional<std::filesystem::path>& path() const { return path_; }
    const std::vector<PeerAddrRecord>& entries() const { return entries_; }

    // Returns whether the file was written; failures are logged.
    bool save();
    // Age, order (newest first), per-peer and total limits; in memory only.
    void prune();
    void record_success(std::string_view peer_id, std::string_view host, std::uint16_t port,
                        AddrKind kind);
    // The peer's endpoints, best first.
    std::vector<CachedAddr> addresses_for(std::string_view peer_id) const;
    // In memory only; the caller saves when the count changed.
    void remove_peer(std::string_view peer_id);

  private:
    const platform::Clock* clock_;
    std::optional<std::filesystem::path> path_;
    std::vector<PeerAddrRecord> entries_;
    bool current_unusable_ = false;
};

}  // namespace crvn::peer_cache
