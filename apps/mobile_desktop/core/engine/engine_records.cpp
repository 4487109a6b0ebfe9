/*
 * Turns the engine's JSON replies into typed records and builds the compact JSON text used in the
 * other direction. Each reply is parsed by decodeObject or decodeArray, which check its outer
 * shape, and its fields are then pulled out through Reader. A missing or null key mostly falls
 * back to a default or an empty optional, while a present key of the wrong type throws an
 * EngineError and no record is returned. Names that people will read go through
 * withoutBidiControls or friendlyName on the way. Nothing is kept between calls except two
 * compiled patterns, so the functions can be called in any order.
 */
#include "engine_records.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>
#include <cmath>

#include "engine_error.h"

namespace crvn::ui {
namespace {

EngineError typeError(const QString& key, const char* expected) {
    return EngineError::type(
        QStringLiteral("type error: \"%1\" is not %2").arg(key, QLatin1String(expected)));
}

// Text that is not JSON throws with Kind::Format, while well-formed JSON of the wrong shape is
// reported by the callers through EngineError::type, so the two cases stay distinguishable.
QJsonDocument decode(const QByteArray& text) {
    QJsonParseError err{};
    QJsonDocument doc = QJsonDocument::fromJson(text, &err);
    if (err.error != QJsonParseError::NoError)
        throw EngineError(EngineError::Kind::Format,
                          QStringLiteral("FormatException: %1 at offset %2")
                              .arg(err.errorString())
                              .arg(err.offset));
    return doc;
}

QJsonObject decodeObject(const QByteArray& text) {
    QJsonDocument doc = decode(text);
    if (!doc.isObject())
        throw EngineError::type(QStringLiteral("type error: document is not an object"));
    return doc.object();
}

QJsonArray decodeArray(const QByteArray& text) {
    QJsonDocument doc = decode(text);
    if (!doc.isArray())
        throw EngineError::type(QStringLiteral("type error: document is not a list"));
    return doc.array();
}

// A key that is missing reads as undefined and a key written as null reads as null. Both count as
// "not given", so the engine may leave a field out or send null with the same result.
bool absent(const QJsonValue& v) {
    return v.isUndefined() || v.isNull();
}

// Tolerant of missing keys, strict about the types of present ones.
struct Reader {
    // Held by reference, not copied: the object must outlive the Reader. That is why callers keep
    // the decoded object in a named local instead of passing a temporary.
    const QJsonObject& o;

    std::optional<QString> optText(const char* k) const {
        const QJsonValue v = o.value(QLatin1String(k));
        if (absent(v))
            return std::nullopt;
        if (!v.isString())
            throw typeError(QLatin1String(k), "a text");
        return v.toString();
    }
    // The default covers only an absent key. An empty text that is present comes back empty, not
    // as the default.
    QString text(const char* k, const QString& def = {}) const { return optText(k).value_or(def); }

    bool boolean(const char* k, bool def) const {
        const QJsonValue v = o.value(QLatin1String(k));
        if (absent(v))
            return def;
        if (!v.isBool())
            throw typeError(QLatin1String(k), "a bool");
        return v.toBool();
    }

    // Qt reports whole JSON numbers as doubles too, so 5 and 5.0 both pass the type check.
    std::optional<double> optReal(const char* k) const {
        const QJsonValue v = o.value(QLatin1String(k));
        if (absent(v))
            return std::nullopt;
        if (!v.isDouble())
            throw typeError(QLatin1String(k), "a number");
        return v.toDouble();
    }
    double real(const char* k, double def) const { return optReal(k).value_or(def); }

    // Goes through a double, so whole numbers are exact up to 2^53. Fractions are cut toward zero
    // instead of being rejected: 7.9 gives 7 and -7.9 gives -7.
    std::optional<qint64> optInteger(const char* k) const {
        if (auto d = optReal(k))
            return qint64(std::trunc(*d));
        return std::nullopt;
    }
    qint64 integer(const char* k, qint64 def) const { return optInteger(k).value_or(def); }

