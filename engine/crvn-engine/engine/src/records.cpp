/*
 * Turns engine records into JSON by appending to a single string, with no tree in between. An
 * object writer adds the opening brace when it is created and the closing one when it is
 * destroyed, so the scopes in the code mirror the nesting of the output. Text goes through one
 * escaping routine that also replaces malformed UTF-8, and real numbers through one that keeps
 * them valid JSON. Keys come out in the order of the calls; nothing sorts them or looks for
 * duplicates.
 */
#include <crvn/engine/records.h>

#include <array>
#include <charconv>
#include <cmath>

namespace crvn::engine {
namespace {

// Length of the well-formed UTF-8 sequence at i, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    // Needs i < s.size(); the loop in append_json_string ensures it.
    const auto b0 = static_cast<unsigned char>(s[i]);
    // True when byte i + k exists and has the form 10xxxxxx. The bounds test comes first, so a
    // sequence cut off at the end of the text counts as malformed and is not read past.
    auto cont = [&](std::size_t k) {
        return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    if (b0 < 0x80)
        return 1;
    // 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes. Like a stray
    // continuation byte, they fall through to the final 0.
    if (b0 >= 0xC2 && b0 <= 0xDF)
        return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!cont(1) || !cont(2))
            return 0;
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        // A second byte below 0xA0 would encode a code point under U+0800, which has a shorter
        // form.
        if (b0 == 0xE0 && b1 < 0xA0)
            return 0;
        // 0xED followed by 0xA0 or more encodes a surrogate: ED A0 80 would be U+D800.
        if (b0 == 0xED && b1 > 0x9F)
            return 0;
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3))
            return 0;
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        // Below 0x90 the code point would be under U+10000 and belongs in three bytes.
        if (b0 == 0xF0 && b1 < 0x90)
            return 0;
        // F4 90 80 80 would be U+110000, past the last code point U+10FFFF.
        if (b0 == 0xF4 && b1 > 0x8F)
            return 0;
        return 4;
    }
    return 0;
}

// Writer for one JSON object on a borrowed string. The string must outlive it, and the text is
// complete only once the writer is destroyed, so a writer must go out of scope before its string
// is read or returned.
class Obj {
  public:
    explicit Obj(std::string& out) : out_(out) { out_.push_back('{'); }
    ~Obj() { out_.push_back('}'); }
    // A copy would append a second closing brace when destroyed.
    Obj(const Obj&) = delete;
    Obj& operator=(const Obj&) = delete;

    // Writes the comma if one is due, the key and the colon, then returns the output so that the
    // caller can append exactly one value. Callers use this for null and for nested arrays, which
    // have no helper.
    std::string& key(std::string_view k) {
        if (!first_)
            out_.push_back(',');
        first_ = false;
        append_json_string(out_, k);
        out_.push_back(':');
        return out_;
    }
    void str(std::string_view k, std::string_view v) { append_json_string(key(k), v); }
    void boolean(std::string_view k, bool v) { key(k).append(v ? "true" : "false"); }
    // Written with all its digits; a reader that stores numbers as doubles loses exactness above
    // 2^53.
    void num(std::string_view k, std::uint64_t v) { key(k).append(std::to_string(v)); }
    void real(std::string_view k, double v) { append_json_double(key(k), v); }
    // An empty list gives [], so the key is present either way.
    void strings(std::string_view k, const std::vector<std::string>& list) {
        auto& o = key(k);
        o.push_back('[');
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i)
                o.push_back(',');
            append_json_string(o, list[i]);
        }
        o.push_back(']');
    }

  private:
    std::string& out_;
    // Kept per writer, so a nested object on the same string starts without a comma and does not
    // disturb the outer one.
    bool first_ = true;
};

void append_trusted(std::string& out, const trust_store::TrustRecord& row) {
    Obj o(out);
    o.str("id", row.id);
    o.str("name", row.name);
    o.str("fingerprintSuffix", row.fingerprint_suffix);
    o.num("trustedAt", row.trusted_at);
    o.str("sasBinding", row.sas_binding);
    o.str("identityPubkey", row.identity_pubkey);
    // Tests for presence, not for a non-zero time. The key is written in both cases, with null for
    // a row that is not revoked.
    if (row.revoked_at) {
        o.num("revokedAt", *row.revoked_at);
    } else {
        o.key("revokedAt").append("null");
    }
}

