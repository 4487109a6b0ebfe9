// Pairing QR texts: "CRVN1:" + base64url of a signed JSON object.
#include <crvn/common/base64url.h>
#include <crvn/common/log.h>
#include <crvn/crypto/hash.h>
#include <crvn/engine/engine.h>
#include <crvn/engine/qr_payload.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "unicode_text.h"

namespace crvn::engine {
namespace {

using nlohmann::json;

// A missing key and a value of another type both read as an empty string, so import_qr can catch
// either with its emptiness checks and gets no type error from the JSON library.
std::string text_member(const json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives none for a missing key, a string, a negative integer or a number written as a real such as
// 5.0, so the caller's value_or decides what each of these means.
std::optional<std::uint64_t> unsigned_member(const json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer())
        return std::nullopt;
    // The unsigned form is taken first because a value above the signed 64-bit maximum would turn
    // negative if read through int64_t and be dropped by the check below.
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>();
    const auto v = it->get<std::int64_t>();
    if (v < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

// The environment value wins when it is non-empty valid UTF-8; otherwise the probed LAN address is
// used. With neither, the host is empty, which import_qr refuses for a direct QR but accepts for a
// relay one.
std::string host_for_qr() {
    if (const char* value = std::getenv("CRVN_QR_HOST_OVERRIDE");
        value != nullptr && *value != '\0' && is_valid_utf8(value)) {
        return value;
    }
    return probe_lan_address().value_or("");
}

}  // namespace

// The exact bytes that are signed. make_qr_payload signs this string and import_qr rebuilds it
// from the parsed fields, so the field order, the separators and the decimal numbers are part of
// the format. With v 1, port 4000 and exp 0 it reads CRVN1|1|id|name|host|4000|fp|0|pk.
std::string QrPayload::signed_text() const {
    std::string out = "CRVN1|" + std::to_string(v) + "|" + id + "|" + name + "|" + host + "|" +
                      std::to_string(port) + "|" + fp + "|" + std::to_string(exp) + "|" + pk;
    // The relay fields join the text under the same condition as in to_text, so a direct QR is
    // signed without trailing separators.
    if (!r.empty() || !s.empty())
        out += "|" + r + "|" + s;
    return out;
}

std::string QrPayload::to_text() const {
    // Members in byte order of their keys.
    json j = json::object();
    j["exp"] = exp;
    j["fp"] = fp;
    j["host"] = host;
    j["id"] = id;
    j["name"] = name;
    j["pk"] = pk;
    j["port"] = port;
    if (!r.empty() || !s.empty()) {
        j["r"] = r;
        j["s"] = s;
    }
    j["sig"] = sig;
    j["v"] = v;
    // Compact output keeps the QR small, and the replace handler turns invalid UTF-8 into U+FFFD
    // where dump would otherwise throw.
    return "CRVN1:" + base64url::encode(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Empty relay and session make a direct QR, both filled make a relay one. The signature covers the
// other fields, so it has to be computed after the last of them is set.
QrPayload Engine::make_qr_payload(std::string relay, std::string session) const {
    QrPayload q;
    q.v = 1;
    q.id = discovery_.local_id;
    q.name = discovery_.display_name;
    q.host = host_for_qr();
    q.port = hub_state_->bound_port.load(std::memory_order_relaxed);
    // A direct QR with port 0 would be refused on import, so the port known to discovery stands in
    // while the hub has none bound.
    if (q.port == 0)
        q.port = discovery_.tcp_port;
    // Taken over the text of the id, not over the key; import_qr repeats the same computation on
    // the received id.
    q.fp = crypto::short_fingerprint(crypto::as_bytes(discovery_.local_id));
    // A clock that reads 0 counts as unknown and gives exp 0, which import_qr takes as no expiry.
    q.exp = clock_->now_unix_seconds() == 0 ? 0 : clock_->now_unix_seconds() + kQrLifetimeSeconds;
    q.pk = base64url::encode(identity_.public_key());
    q.r = std::move(relay);
    q.s = std::move(session);
    const auto signature = identity_.sign(crypto::as_bytes(q.signed_text()));
    q.sig = base64url::encode(signature);
    return q;
}

// Builds the direct form; unlike export_crossnet_qr it starts no offer and installs no pairing
// code.
std::string Engine::export_qr() const {
    return make_qr_payload({}, {}).to_text();
}

// Sets up the waiting side before the QR text is handed out: session, signed payload, pairing
// code, offer, then the relay wait. The text is returned only if that wait has started, so a
// caller that gets one has a task ready to be answered.
Result<std::string> Engine::export_crossnet_qr() {
    auto session = allocate_relay_session();
    if (!session)
        return std::unexpected(session.error());
    crossnet_session_id_ = *session;
    const auto q = make_qr_payload(relay_endpoint_, *session);
    // The code goes into the offer text and the offer target, not into the QR payload, so scanning
    // alone does not reveal it.
    const std::string sas = install_new_pairing_code();
    pairing_.set_crossnet_pending(true);
    // The offer names no recipient: whoever scans the code answers it.
    const std::string offer = discovery_.pairing_offer_text(std::string(), sas);
    // Answered and ended on its relay pipe only; the code is shown while
    // that pipe's task waits, and the task judges answers at the offer's gate.
    pairing_.begin_offer(pairing::OfferTarget{{}, {}, 0, sas, pairing::OfferRoute::Relay});
    // The gate is read after begin_offer, so the task gets the gate of this offer and not that of
    // an earlier one.
    auto begun = begin_crossnet_pairing(*session, offer, pairing_.gate());
    if (!begun)
        return std::unexpected(begun.error());
    pairing_.set_hub_generation(hub_state_->current_pairing());
    log::info(kLogTarget, "crossnet share QR exported; relay pairing wait started",
              {{"event", "crossnet_qr_exported"}, {"session", *session}});
    return q.to_text();
}

// Checks run in order of prefix, encoding, JSON, expiry, shape, signature and identity, and no
// engine state changes until they have passed. A direct QR then connects and begins pairing here;
// a relay QR joins the session and waits for the other side's offer.
Result<> Engine::import_qr(std::string_view raw) {
    const std::string_view text = trim_unicode(raw);
    if (text.size() < 6 || !text.starts_with("CRVN1:"))
        return fail("E_QR_PREFIX");
    auto bytes = base64url::decode(text.substr(6));
    if (!bytes)
        return fail("E_QR_DECODE:" + bytes.error());
    json j;
    try {
        j = json::parse(bytes->begin(), bytes->end());
    } catch (const json::exception& e) {
        return fail(std::string("E_QR_JSON:") + e.what());
    }
    // Valid JSON of another kind, such as an array, becomes an empty object. It then has no
    // session, relay or host and ends as E_QR_HOST.
    if (!j.is_object())
        j = json::object();
    const std::uint64_t now = clock_->now_unix_seconds();
    const std::uint64_t exp = unsigned_member(j, "exp").value_or(0);
    // An unknown local clock or an exp of 0 skips this test. An exp equal to now still passes.
    if (now != 0 && exp != 0 && exp < now)
        return fail("E_QR_EXPIRED");
    // A text valid far into the future would outlive its purpose: a QR is
    // shown for a moment, so its expiry lies at most its lifetime ahead.
    if (now != 0 && exp > now + kQrLifetimeSeconds + kQrClockSkewSeconds)
        return fail("E_QR_FUTURE");

    QrPayload q;
    q.host = text_member(j, "host");
    q.id = text_member(j, "id");
    q.name = text_member(j, "name");
    q.fp = text_member(j, "fp");
    q.pk = text_member(j, "pk");
    q.sig = text_member(j, "sig");
    q.r = text_member(j, "r");
    q.s = text_member(j, "s");
    // A missing port reads as 0. Only the low 16 bits are kept, so 70000 becomes 4464, and the
    // signed text is rebuilt with 4464.
    q.port = static_cast<std::uint16_t>(unsigned_member(j, "port").value_or(0) & 0xFFFF);
    q.v = static_cast<std::uint32_t>(unsigned_member(j, "v").value_or(1) & 0xFFFFFFFF);
    q.exp = exp;
    // The two forms are told apart by the session. A relay QR needs both relay and session; a
    // direct one must carry neither, and needs a host and a port to connect to.
    if (!q.s.empty()) {
        if (q.r.empty() || q.s.size() > 128)
            return fail("E_QR_FORMAT");
    } else {
        if (!q.r.empty())
            return fail("E_QR_FORMAT");
        if (q.host.empty() || q.port == 0)
            return fail("E_QR_HOST");
    }
    if (q.sig.empty() || q.pk.empty())
        return fail("E_QR_UNSIGNED");
    auto key = base64url::decode(q.pk);
    if (!key)
        return fail("E_QR_PK:" + key.error());
    auto sig = base64url::decode(q.sig);
    if (!sig)
        return fail("E_QR_SIG:" + sig.error());
    // Must come before the copy below, which writes key->size() bytes into an array of 32.
    if (key->size() != 32 || sig->size() != 64)
        return fail("E_QR_KEYLEN");
    crypto::Key32 public_key{};
    std::copy(key->begin(), key->end(), public_key.begin());
    if (!crypto::verify_signature(public_key, crypto::as_bytes(q.signed_text()), *sig)) {
        return fail("E_QR_BADSIG");
    }
    // The signature proves only that the holder of the key wrote the text;
    // the id and fingerprint must be the ones that key stands for.
    if (q.id != crypto::device_id_from_key(public_key) ||
        q.fp != crypto::short_fingerprint(crypto::as_bytes(q.id))) {
        return fail("E_QR_ID");
    }
    // Placed after the identity check, so the id compared here is the one derived from the key.
    if (q.id == discovery_.local_id)
        return fail("E_QR_SELF");

    if (q.r.empty()) {
        const DeviceRecord record = connect_manual(q.host, q.port);
        const std::string new_id = q.id.empty() ? record.id : q.id;
        // The entry made from host and port is moved to the id in the QR first, because the key
        // and the pairing below are both filed under that id.
        discovery_.rekey_peer(record.id, new_id, q.name, q.fp);
        reconcile_trust_ids();
        qr_keys_[new_id] = public_key;
        auto begun = begin_pairing(new_id);
        // The key was stored before pairing began, so it is taken out again when pairing did not
        // start.
        if (!begun)
            qr_keys_.erase(new_id);
        return begun;
    }
    DiscoveredPeer peer;
    peer.id = q.id;
    // Trimmed only now, since the signature covers the name as it was written. A blank name falls
    // back to the id.
    peer.name = std::string(trim_unicode(q.name));
    if (peer.name.empty())
        peer.name = q.id;
    peer.host = q.host;
    peer.fingerprint_suffix =
        q.fp.size() >= 4 ? q.fp : crypto::short_fingerprint(crypto::as_bytes(q.id));
    peer.port = q.port;
    discovery_.note_pairing_peer(peer);
    reconcile_trust_ids();
    // Joined before the key is recorded, so a failed join leaves no key behind.
    if (auto joined = join_relay_session_for_qr(q.s); !joined)
        return joined;
    qr_keys_[q.id] = public_key;
    log::info(kLogTarget, "crossnet QR imported; waiting relay pipe for pairing offer",
              {{"event", "crossnet_pairing_join"}, {"session", q.s}, {"peer", q.id}});
    return {};
}

}  // namespace crvn::engine
