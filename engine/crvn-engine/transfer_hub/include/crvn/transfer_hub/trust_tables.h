#pragma once
// What the hub knows of other devices' trust: the trusted ids, their SAS
// bindings and identity keys (revoked rows never count), identities observed
// in handshakes, the probe verdict cache with the probes in flight, the
// nonces of authenticated probes, and the holds that keep background probes
// away from a peer during an inbound handshake.
//
// One lock guards all of it, and nothing else is called under it. A throw
// under the lock breaks the tables for good (Guarded): reads give the empty
// value and writes are dropped.

#include <crvn/common/guarded.h>
#include <crvn/crypto/keys.h>
#include <crvn/crypto/types.h>
#include <crvn/platform/clock.h>
#include <crvn/store/trust_store.h>
#include <crvn/transfer_hub/hub_types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crvn::transfer_hub {

// A cached probe verdict counts while at most this old (the end included).
inline constexpr std::chrono::seconds kVerdictTtl{15};
// How long a probe may take at most: its connect, send and receive steps,
// 3 s each. A device list keeps showing an answer past its lifetime for no
// longer than this, while the probe that renews it runs.
inline constexpr std::chrono::seconds kProbeTimeLimit{9};

class TrustTables {
  public:
    // The clock ages the verdict cache; it must outlive the object.
    explicit TrustTables(const platform::Clock& clock) : clock_(&clock) {}

    // ---- trusted devices ----------------------------------------------------
    void set_trusted_ids(std::span<const trust_store::TrustRecord> records);
    bool is_trusted_id(std::string_view device_id) const;
    std::vector<std::string> trusted_ids(std::size_t limit) const;
    void set_sas_bindings(std::span<const trust_store::TrustRecord> records);
    crypto::Bytes sas_binding(std::string_view device_id) const;
    // Devices paired by an acknowledgement that could not be proved on its
    // pipe, with their SAS bindings: not trusted, but a session of theirs is
    // admitted so that its handshake (key and binding) can prove them.
    void set_provisional_bindings(std::map<std::string, crypto::Bytes, std::less<>> bindings);
    crypto::Bytes provisional_binding(std::string_view device_id) const;
    // A provisional device whose handshake succeeded, for the engine to promote.
    void note_provisional_proved(std::string device_id);
    std::vector<std::string> take_provisional_proved();
    void set_identity_keys(std::span<const trust_store::TrustRecord> records,
                           std::span<const trust_store::TrustRecord> trust_list);
    std::optional<crypto::Key32> identity_key(std::string_view device_id) const;
    void record_observed_identity(std::string device_id, const crypto::Key32& key);
    std::map<std::string, crypto::Key32> drain_observed_ids();

    // ---- probes -----------------------------------------------------------------
    TrustVerdict cached_verdict(std::string_view device_id) const;
    // The answer to show for the device: the cached one; past its lifetime,
    // while the probe that renews it runs, the same answer for at most one
    // probe's time more, so a device that trusts us does not read as one
    // that does not for as long as each new probe takes. A probe that ended
    // without an answer, or one that outlasts that, ends it: a device that
    // went away is never shown as trusting us on an answer it gave once.
    TrustVerdict shown_verdict(std::string_view device_id) const;
    void set_verdict(std::string_view device_id, TrustVerdict verdict);
    // Drops the stored answer: the next send asks the device again.
    void forget_verdict(std::string_view device_id);
    bool mark_in_flight(std::string device_id);
    bool in_flight(std::string_view device_id) const;
    void clear_in_flight();
    void record_probe_nonce(std::string prober_id, const ProbeNonce& nonce);
    std::optional<ProbeNonce> probe_nonce(std::string_view device_id) const;
    std::optional<ProbeNonce> take_probe_nonce(std::string_view device_id);
    bool handshake_probe_held(std::string_view device_id) const;
    void hold_handshake_probe(const std::string& device_id);
    void release_handshake_probe(const std::string& device_id);
    void clear_handshake_probe_holds();

  private:
    friend struct HubSharedTestAccess;

    struct VerdictEntry {
        std::chrono::steady_clock::time_point stored_at{};
        TrustVerdict verdict = TrustVerdict::Unknown;
        // A probe that was to renew it, once lapsed, ended without an answer.
        bool renewal_failed = false;
    };
    struct State {
        std::set<std::string, std::less<>> trusted_ids;
        std::map<std::string, crypto::Bytes, std::less<>> sas_bindings;
        std::map<std::string, crypto::Bytes, std::less<>> provisional;
        std::set<std::string, std::less<>> provisional_proved;
        std::map<std::string, crypto::Key32, std::less<>> identity_keys;
        std::map<std::string, crypto::Key32, std::less<>> observed;
        std::map<std::string, VerdictEntry, std::less<>> verdicts;
        std::set<std::string, std::less<>> in_flight;
        std::map<std::string, ProbeNonce, std::less<>> nonces;
        std::map<std::string, std::uint32_t, std::less<>> handshake_holds;
    };

    // The stored answer within its lifetime; past it, Unknown, unless
    // `while_probing` and the shown answer still stands (see shown_verdict).
    TrustVerdict verdict_of(std::string_view device_id, bool while_probing) const;

    const platform::Clock* clock_;
    Guarded<State> state_;
};

}  // namespace crvn::transfer_hub