    // The value itself must be a list, but its elements may be of mixed types: each is turned into
    // text instead of throwing. The result therefore has one entry per element and keeps the
    // positions of the original list.
    QStringList textList(const char* k) const {
        const QJsonValue v = o.value(QLatin1String(k));
        if (absent(v))
            return {};
        if (!v.isArray())
            throw typeError(QLatin1String(k), "a list");
        QStringList out;
        for (const QJsonValue& e : v.toArray()) {
            if (e.isString())
                out << e.toString();
            else if (e.isBool())
                out << (e.toBool() ? QStringLiteral("true") : QStringLiteral("false"));
            else if (e.isNull())
                out << QStringLiteral("null");
            else if (e.isDouble()) {
                const double d = e.toDouble();
                // Whole numbers below 9e15 are exact in a double and fit a qint64, so they print
                // in full. The plain double form keeps six significant digits: 1234567 would
                // become "1.23457e+06". So 3.0 gives "3", 2.5 gives "2.5" and 1e16 gives "1e+16".
                out << (d == std::trunc(d) && std::abs(d) < 9e15 ? QString::number(qint64(d))
                                                                 : QString::number(d));
            } else if (e.isObject())
                out << QString::fromUtf8(
                    QJsonDocument(e.toObject()).toJson(QJsonDocument::Compact));
            else
                out << QString::fromUtf8(QJsonDocument(e.toArray()).toJson(QJsonDocument::Compact));
        }
        return out;
    }

