#pragma once
// The records the engine hands out and their JSON texts: compact, members in
// a fixed order (sorted by key where the document is built from a map), ""
// for absent texts.

#include <crvn/store/trust_store.h>
#include <crvn/transfer_hub/hub_types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace crvn::engine {

struct DeviceRecord {
    std::string id;
    std::string name;
    std::string fingerprint_suffix;
    std::string os;
    std::string via;
    bool trusted = false;
    bool remote_trusted = false;

    bool operator==(const DeviceRecord&) const = default;
    std::string serialize() const;
};

struct StatusRecord {
    std::string version;
    std::string local_name;
    std::string local_id;
    std::string fingerprint_suffix;
    std::string pairing_sas;
    std::string inbound_pairing_id;
    std::string inbound_pairing_name;
    std::string inbound_pairing_sas;
    std::string inbound_pairing_fp;
    // The device whose pairing request here it withdrew (it cancelled).
    std::string inbound_pairing_cancelled_by;
    std::string outbound_pairing_ack_pack;
    std::string outbound_pairing_rejected_by;
    std::string outbound_xfer_pack;
    bool inbound_offer_pending = false;
    std::string inbound_offer_name;
    std::uint64_t inbound_offer_bytes = 0;
    std::string inbound_offer_peer_id;
    std::string inbound_offer_peer_name;
    std::string inbound_offer_peer_fp;
    std::uint16_t listen_port = 0;
    bool discovery_running = false;
    bool limited_discovery = false;
};

struct SessionEntry {
    std::string id;
    std::string direction;
    std::string peer_id;
    std::string peer_name;
    std::string peer_fingerprint;
    std::string phase;
    double progress = 0.0;
    std::uint64_t bytes_per_second = 0;
    std::uint32_t file_count = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t bytes_done = 0;
    std::vector<std::string> session_paths;
    std::vector<std::string> session_names;
    std::uint32_t failed_file_count = 0;
    std::uint32_t chunks_done = 0;
    std::uint32_t chunks_total = 0;
    bool queued = false;
    std::string last_receive_path;
};

struct QueuedEntry {
    std::string id;
    std::string peer_id;
    std::vector<std::string> names;
    std::uint64_t total_bytes = 0;
};

struct SnapshotRecord {
    std::string phase = "idle";
    double progress = 0.0;
    std::uint64_t bytes_per_second = 0;
    std::uint64_t total_bytes = 0;
    std::uint32_t file_count = 0;
    std::uint32_t failed_file_count = 0;
    std::uint32_t chunks_done = 0;
    std::uint32_t chunks_total = 0;
    std::vector<std::string> session_paths;
    std::vector<std::string> session_names;
    std::string last_receive_path;
    std::string peer_name;
    std::string peer_fingerprint;
    std::string receive_inbox_dir;
    std::uint32_t queued_file_count = 0;
    std::vector<std::string> queued_names;
    std::string primary_session_id;
    std::vector<SessionEntry> sessions;
    std::vector<QueuedEntry> queued;
    std::vector<transfer_hub::PendingOfferEntry> pending_offers;
};

struct ConnectedSettings {
    bool update = false;
    bool crash = false;
    bool analytics = false;
    bool nat = false;
    bool relay = false;
};

std::string status_to_json(const StatusRecord& status);
std::string devices_to_json(const std::vector<DeviceRecord>& devices);
std::string trusted_record_json(const trust_store::TrustRecord& row);
std::string trusted_to_json(const std::vector<trust_store::TrustRecord>& rows);
std::string snapshot_to_json(const SnapshotRecord& snapshot);

// ---- the JSON writer the documents share ------------------------------------
// A JSON string literal: the standard escapes, other control characters as
// \u00XX, bytes that are not UTF-8 as U+FFFD.
void append_json_string(std::string& out, std::string_view text);
// Shortest round-trip form, always with a fraction or exponent ("0.0", "0.25").
void append_json_double(std::string& out, double value);

}  // namespace crvn::engine
