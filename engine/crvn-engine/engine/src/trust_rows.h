#pragma once
// Small questions the engine asks of its trust rows and of a peer's
// fingerprint suffix.
#include <crvn/store/trust_store.h>

#include <algorithm>
#include <string_view>

namespace crvn::engine::detail {

// A row for the id that is not revoked.
inline bool trusted_id(const trust_store::TrustStore& trust, std::string_view id) {
    const auto& rows = trust.records();
    return std::any_of(rows.begin(), rows.end(),
                       [&](const auto& r) { return r.id == id && !r.revoked_at; });
}

// A suffix the peer has announced, not the placeholder of one not known yet.
inline bool known_fp(std::string_view fp) {
    return !fp.empty() && fp != "0000";
}

}  // namespace crvn::engine::detail