// One element of the snapshot's sessions array. The writer closes on return, so the caller may
// append its comma at once. A new key has to go in at its sorted place, as nothing reorders them.
void append_session(std::string& out, const SessionEntry& s) {
    // Keys in byte order.
    Obj o(out);
    o.num("bytesDone", s.bytes_done);
    o.num("bytesPerSecond", s.bytes_per_second);
    o.num("chunksDone", s.chunks_done);
    o.num("chunksTotal", s.chunks_total);
    o.str("direction", s.direction);
    o.num("failedFileCount", s.failed_file_count);
    o.num("fileCount", s.file_count);
    o.str("id", s.id);
    o.str("lastReceivePath", s.last_receive_path);
    o.str("peerFingerprint", s.peer_fingerprint);
    o.str("peerId", s.peer_id);
    o.str("peerName", s.peer_name);
    o.str("phase", s.phase);
    o.real("progress", s.progress);
    o.boolean("queued", s.queued);
    o.strings("sessionNames", s.session_names);
    o.strings("sessionPaths", s.session_paths);
    o.num("totalBytes", s.total_bytes);
}

}  // namespace

// Appends text as a quoted JSON string. Well-formed UTF-8 is copied without escapes, and each
// malformed byte becomes U+FFFD, so the result is valid whatever bytes a file or device name
// holds.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence(text, i);
            if (n == 0) {
                // Only one byte is skipped, so a good character right after the bad one is kept:
                // E2 82 41 gives two replacement characters and then A.
                out.append("\xEF\xBF\xBD");
                ++i;
            } else {
                out.append(text.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                if (c < 0x20) {
                    out.append("\\u00");
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

void append_json_double(std::string& out, double value) {
    // JSON has no form for infinity or NaN.
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    std::array<char, 32> buf{};
    // Without a precision, to_chars writes the shortest text that reads back as the same value,
    // whatever the locale. That is at most 24 characters for a double, so the buffer holds it.
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    std::string_view text(buf.data(), static_cast<std::size_t>(end - buf.data()));
    out.append(text);
    // Keeps a real number recognisable as one: 1 becomes 1.0, while 0.5 and 1e+20 stay as they
    // are.
    if (text.find_first_of(".eE") == std::string_view::npos) {
        out.append(".0");
    }
}

std::string DeviceRecord::serialize() const {
    std::string out;
    {
        // The writer sits in its own block so that the closing brace is in place before the string
        // is returned. The functions below that open a writer on their own result do the same.
        Obj o(out);
        o.str("id", id);
        o.str("name", name);
        o.str("fingerprintSuffix", fingerprint_suffix);
        o.boolean("trusted", trusted);
        o.boolean("remoteTrusted", remote_trusted);
        o.str("os", os);
        o.str("via", via);
    }
    return out;
}

// The keys are written in byte order; a new one belongs at its sorted place.
std::string status_to_json(const StatusRecord& s) {
    std::string out;
    out.reserve(640);
    {
        Obj o(out);
        o.boolean("discoveryRunning", s.discovery_running);
        o.str("fingerprintSuffix", s.fingerprint_suffix);
        o.num("inboundOfferBytes", s.inbound_offer_bytes);
        o.str("inboundOfferName", s.inbound_offer_name);
        o.str("inboundOfferPeerFp", s.inbound_offer_peer_fp);
        o.str("inboundOfferPeerId", s.inbound_offer_peer_id);
        o.str("inboundOfferPeerName", s.inbound_offer_peer_name);
        o.boolean("inboundOfferPending", s.inbound_offer_pending);
        o.str("inboundPairingCancelledBy", s.inbound_pairing_cancelled_by);
        o.str("inboundPairingFp", s.inbound_pairing_fp);
        o.str("inboundPairingId", s.inbound_pairing_id);
        o.str("inboundPairingName", s.inbound_pairing_name);
        o.str("inboundPairingSas", s.inbound_pairing_sas);
        o.boolean("limitedDiscovery", s.limited_discovery);
        o.num("listenPort", s.listen_port);
        o.str("localId", s.local_id);
        o.str("localName", s.local_name);
        o.str("outboundPairingAckPack", s.outbound_pairing_ack_pack);
        o.str("outboundPairingRejectedBy", s.outbound_pairing_rejected_by);
        o.str("outboundXferPack", s.outbound_xfer_pack);
        o.str("pairingSas", s.pairing_sas);
        o.str("version", s.version);
    }
    return out;
}

// Joins complete objects with commas; an empty list gives [].
std::string devices_to_json(const std::vector<DeviceRecord>& devices) {
    std::string out = "[";
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (i)
            out.push_back(',');
        out.append(devices[i].serialize());
    }
    out.push_back(']');
    return out;
}

// Needs no inner block, because the writer lives and ends inside append_trusted.
std::string trusted_record_json(const trust_store::TrustRecord& row) {
    std::string out;
    append_trusted(out, row);
    return out;
}

std::string trusted_to_json(const std::vector<trust_store::TrustRecord>& rows) {
    std::string out = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i)
            out.push_back(',');
        append_trusted(out, rows[i]);
    }
    out.push_back(']');
    return out;
}