    // Elements that are not objects are skipped without an error, so the result can be shorter
    // than the list in the document. deviceList is stricter and throws for such an element.
    QList<QJsonObject> objectList(const char* k) const {
        const QJsonValue v = o.value(QLatin1String(k));
        if (absent(v))
            return {};
        if (!v.isArray())
            throw typeError(QLatin1String(k), "a list");
        QList<QJsonObject> out;
        for (const QJsonValue& e : v.toArray())
            if (e.isObject())
                out << e.toObject();
        return out;
    }
};

// The camel-case key wins whenever it is present, even with an empty text. The snake-case key is
// looked at only when the first is absent, and "0000" is used when both are.
QString fingerprintOf(const Reader& r) {
    if (auto fp = r.optText("fingerprintSuffix"))
        return *fp;
    return r.text("fingerprint_suffix", QStringLiteral("0000"));
}

// Folds an empty text into nullopt, so callers have a single form of "not known" to test for.
std::optional<QString> osOf(const Reader& r) {
    auto os = r.optText("os");
    if (os && os->isEmpty())
        return std::nullopt;
    return os;
}

// Shared by the three DeviceInfo readers. The id must be a text in each case; the flags choose
// where the trust values come from and whether the name is required.
DeviceInfo deviceFrom(const QJsonObject& o, bool trusted_list, bool manual) {
    Reader r{o};
    DeviceInfo d;
    // Read directly, not through Reader, because a missing id must be an error here. An undefined
    // value fails isString() just as a number would.
    const QJsonValue id = o.value(QLatin1String("id"));
    if (!id.isString())
        throw typeError(QStringLiteral("id"), "a text");
    d.id = id.toString();
    if (manual) {
        const QJsonValue name = o.value(QLatin1String("name"));
        if (!name.isString())
            throw typeError(QStringLiteral("name"), "a text");
        d.name = friendlyName(name.toString());
    } else {
        d.name = friendlyName(r.text("name"));
    }
    d.fingerprintSuffix = fingerprintOf(r);
    // Being in the trusted list is itself the trust, so the document's own flags are not read in
    // this branch, and a wrongly typed one does not throw.
    if (trusted_list) {
        d.trusted = true;
        d.remoteTrusted = false;
    } else {
        d.trusted = r.boolean("trusted", false);
        d.remoteTrusted = r.boolean("remoteTrusted", false);
    }
    d.os = osOf(r);
    d.via = r.text("via", manual ? QStringLiteral("manual") : QString());
    return d;
}

// One bad element fails the whole list: the exception leaves before anything is returned, so
// callers do not see a partial list.
QList<DeviceInfo> deviceList(const QByteArray& text, bool trusted_list) {
    QList<DeviceInfo> out;
    for (const QJsonValue& e : decodeArray(text)) {
        if (!e.isObject())
            throw EngineError::type(QStringLiteral("type error: list element is not an object"));
        out << deviceFrom(e.toObject(), trusted_list, false);
    }
    return out;
}

}  // namespace

// These spellings are also what parsePhase compares against, so changing one changes what is
// accepted from the engine. The return after the switch serves values outside the enumeration.
QString toString(TransferPhase p) {
    switch (p) {
        case TransferPhase::idle:
            return QStringLiteral("idle");
        case TransferPhase::preparing:
            return QStringLiteral("preparing");
        case TransferPhase::transferring:
            return QStringLiteral("transferring");
        case TransferPhase::paused:
            return QStringLiteral("paused");
        case TransferPhase::completed:
            return QStringLiteral("completed");
        case TransferPhase::failed:
            return QStringLiteral("failed");
        case TransferPhase::canceled:
            return QStringLiteral("canceled");
    }
    return QStringLiteral("idle");
}

// Missing and unknown texts read as idle, which is why idle is not in the loop. A new phase must
// be added to this list as well as to toString, or it will read as idle too. The comparison is
// case-sensitive.
TransferPhase parsePhase(const std::optional<QString>& text) {
    if (!text)
        return TransferPhase::idle;
    for (TransferPhase p :
         {TransferPhase::preparing, TransferPhase::transferring, TransferPhase::paused,
          TransferPhase::completed, TransferPhase::failed, TransferPhase::canceled})
        if (*text == toString(p))
            return p;
    return TransferPhase::idle;
}

QString withoutBidiControls(const QString& text) {
    // Embeddings, overrides, isolates and marks: a peer's name could reorder
    // what is shown after it ("\u202Efdp.exe" reads as "exe.pdf").
    static const QRegularExpression controls(
        QStringLiteral("[\\x{200E}\\x{200F}\\x{061C}\\x{202A}-\\x{202E}\\x{2066}-\\x{2069}]"));
    QString s = text;
    s.remove(controls);
    return s;
}

// Underscores must become spaces before runs are collapsed, otherwise "My_ PC" would keep two
// spaces. Traced: "__My_ PC " turns into "  My  PC ", then " My PC ", then "My PC". A name made
// only of underscores and whitespace ends up empty.
QString friendlyName(const QString& name) {
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    QString s = withoutBidiControls(name);
    s.replace(QLatin1Char('_'), QLatin1Char(' '));
    s.replace(spaces, QStringLiteral(" "));
    return s.trimmed();
}

// Joins peer, name and size, as in "p1:a.txt:10". Two offers that agree in all three give the same
// key, and the pending flag plays no part in it.
QString EngineStatus::inboundOfferKey() const {
    return inboundOfferPeerId + QLatin1Char(':') + inboundOfferName + QLatin1Char(':') +
           QString::number(inboundOfferBytes);
}

EngineStatus EngineStatus::fromJson(const QByteArray& text,
                                    const std::function<qint64()>& default_port) {
    const QJsonObject o = decodeObject(text);
    Reader r{o};
    EngineStatus s;
    s.version = r.text("version", QStringLiteral("unknown"));
    s.discoveryRunning = r.boolean("discoveryRunning", false);
    s.limitedDiscovery = r.boolean("limitedDiscovery", true);
    // Written as a branch because value_or would call default_port() even when the document has a
    // port. The callback must hold a function whenever the key can be absent or null, since
    // calling an empty std::function throws.
    if (auto port = r.optInteger("listenPort"))
        s.listenPort = *port;
    else
        s.listenPort = default_port();
    s.localName = r.text("localName");
    s.localId = r.text("localId");
    s.pairingSas = r.text("pairingSas");
    s.inboundPairingId = r.text("inboundPairingId");
    // The three inbound names are stripped of direction controls. Ids, codes and fingerprints are
    // kept exactly as received.
    s.inboundPairingName = withoutBidiControls(r.text("inboundPairingName"));
    s.inboundPairingSas = r.text("inboundPairingSas");
    s.inboundPairingFp = r.text("inboundPairingFp");
    s.inboundPairingCancelledBy = r.text("inboundPairingCancelledBy");
    s.outboundPairingAckPack = r.text("outboundPairingAckPack");
    s.outboundPairingRejectedBy = r.text("outboundPairingRejectedBy");
    s.outboundXferPack = r.text("outboundXferPack");
    s.inboundOfferPending = r.boolean("inboundOfferPending", false);
    s.inboundOfferName = withoutBidiControls(r.text("inboundOfferName"));
    s.inboundOfferBytes = r.integer("inboundOfferBytes", 0);
    s.inboundOfferPeerId = r.text("inboundOfferPeerId");
    s.inboundOfferPeerName = withoutBidiControls(r.text("inboundOfferPeerName"));
    s.inboundOfferPeerFp = r.text("inboundOfferPeerFp");
    return s;
}

// Fills the batch-wide fields first, then the sessions and offers, and adjusts failed phases last,
// because that step needs the batch phase, the session list and the primary id together. Batch
// numbers default to 0, while a session's numbers stay optional so that "not reported" differs
// from zero.
TransferSnapshot TransferSnapshot::fromJson(const QByteArray& text) {
    const QJsonObject o = decodeObject(text);
    Reader r{o};
    TransferSnapshot t;
    t.phase = parsePhase(r.optText("phase"));
    t.progress = r.real("progress", 0.0);
    t.bytesPerSecond = r.integer("bytesPerSecond", 0);
    t.fileCount = r.integer("fileCount", 0);
    t.totalBytes = r.integer("totalBytes", 0);
    t.peerName = withoutBidiControls(r.text("peerName"));
    t.peerFingerprint = r.text("peerFingerprint");
    t.lastReceivePath = r.text("lastReceivePath");
    t.sessionPaths = r.textList("sessionPaths");
    t.sessionNames = r.textList("sessionNames");
    t.failedFileCount = r.integer("failedFileCount", 0);
    t.receiveInboxDir = r.text("receiveInboxDir");
    t.chunksDone = r.integer("chunksDone", 0);
    t.chunksTotal = r.integer("chunksTotal", 0);
    t.queuedFileCount = r.integer("queuedFileCount", 0);
    t.queuedNames = r.textList("queuedNames");
    for (const QJsonObject& so : r.objectList("sessions")) {
        Reader s{so};
        TransferSessionSnap snap;
        snap.id = s.optText("id");
        snap.direction = s.text("direction");
        snap.peerId = s.optText("peerId");
        // Cleaned only when present, so a session without a name keeps nullopt instead of gaining
        // an empty one.
        if (auto name = s.optText("peerName"))
            snap.peerName = withoutBidiControls(*name);
        snap.phase = parsePhase(s.optText("phase"));
        snap.progress = s.optReal("progress");
        snap.bytesPerSecond = s.optInteger("bytesPerSecond");
        snap.fileCount = s.optInteger("fileCount");
        snap.totalBytes = s.optInteger("totalBytes");
        snap.bytesDone = s.optInteger("bytesDone");
        snap.sessionPaths = s.textList("sessionPaths");
        snap.sessionNames = s.textList("sessionNames");
        t.sessions << snap;
    }
    for (const QJsonObject& po : r.objectList("pendingOffers")) {
        Reader p{po};
        // Filled by position: the order must match the fields of PendingOfferSnap. The first four
        // have the same type, so swapping two would still compile.
        t.pendingOffers << PendingOfferSnap{p.optText("offerId"), p.optText("peerId"),
                                            p.optText("peerHost"), p.optText("name"),
                                            p.optInteger("size")};
    }
    t.primarySessionId = r.optText("primarySessionId");
    // The engine lets go of a send's session after its last attempt; one it
    // still lists as failed waits for its next attempt.
    if (t.phase == TransferPhase::failed) {
        // Runs to the end without stopping at the first match. It tests each session's own phase,
        // so having already moved the batch to preparing does not hide later sessions.
        for (TransferSessionSnap& s : t.sessions) {
            // Without a primary id, or with an empty one, every session qualifies. With one set, a
            // session that has no id does not match.
            const bool primary =
                !t.primarySessionId || t.primarySessionId->isEmpty() || s.id == t.primarySessionId;
            if (primary && s.phase == TransferPhase::failed &&
                s.direction == QLatin1String("outbound")) {
                // Batch and session change together so they agree. With primary "s1" failed and
                // outbound, both become preparing and retrying is set; if "s1" is inbound, the
                // batch stays failed.
                s.phase = TransferPhase::preparing;
                t.phase = TransferPhase::preparing;
                t.retrying = true;
            }
        }
    }
    return t;
}

QList<DeviceInfo> DeviceInfo::listFromJson(const QByteArray& text) {
    return deviceList(text, false);
}

QList<DeviceInfo> DeviceInfo::trustedListFromJson(const QByteArray& text) {
    return deviceList(text, true);
}

// Expects a single object, not a list. Here the name is required, and via becomes "manual" when
// the document gives none.
DeviceInfo DeviceInfo::manualFromJson(const QByteArray& text) {
    return deviceFrom(decodeObject(text), false, true);
}

// Returns the text with its surrounding quotes, ready to place in a document. Compact output has
// no padding, so the brackets are exactly the first and last byte: a"b is written as ["a\"b"] and
// cut to "a\"b".
QByteArray jsonString(const QString& text) {
    // A one-element array is the simplest way to get Qt's string escaping.
    QByteArray a = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return a.mid(1, a.size() - 2);
}

// Built by hand because QJsonObject sorts its keys. Names are escaped here, but values are
// inserted as they are, so each must already be valid JSON: a text has to go through jsonString
// first. No members gives "{}".
QByteArray compactJsonObject(const QList<std::pair<QString, QByteArray>>& members) {
    QByteArray out = "{";
    for (qsizetype i = 0; i < members.size(); ++i) {
        if (i)
            out += ',';
        out += jsonString(members[i].first) + ':' + members[i].second;
    }
    return out + '}';
}

QJsonObject ConnectedSettings::toJson() const {
    return QJsonObject{{QStringLiteral("update"), update},
                       {QStringLiteral("crash"), crash},
                       {QStringLiteral("analytics"), analytics},
                       {QStringLiteral("nat"), nat},
                       {QStringLiteral("relay"), relay}};
}

// Holds the same five members as toJson, but in this written order, where QJsonObject would put
// "analytics" first. A new setting has to be added to both.
QByteArray ConnectedSettings::toCompactJson() const {
    auto b = [](bool v) { return QByteArray(v ? "true" : "false"); };
    return compactJsonObject({{QStringLiteral("update"), b(update)},
                              {QStringLiteral("crash"), b(crash)},
                              {QStringLiteral("analytics"), b(analytics)},
                              {QStringLiteral("nat"), b(nat)},
                              {QStringLiteral("relay"), b(relay)}});
}

CrossnetQrExport CrossnetQrExport::fromJson(const QByteArray& text) {
    // An empty reply is reported as a failed export. Passed on to decodeObject it would throw
    // instead.
    if (text.isEmpty())
        return {false, std::nullopt, std::nullopt, QStringLiteral("E_INTERNAL")};
    const QJsonObject o = decodeObject(text);
    Reader r{o};
    // Only the JSON value true counts as success. A missing key, the text "true" or the number 1
    // takes the failure path below without a type error, and any payload is then ignored.
    if (o.value(QLatin1String("ok")) == QJsonValue(true))
        return {true, r.optText("payload"), r.optText("sessionId"), std::nullopt};
    return {false, std::nullopt, std::nullopt,
            r.optText("error").value_or(QStringLiteral("E_INTERNAL"))};
}

}  // namespace crvn::ui