// Keys are in byte order here and inside the array elements. The three arrays of objects are
// written by hand into the outer writer's string, between a call to key() and the closing bracket.
std::string snapshot_to_json(const SnapshotRecord& s) {
    std::string out;
    // A starting size that grows with the sessions, to spare repeated reallocation: four sessions
    // reserve 3072 bytes. Longer text still grows the string.
    out.reserve(1024 + s.sessions.size() * 512);
    {
        Obj o(out);
        o.num("bytesPerSecond", s.bytes_per_second);
        o.num("chunksDone", s.chunks_done);
        o.num("chunksTotal", s.chunks_total);
        o.num("failedFileCount", s.failed_file_count);
        o.num("fileCount", s.file_count);
        o.str("lastReceivePath", s.last_receive_path);
        o.str("peerFingerprint", s.peer_fingerprint);
        o.str("peerName", s.peer_name);
        {
            // This is the same string that o writes to, so o must not be used again until the
            // array is closed.
            auto& a = o.key("pendingOffers");
            a.push_back('[');
            for (std::size_t i = 0; i < s.pending_offers.size(); ++i) {
                if (i)
                    a.push_back(',');
                const auto& p = s.pending_offers[i];
                // Destroyed at the end of each pass, which puts its brace before the next comma or
                // the closing bracket.
                Obj e(a);
                e.str("name", p.name);
                e.str("offerId", p.offer_id);
                e.str("peerHost", p.peer_host);
                e.str("peerId", p.peer_id);
                e.num("size", p.size);
            }
            a.push_back(']');
        }
        o.str("phase", s.phase);
        o.str("primarySessionId", s.primary_session_id);
        o.real("progress", s.progress);
        {
            auto& a = o.key("queued");
            a.push_back('[');
            for (std::size_t i = 0; i < s.queued.size(); ++i) {
                if (i)
                    a.push_back(',');
                const auto& q = s.queued[i];
                Obj e(a);
                e.str("id", q.id);
                e.strings("names", q.names);
                e.str("peerId", q.peer_id);
                e.num("totalBytes", q.total_bytes);
            }
            a.push_back(']');
        }
        o.num("queuedFileCount", s.queued_file_count);
        o.strings("queuedNames", s.queued_names);
        o.str("receiveInboxDir", s.receive_inbox_dir);
        o.strings("sessionNames", s.session_names);
        o.strings("sessionPaths", s.session_paths);
        {
            auto& a = o.key("sessions");
            a.push_back('[');
            for (std::size_t i = 0; i < s.sessions.size(); ++i) {
                if (i)
                    a.push_back(',');
                append_session(a, s.sessions[i]);
            }
            a.push_back(']');
        }
        o.num("totalBytes", s.total_bytes);
    }
    return out;
}

}  // namespace crvn::engine
