/*
 * Polls the engine and turns each reading into the state the screens show, plus the side effects
 * of a batch's end. A poll reads status, devices and snapshot, publishes them in afterReads(),
 * then runs a chain: history, receive export, trusted list, usage reports, notification, log line,
 * finish(). A Poll object carries the readings through the chain, and one poll runs at a time.
 * Each step has to reach the next on success and on failure alike, because inFlight_ is cleared
 * only at the end and a broken chain would stop further polling. Errors after the reads are logged
 * and cost just their own step.
 */
#include "engine_session.h"

#include <QHash>
#include <QPromise>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>

#include "../common/future_util.h"
#include "../engine/engine_api.h"
#include "../engine/engine_error.h"
#include "../history/transfer_history.h"
#include "../log/crvn_log.h"
#include "../services/completion_notifier.h"
#include "../services/usage_telemetry.h"
#include "../settings/app_settings.h"
#include "../trust/trusted_device_store.h"

using namespace Qt::Literals::StringLiterals;

namespace crvn::ui {

namespace {

QString bools(bool b) {
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

// Paused counts as active, so a pause ends neither the batch's timing nor its foreground notice.
// Idle is neither active nor terminal.
bool activePhase(TransferPhase p) {
    return p == TransferPhase::preparing || p == TransferPhase::transferring ||
           p == TransferPhase::paused;
}

bool terminalPhase(TransferPhase p) {
    return p == TransferPhase::completed || p == TransferPhase::failed ||
           p == TransferPhase::canceled;
}

QString slashed(const QString& s) {
    return s.trimmed().replace(u'\\', u'/');
}

// Compares the fields the list shows, including name and id, which deviceSignature() may leave
// out; so a row can refresh without a change being announced.
bool sameDevice(const DeviceInfo& a, const DeviceInfo& b) {
    return a.id == b.id && a.name == b.name && a.fingerprintSuffix == b.fingerprintSuffix &&
           a.trusted == b.trusted && a.remoteTrusted == b.remoteTrusted && a.os == b.os &&
           a.via == b.via;
}

class QtPollTimer final : public PollTimer {
  public:
    void start(std::chrono::milliseconds period, std::function<void()> fire) override {
        timer_.setInterval(period);
        // Drops the callback of an earlier start; without this a restarted timer would fire both.
        QObject::disconnect(&timer_, nullptr, nullptr, nullptr);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, std::move(fire));
        timer_.start();
    }
    void stop() override { timer_.stop(); }

  private:
    QTimer timer_;
};

// A path's name as the history shows it: relative to the inbox when it lies
// there (sub-folders kept), else its last segment.
QString historyDisplayName(const QString& path, const QString& inbox) {
    // With inbox "/in", the path "/in/a/b.txt" becomes "a/b.txt". A path equal to the inbox leaves
    // nothing over and falls through to its last segment.
    if (!inbox.isEmpty() && path.startsWith(inbox)) {
        QString rest = path.mid(inbox.size());
        while (!rest.isEmpty() && (rest.front() == u'/' || rest.front() == u'\\'))
            rest.remove(0, 1);
        if (!rest.isEmpty())
            return rest;
    }
    QString p = path;
    p.replace(u'\\', u'/');
    // Without a slash lastIndexOf gives -1, so the text is taken from 0 and returned whole.
    return p.mid(p.lastIndexOf(u'/') + 1);
}

// The names for a history row: those of the paths the batch reached, else the names the engine
// offers. May be empty, which callers have to handle.
QStringList snapshotNames(const TransferSnapshot& snap) {
    const QString inbox = snap.receiveInboxDir.trimmed();
    QStringList names;
    for (const QString& path : snap.sessionPaths) {
        const QString n = historyDisplayName(path, inbox);
        if (!n.isEmpty())
            names << n;
    }
    // A batch that ended before any file moved has reached no paths; the
    // engine still names the files it was offering.
    if (names.isEmpty())
        for (const QString& n : snap.sessionNames)
            if (!n.trimmed().isEmpty())
                names << n.trimmed();
    return names;
}

QVariantMap deviceMap(const DeviceInfo& d) {
    // An unknown os becomes an invalid QVariant, which keeps it apart from an empty string. The
    // keys match the model's role names.
    return {{u"id"_s, d.id},
            {u"name"_s, d.name},
            {u"fingerprintSuffix"_s, d.fingerprintSuffix},
            {u"trusted"_s, d.trusted},
            {u"remoteTrusted"_s, d.remoteTrusted},
            {u"os"_s, d.os ? QVariant(*d.os) : QVariant()},
            {u"via"_s, d.via},
            {u"stableKey"_s, EngineSession::deviceStableKey(d)}};
}

}  // namespace

std::unique_ptr<PollTimer> makeQtPollTimer() {
    return std::make_unique<QtPollTimer>();
}

// Picks the session that speaks for the snapshot: the primary one in whatever phase, else the
// first active one, else null. The pointer leads into s.sessions, so it holds only while that
// snapshot lives and its list is unchanged.
const TransferSessionSnap* transferHeadSession(const TransferSnapshot& s) {
    if (s.primarySessionId && !s.primarySessionId->isEmpty())
        for (const TransferSessionSnap& e : s.sessions)
            if (e.id == s.primarySessionId)
                return &e;
    for (const TransferSessionSnap& e : s.sessions)
        if (activePhase(e.phase))
            return &e;
    return nullptr;
}

// Judges the direction by where the files lie, for when the engine gave none.
bool ReceivedFilesResolver::looksLikeInboundReceive(const TransferSnapshot& s) {
    QString inbox = slashed(s.receiveInboxDir);
    // The slash is taken off and put back in the comparison so that it marks a folder boundary:
    // inbox "/in/" matches "/in/a" but not "/inbox/a".
    if (inbox.endsWith(u'/'))
        inbox.chop(1);
    if (!s.sessionPaths.isEmpty()) {
        // Paths without a known inbox prove nothing, so they do not count as received.
        if (inbox.isEmpty())
            return false;
        return std::any_of(s.sessionPaths.begin(), s.sessionPaths.end(),
                           [&](const QString& p) { return slashed(p).startsWith(inbox + u'/'); });
    }
    const QString last = slashed(s.lastReceivePath);
    // With no paths listed the last received path decides; if the inbox is unknown as well, having
    // such a path is enough.
    return inbox.isEmpty() ? !last.isEmpty() : last.startsWith(inbox + u'/');
}

// ---- device list model ----

int DeviceListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: rows have no children, so a valid parent gives 0.
    return parent.isValid() ? 0 : int(devices_.size());
}

QHash<int, QByteArray> DeviceListModel::roleNames() const {
    return {{IdRole, "id"},
            {NameRole, "name"},
            {FingerprintRole, "fingerprintSuffix"},
            {TrustedRole, "trusted"},
            {RemoteTrustedRole, "remoteTrusted"},
            {OsRole, "os"},
            {ViaRole, "via"},
            {StableKeyRole, "stableKey"}};
}

QVariant DeviceListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= devices_.size())
        return {};
    const DeviceInfo& d = devices_.at(index.row());
    switch (role) {
        case Qt::DisplayRole:
        case NameRole:
            return d.name;
        case IdRole:
            return d.id;
        case FingerprintRole:
            return d.fingerprintSuffix;
        case TrustedRole:
            return d.trusted;
        case RemoteTrustedRole:
            return d.remoteTrusted;
        case OsRole:
            return d.os ? QVariant(*d.os) : QVariant();
        case ViaRole:
            return d.via;
        case StableKeyRole:
            return EngineSession::deviceStableKey(d);
        default:
            return {};
    }
}

// For QML callers; a row out of range gives an empty map.
QVariantMap DeviceListModel::get(int row) const {
    if (row < 0 || row >= devices_.size())
        return {};
    return deviceMap(devices_.at(row));
}

void DeviceListModel::setDevices(const QList<DeviceInfo>& devices) {
    // A different length resets the whole model; at equal length only rows that differ are
    // announced, so a quiet poll does not disturb the views.
    if (devices.size() != devices_.size()) {
        beginResetModel();
        devices_ = devices;
        endResetModel();
        Q_EMIT countChanged();
        return;
    }
    for (qsizetype i = 0; i < devices.size(); ++i) {
        if (sameDevice(devices_.at(i), devices.at(i)))
            continue;
        devices_[i] = devices.at(i);
        const QModelIndex at = index(int(i));
        Q_EMIT dataChanged(at, at);
    }
}

// ---- device list cleaning ----

QString EngineSession::normalizeNameKey(const QString& name) {
    // Reduces the spellings of one device's name to a single key. "My_PC.local-1a2b" becomes
    // "my-pc-local-1a2b", loses the tag and then "-local", and ends as "my-pc". The tag has to go
    // before the suffix test, as it hides the suffix.
    QString s = name.trimmed().toLower();
    for (QChar& c : s)
        if (c == u'.' || c == u'_' || c == u' ')
            c = u'-';
    // Exactly four or eight hex digits count as a tag, so an ending like "-12" or "-abcde" stays
    // part of the name.
    static const QRegularExpression hexTag(QStringLiteral("^(?:[0-9a-f]{4}|[0-9a-f]{8})$"));
    for (;;) {
        const qsizetype i = s.lastIndexOf(u'-');
        // Stops when no dash is left or only a leading one, so a name that is itself hex, such as
        // "beef", survives. The loop takes off several tags in a row.
        if (i <= 0)
            break;
        if (!hexTag.match(s.mid(i + 1)).hasMatch())
            break;
        s.truncate(i);
    }
    if (s.endsWith(QLatin1String("-local")))
        s.chop(6);
    static const QRegularExpression dashes(QStringLiteral("-+"));
    // Separators that stood together, as in "a - b", shrink to one dash; after that at most one is
    // left to cut at either end.
    s.replace(dashes, QStringLiteral("-"));
    if (s.startsWith(u'-'))
        s.remove(0, 1);
    if (s.endsWith(u'-'))
        s.chop(1);
    return s;
}

// Drops a trailing "local" for display, in any case, when a separator stands before it: "Desk
// PC.LOCAL" gives "Desk PC". "mylocal" stays, and so does ".local", which would leave nothing.
QString EngineSession::cleanDisplayName(const QString& name) {
    const QString t = name.trimmed();
    if (t.size() > 5 && t.right(5).compare(QLatin1String("local"), Qt::CaseInsensitive) == 0) {
        const QChar sep = t.at(t.size() - 6);
        const QString before = t.left(t.size() - 6);
        if ((sep == u' ' || sep == u'.' || sep == u'_' || sep == u'-') &&
            !before.trimmed().isEmpty())
            return before;
    }
    return t;
}

// Identifies a device across polls. A fingerprint of four or more characters other than "0000"
// wins; otherwise the normalized name is used. The prefixes keep a name from matching a
// fingerprint.
QString EngineSession::deviceStableKey(const DeviceInfo& d) {
    const QString f = d.fingerprintSuffix.trimmed();
    if (f.size() > 3 && f != QLatin1String("0000"))
        return QStringLiteral("fp:") + f.toLower();
    return QStringLiteral("name:") + normalizeNameKey(d.name);
}

// Removes this device's own entries from the engine's list, by id or by name key, since the same
// machine may be listed under another id. A remote device whose name gives the same key is removed
// as well.
QList<DeviceInfo> EngineSession::rejectLocalDevices(const QList<DeviceInfo>& list,
                                                    const QString& localId,
                                                    const QString& localName) {
    const QString k = normalizeNameKey(localName);
    QList<DeviceInfo> out;
    for (const DeviceInfo& d : list) {
        if (!localId.isEmpty() && d.id == localId)
            continue;
        // An empty local key is not compared; it would drop every device whose name also
        // normalizes to nothing.
        if (!k.isEmpty() && normalizeNameKey(d.name) == k)
            continue;
        out << d;
    }
    return out;
}

namespace {

// Rates how readable a name is. "Desk PC" scores 1 for its space; "desk-pc-1a2b" scores -1 for the
// hex tail and -1 for its length (12 / 8 = 1), so -2.
int nameScore(const QString& s) {
    const QString lower = s.toLower();
    static const QRegularExpression hexTail(QStringLiteral("-[0-9a-f]{4,8}$"));
    int score = 0;
    if (lower.contains(QLatin1String(".local")))
        score -= 2;
    if (hexTail.match(lower).hasMatch())
        score -= 1;
    if (s.contains(u' '))
        score += 1;
    return score - int(s.size() / 8);
}

bool fingerprintKnownForMerge(const QString& f) {
    return f.size() >= 4 && f != QLatin1String("0000");
}

}  // namespace

// On equal scores a is kept. stabilizeDevices() passes the name already shown as a, so a name does
// not flip between equally good spellings.
QString EngineSession::preferStableName(const QString& a, const QString& b) {
    if (b.trimmed().isEmpty())
        return a;
    if (a.trimmed().isEmpty())
        return b;
    return nameScore(b) > nameScore(a) ? b : a;
}

// Merges a fresh list into the one shown: known devices keep their place and the details the fresh
// entry lacks, new ones go to the end, and missing ones drop out.
QList<DeviceInfo> EngineSession::stabilizeDevices(const QList<DeviceInfo>& previous,
                                                  const QList<DeviceInfo>& fresh) {
    // An empty reading clears the list at once; nothing is held over from the previous one.
    if (fresh.isEmpty())
        return {};
    QList<DeviceInfo> kept;
    QSet<QString> seenNames;
    for (DeviceInfo d : fresh) {
        d.name = cleanDisplayName(d.name);
        const QString k = normalizeNameKey(d.name);
        // Of several entries with the same name key the first is kept. Entries whose name gives no
        // key are not compared and stay.
        if (!k.isEmpty()) {
            if (seenNames.contains(k))
                continue;
            seenNames.insert(k);
        }
        kept << d;
    }
    QHash<QString, DeviceInfo> byKey, byName;
    for (const DeviceInfo& d : kept) {
        // insert() replaces, so if two kept entries share a fingerprint the later one is found
        // here.
        byKey.insert(deviceStableKey(d), d);
        const QString k = normalizeNameKey(d.name);
        if (!k.isEmpty())
            byName.insert(k, d);
    }
    QList<DeviceInfo> out;
    QSet<QString> emitted;
    for (const DeviceInfo& p : previous) {
        auto it = byKey.constFind(deviceStableKey(p));
        if (it == byKey.constEnd()) {
            // The key changes when a fingerprint first becomes known, from "name:" to "fp:";
            // looking up the name then still finds the device and keeps its row.
            const QString k = normalizeNameKey(p.name);
            it = k.isEmpty() ? byName.constEnd() : byName.constFind(k);
            if (it == byName.constEnd())
                continue;
        }
        const DeviceInfo& m = *it;
        const QString mk = deviceStableKey(m);
        // Two earlier rows can lead to the same fresh entry, one by key and one by name; only the
        // first of them keeps a row.
        if (emitted.contains(mk))
            continue;
        emitted.insert(mk);
        DeviceInfo merged = m;
        if (merged.id.isEmpty())
            merged.id = p.id;
        merged.name = cleanDisplayName(preferStableName(p.name, m.name));
        // A known earlier fingerprint wins over the fresh one, so the row's stable key does not
        // change under the screens. A fresh one fills in only where the earlier is too short or
        // "0000".
        merged.fingerprintSuffix =
            fingerprintKnownForMerge(p.fingerprintSuffix)   ? p.fingerprintSuffix
            : fingerprintKnownForMerge(m.fingerprintSuffix) ? m.fingerprintSuffix
                                                            : p.fingerprintSuffix;
        if (!m.os || m.os->trimmed().isEmpty())
            merged.os = p.os;
        if (merged.via.isEmpty())
            merged.via = p.via;
        out << merged;
    }
    // What no earlier row matched is new and follows in the engine's order, so existing rows do
    // not move.
    for (const DeviceInfo& d : kept) {
        const QString k = deviceStableKey(d);
        if (emitted.contains(k))
            continue;
        emitted.insert(k);
        out << d;
    }
    return out;
}

// ---- signatures ----

QString EngineSession::deviceSignature(const QList<DeviceInfo>& devices) {
    // Holds just key, trust and os. A changed id, or a changed name on a device with a
    // fingerprint, updates the model's row but does not make a poll count as changed.
    QStringList parts;
    for (const DeviceInfo& d : devices)
        parts << deviceStableKey(d) + u'|' + bools(d.trusted) + u'|' + d.os.value_or(QString());
    return parts.join(u';');
}

// The status fields whose change is announced to the screens. It contains the pairing codes, so it
// serves for comparison only and must not be logged.
QString EngineSession::statusSignature(const EngineStatus& s) {
    return QStringList{bools(s.discoveryRunning),
                       bools(s.limitedDiscovery),
                       QString::number(s.listenPort),
                       s.localName,
                       s.localId,
                       s.pairingSas,
                       s.inboundPairingId,
                       s.inboundPairingSas,
                       bools(s.inboundOfferPending),
                       s.inboundOfferPeerId,
                       s.outboundPairingAckPack,
                       s.outboundXferPack}
        .join(u'|');
}

// Seventeen significant digits tell any two different doubles apart, so small progress steps still
// count as a change. Reads retrying, so markRetry() has to run first.
QString EngineSession::snapshotSignature(const TransferSnapshot& s) {
    return QStringList{toString(s.phase),
                       QString::number(s.progress, 'g', 17),
                       QString::number(s.bytesPerSecond),
                       QString::number(s.totalBytes),
                       QString::number(s.chunksDone),
                       QString::number(s.chunksTotal),
                       s.peerName,
                       s.lastReceivePath,
                       s.retrying ? u"retry"_s : QString()}
        .join(u'|');
}

// Corrects snap.retrying from what earlier polls saw of the same session. Example: at 500 bytes
// the attempt fails, then preparing shows 0; 0 < 500 marks a retry, further polls at 0 keep the
// mark, and preparing with 10 bytes clears it.
void EngineSession::markRetry(TransferSnapshot& snap) {
    // The engine keeps a failed send's session for its next attempt, which
    // starts again from nothing: once in preparing at 0 it looks like a new
    // send. Until that attempt moves a byte it is still the retry.
    const TransferSessionSnap* head = transferHeadSession(snap);
    // Only an outbound session with an id can be followed; anything else forgets the attempt and
    // leaves the engine's own flag as it is.
    if (!head || !head->id || head->id->isEmpty() || head->direction != QLatin1String("outbound")) {
        attemptBatchId_.reset();
        attemptBytes_ = 0;
        attemptIsRetry_ = false;
        return;
    }
    // Another session starts clean, or the previous one's higher byte count would make it look
    // like a retry.
    if (attemptBatchId_ != head->id) {
        attemptBatchId_ = head->id;
        attemptBytes_ = 0;
        attemptIsRetry_ = false;
    }
    const qint64 bytes = head->bytesDone.value_or(0);
    // The engine's own flag sets the mark; it then lasts through preparing, after the engine has
    // stopped reporting it.
    if (snap.retrying) {
        attemptIsRetry_ = true;
    } else if (head->phase == TransferPhase::preparing) {
        // Bytes that went back: a new attempt, also when the poll missed the
        // failed one between.
        if (bytes < attemptBytes_)
            attemptIsRetry_ = true;
        else if (bytes > 0)
            attemptIsRetry_ = false;
    } else {
        attemptIsRetry_ = false;
    }
    // Stored on each poll, also when lower, so the next comparison is with the latest attempt and
    // not with the highest count seen.
    attemptBytes_ = bytes;
    snap.retrying = attemptIsRetry_;
}

// ---- the session ----

struct EngineSession::Poll {
    // One poll's readings and promise, held by shared pointer in the callbacks of the chain, so
    // they outlive the calls that started them. The signatures wait here until finish() takes them
    // over.
    QPromise<void> promise;
    EngineStatus status;
    QList<DeviceInfo> devices;
    TransferSnapshot snapshot;
    QString deviceSig, statusSig, snapshotSig;
    bool changed = false;
};

EngineSession::EngineSession(EngineApi& engine, std::shared_ptr<AppDataStore> data,
                             TransferHistoryStore& history, AppSettings& settings,
                             TrustedDeviceStore& trusted, Seams seams, QObject* parent)
    : QObject(parent),
      engine_(engine),
      data_(std::move(data)),
      history_(history),
      settings_(settings),
      trusted_(trusted),
      seams_(std::move(seams)),
      handledOffers_(seams_.clockMicros) {
    // Filled in when no timer was passed, so start() and dispose() can use it without a test.
    if (!seams_.timer)
        seams_.timer = makeQtPollTimer();
}

EngineSession::~EngineSession() {
    // The timer's callback holds this object's bare pointer, so it must not fire once destruction
    // has begun.
    if (seams_.timer)
        seams_.timer->stop();
}

QDateTime EngineSession::now() const {
    if (seams_.clockMicros)
        return QDateTime::fromMSecsSinceEpoch(seams_.clockMicros() / 1000);
    return QDateTime::currentDateTime();
}

// A second call does nothing while running. The first poll is made at once so that screens need
// not wait a full period for their data.
void EngineSession::start() {
    if (started_)
        return;
    started_ = true;
    seams_.timer->start(kPollPeriod, [this] { tick(); });
    tick();
}

// Stops the polling and takes down the foreground notice if it is up. A poll already under way is
// not canceled here.
void EngineSession::dispose() {
    disposed_ = true;
    seams_.timer->stop();
    started_ = false;
    if (foregroundActive_) {
        foregroundActive_ = false;
        if (seams_.services.foreground)
            seams_.services.foreground->stop();
    }
}

// Starts a poll, or returns the running one's future, so a slow engine makes ticks share a poll
// instead of piling up.
QFuture<void> EngineSession::tick() {
    if (inFlight_)
        return *inFlight_;
    auto p = std::make_shared<Poll>();
    p->promise.start();
    QFuture<void> f = p->promise.future();
    // Set before runPoll(), which may run to its end at once when the futures are ready: finish()
    // would clear inFlight_ first, and setting it afterwards would block the following ticks for
    // good.
    inFlight_ = f;
    runPoll(p);
    return f;
}

void EngineSession::setPairingUiBusy(bool busy) {
    if (busy == pairingUiBusy_)
        return;
    pairingUiBusy_ = busy;
    Q_EMIT changed();
}

void EngineSession::markInboundOfferHandled(const QString& key) {
    // An empty key stands for no particular offer; marking it would make unrelated offers without
    // a key look handled.
    if (!key.isEmpty())
        handledOffers_.mark(key);
}

bool EngineSession::inboundOfferHandledRecently(const QString& key) {
    return handledOffers_.recently(key);
}

QVariant EngineSession::statusVariant() const {
    // Invalid until the first reads have succeeded, which lets screens tell "not known yet" from
    // empty values.
    if (!status_)
        return {};
    const EngineStatus& s = *status_;
    return QVariantMap{{u"version"_s, s.version},
                       {u"discoveryRunning"_s, s.discoveryRunning},
                       {u"limitedDiscovery"_s, s.limitedDiscovery},
                       {u"listenPort"_s, s.listenPort},
                       {u"localName"_s, s.localName},
                       {u"localId"_s, s.localId},
                       {u"pairingSas"_s, s.pairingSas},
                       {u"inboundPairingId"_s, s.inboundPairingId},
                       {u"inboundPairingName"_s, s.inboundPairingName},
                       {u"inboundPairingSas"_s, s.inboundPairingSas},
                       {u"inboundPairingFp"_s, s.inboundPairingFp},
                       {u"outboundPairingAckPack"_s, s.outboundPairingAckPack},
                       {u"outboundXferPack"_s, s.outboundXferPack},
                       {u"inboundOfferPending"_s, s.inboundOfferPending},
                       {u"inboundOfferName"_s, s.inboundOfferName},
                       {u"inboundOfferBytes"_s, s.inboundOfferBytes},
                       {u"inboundOfferPeerId"_s, s.inboundOfferPeerId},
                       {u"inboundOfferPeerName"_s, s.inboundOfferPeerName},
                       {u"inboundOfferPeerFp"_s, s.inboundOfferPeerFp},
                       {u"inboundOfferKey"_s, s.inboundOfferKey()}};
}

QVariantList EngineSession::sessionsVariant(const TransferSnapshot& s) {
    // Which way each batch goes, for screens whose snapshot lists no file yet.
    QVariantList out;
    for (const TransferSessionSnap& e : s.sessions)
        out << QVariantMap{{u"id"_s, e.id.value_or(QString())},
                           {u"direction"_s, e.direction},
                           {u"phase"_s, toString(e.phase)}};
    return out;
}

QVariant EngineSession::snapshotVariant() const {
    return snapshot_ ? QVariant(variantOf(*snapshot_)) : QVariant();
}

QVariantMap EngineSession::variantOf(const TransferSnapshot& s) {
    return QVariantMap{{u"phase"_s, toString(s.phase)},
                       {u"progress"_s, s.progress},
                       {u"bytesPerSecond"_s, s.bytesPerSecond},
                       {u"fileCount"_s, s.fileCount},
                       {u"totalBytes"_s, s.totalBytes},
                       {u"failedFileCount"_s, s.failedFileCount},
                       {u"chunksDone"_s, s.chunksDone},
                       {u"chunksTotal"_s, s.chunksTotal},
                       {u"queuedFileCount"_s, s.queuedFileCount},
                       {u"peerName"_s, s.peerName},
                       {u"lastReceivePath"_s, s.lastReceivePath},
                       {u"receiveInboxDir"_s, s.receiveInboxDir},
                       {u"sessionPaths"_s, s.sessionPaths},
                       {u"sessionNames"_s, s.sessionNames},
                       {u"queuedNames"_s, s.queuedNames},
                       {u"sessions"_s, sessionsVariant(s)},
                       {u"primarySessionId"_s, s.primarySessionId.value_or(QString())},
                       {u"retrying"_s, s.retrying}};
}

// Continues with ok(value) once the future is done, at once when it already
// is; err(text) on its failure.
template <typename T, typename Ok, typename Err>
void EngineSession::await(QFuture<T> future, Ok ok, Err err) {
    awaitResult(this, std::move(future), std::move(ok), std::move(err));
}

// Reads status, devices and snapshot one after the other. If any of them fails the poll ends in
// fail() and none of its readings is published.
void EngineSession::runPoll(std::shared_ptr<Poll> p) {
    auto failed = [this, p](const QString& e) { fail(p, e); };
    await(
        engine_.status(),
        [this, p, failed](EngineStatus s) {
            p->status = std::move(s);
            await(
                engine_.listDevices(),
                [this, p, failed](QList<DeviceInfo> list) {
                    // Needs the status read before, for this device's id and name. The list shown
                    // now is the earlier side of the merge.
                    p->devices = stabilizeDevices(
                        model_.devices(),
                        rejectLocalDevices(list, p->status.localId, p->status.localName));
                    await(
                        engine_.transferSnapshot(),
                        [this, p](TransferSnapshot snap) {
                            p->snapshot = std::move(snap);
                            afterReads(p);
                        },
                        failed);
                },
                failed);
        },
        failed);
}

// Publishes the readings and updates what is remembered about the running batch: its id, names,
// direction and whether data moved. recordHistory() relies on these, since a batch's end may no
// longer carry them.
void EngineSession::afterReads(std::shared_ptr<Poll> p) {
    // Has to come before the snapshot's signature, which includes the corrected retrying flag.
    markRetry(p->snapshot);
    p->deviceSig = deviceSignature(p->devices);
    p->statusSig = statusSignature(p->status);
    p->snapshotSig = snapshotSignature(p->snapshot);
    p->changed = p->deviceSig != deviceSignature_ || p->statusSig != statusSignature_ ||
                 p->snapshotSig != snapshotSignature_;
    // Screens read the new state at once; the signatures are taken over only
    // once the whole poll succeeded, so a failed poll's change is announced by
    // the next one instead of being lost.
    status_ = p->status;
    snapshot_ = p->snapshot;
    model_.setDevices(p->devices);

    const TransferPhase phase = p->snapshot.phase;
    const TransferSessionSnap* head = transferHeadSession(p->snapshot);
    if (head && head->id && !head->id->isEmpty()) {
        // A new head session means a new batch, so the names gathered for the one before must not
        // reach its row.
        if (batchId_ != head->id) {
            batchNames_.clear();
            // An attempt of the batch already recorded keeps what it moved.
            if (head->id != recordedBatchId_)
                batchMoved_ = false;
        }
        batchId_ = head->id;
    }
    // Only ever set here, so a later attempt starting at 0 does not undo it; it tells an end after
    // some data from one before any.
    if (activePhase(phase) && (p->snapshot.progress > 0 || p->snapshot.chunksDone > 0))
        batchMoved_ = true;
    // An empty list does not overwrite names seen earlier, as they are the fallback for the
    // history row.
    if (activePhase(phase) || p->status.inboundOfferPending) {
        if (const QStringList names = snapshotNames(p->snapshot); !names.isEmpty())
            batchNames_ = names;
    }
    // Direction is settled in this order: a pending offer means receiving, then the head session's
    // word, and with neither a batch under way of unknown direction is taken as sending.
    if (p->status.inboundOfferPending) {
        outgoing_ = false;
        // The offer's name is gone from the status once it is answered; a
        // batch declined here still names what it was.
        if (!p->status.inboundOfferName.trimmed().isEmpty())
            offerName_ = p->status.inboundOfferName.trimmed();
    } else if (head && !head->direction.isEmpty()) {
        // The engine's own word: a receive is in preparing too while its
        // sender is let in, before its offer is pending.
        outgoing_ = head->direction == QLatin1String("outbound");
    } else if (!outgoing_ &&
               (phase == TransferPhase::preparing || phase == TransferPhase::transferring))
        outgoing_ = true;
    recordHistory(p);
}

// Writes one history row per ended batch, although the engine goes on reporting the end on later
// polls. lastRecordedPhase_ is the guard: it takes the end's phase once the row is stored and is
// cleared when a batch gets under way. Whichever way it goes, receiveExport() follows.
void EngineSession::recordHistory(std::shared_ptr<Poll> p) {
    const TransferSnapshot& snap = p->snapshot;
    const TransferPhase phase = snap.phase;
    if (phase == TransferPhase::idle)
        lastRecordedPhase_ = TransferPhase::idle;
    if (phase == TransferPhase::preparing || phase == TransferPhase::transferring)
        lastRecordedPhase_.reset();
    // Two batches may end alike with no poll between them (a send the
    // receiver turns away at once, after one canceled here): an end that
    // lists other files than the batch recorded last is a batch of its own,
    // and what the earlier one moved is not its.
    const QStringList endedNames = snapshotNames(snap);
    // Example: a canceled batch with "a.txt" is recorded and the next poll shows canceled with
    // "b.txt": another batch. The same list, or an empty one on either side, counts as the same
    // end.
    const bool another = terminalPhase(phase) && lastRecordedPhase_ == phase &&
                         !endedNames.isEmpty() && !recordedNames_.isEmpty() &&
                         endedNames != recordedNames_;
    if (another)
        batchMoved_ = snap.progress > 0 || snap.chunksDone > 0;
    // Nothing ended, or this end is already recorded; the later steps still run.
    if (!terminalPhase(phase) || (lastRecordedPhase_ == phase && !another))
        return receiveExport(p);
    // A send canceled while it waited for its receiver to dial back also
    // fails the hub's own phase once its session is gone: that is the
    // recorded cancel's end, not a batch of its own.
    if (phase == TransferPhase::failed && lastRecordedPhase_ == TransferPhase::canceled &&
        !batchId_ && !transferHeadSession(snap)) {
        // Taking over the phase lets the following polls stop at the guard above instead of coming
        // through here again.
        lastRecordedPhase_ = phase;
        return receiveExport(p);
    }

    HistoryRowStatus rowStatus = phase == TransferPhase::completed ? HistoryRowStatus::success
                                 : phase == TransferPhase::failed  ? HistoryRowStatus::failed
                                                                   : HistoryRowStatus::canceled;
    TransferHistoryEntry e;
    e.peerName = snap.peerName.trimmed();
    // The dash keeps the row from having an empty name, and a title that falls back to the name
    // shows it too.
    if (e.peerName.isEmpty())
        e.peerName = QStringLiteral("—");
    const QString fp = snap.peerFingerprint.trimmed();
    bool peerTrustsUs = false;
    // The peer is matched by exact fingerprint among this poll's devices. If it is not listed the
    // row has no device id and the peer counts as not trusting this device.
    if (!fp.isEmpty())
        for (const DeviceInfo& d : p->devices)
            if (d.fingerprintSuffix == fp) {
                e.deviceId = d.id;
                peerTrustsUs = d.remoteTrusted;
                break;
            }
    QStringList names = snapshotNames(snap);
    // The engine may have let go of the batch's lists by its end.
    if (names.isEmpty())
        names = batchNames_;
    // Counts at least one file: an engine count of 0 falls back to the number of names, and with
    // no names to 1.
    e.fileCount = snap.fileCount >= 1 ? snap.fileCount : std::max<qint64>(1, names.size());
    // The remembered offer name is used only when the batch is known to be received; while the
    // direction is unset the comparison with false fails and no name is taken.
    const QString offerName = !p->status.inboundOfferName.trimmed().isEmpty()
                                  ? p->status.inboundOfferName
                              : outgoing_ == false ? offerName_
                                                   : QString();
    const std::optional<QString> primary = historyPrimaryFileName(
        offerName, snap.lastReceivePath, outboundXferPackDisplayName(p->status.outboundXferPack));
    QStringList kindNames = names;
    if (!snap.lastReceivePath.isEmpty())
        kindNames << snap.lastReceivePath;
    if (primary)
        kindNames << *primary;
    e.kind = historyFileKindFromNames(kindNames);
    e.fileNames = !names.isEmpty() ? names : primary ? QStringList{*primary} : QStringList{};
    // The first file name, else the peer's name. Three files starting with "a.txt", one of them
    // failed, give "3 · a.txt · fail 1".
    e.title = !e.fileNames.isEmpty() ? e.fileNames.first() : primary ? *primary : e.peerName;
    if (e.fileCount >= 2)
        e.title = QString::number(e.fileCount) + QStringLiteral(" · ") + e.title;
    // A failed batch keeps the general code even with failed files counted; the partial code marks
    // one that completed or was canceled with some files missing.
    if (phase == TransferPhase::failed)
        e.errorCode = QStringLiteral("E_TRANSFER_FAILED");
    else if (snap.failedFileCount >= 1)
        e.errorCode = QStringLiteral("E_PARTIAL_BATCH");
    if (snap.failedFileCount >= 1)
        e.title += QStringLiteral(" · fail ") + QString::number(snap.failedFileCount);

    // A batch that began and ended between two polls left no direction: the
    // engine's own session record, else where its files lie, tells it; a
    // received batch is never kept as sent (its paths would be sent again).
    bool outgoing = true;
    if (outgoing_) {
        outgoing = *outgoing_;
    } else if (!snap.sessions.isEmpty() && !snap.sessions.last().direction.isEmpty()) {
        outgoing = snap.sessions.last().direction == QLatin1String("outbound");
    } else if (ReceivedFilesResolver::looksLikeInboundReceive(snap)) {
        outgoing = false;
    }
    e.outgoing = outgoing;
    // The outcome is worked out from the end phase, direction, listed files, whether data moved,
    // and an end noted in the history under the peer's name and total bytes.
    e.outcome = historyOutcomeFor(
        {phase == TransferPhase::completed ? TransferEndFacts::Phase::completed
         : phase == TransferPhase::failed  ? TransferEndFacts::Phase::failed
                                           : TransferEndFacts::Phase::canceled,
         outgoing, snap.sessionPaths.size(), batchMoved_,
         history_.notedEnd(historyBatchKey(snap.peerName, snap.totalBytes)), peerTrustsUs});
    // A batch this device canceled is canceled, also where the engine
    // reported the cut it made as a failure.
    if (e.outcome == HistoryOutcome::canceledHere && rowStatus == HistoryRowStatus::failed) {
        rowStatus = HistoryRowStatus::canceled;
        e.errorCode.reset();
    }
    // A received batch is stored without paths, so its row offers nothing to send again.
    e.paths = outgoing ? snap.sessionPaths : QStringList{};
    e.totalBytes = snap.totalBytes;
    e.status = rowStatus;
    e.time = now();

    const TransferSessionSnap* head = transferHeadSession(snap);
    // A batch of its own that no poll saw under way has no id here: the one
    // kept is the batch recorded before, whose session the engine may have
    // listed for a while after its end, and whose row stays.
    const std::optional<QString> batchId = head && head->id && !head->id->isEmpty() ? head->id
                                           : another                                ? std::nullopt
                                                                                    : batchId_;
    // The same session ending once more is a further attempt, so its row replaces the newest one
    // instead of adding a second for the same batch.
    const bool again = batchId && batchId == recordedBatchId_;
    await(
        again ? history_.replaceNewest(e) : history_.add(e),
        [this, p, e, phase, rowStatus, batchId, endedNames] {
            // Only a batch that is in the history counts as recorded.
            lastRecordedPhase_ = phase;
            // When the end listed no names, those of the row stand in, so the next poll's
            // comparison for another batch has something to work with.
            recordedNames_ = endedNames.isEmpty() ? e.fileNames : endedNames;
            // The batch's memory is cleared only now that the row is stored; after a failed write
            // it is still there for the next try.
            outgoing_.reset();
            offerName_.clear();
            recordedBatchId_ = batchId;
            batchId_.reset();
            batchNames_.clear();
            // A batch the engine may try again keeps it, under its id.
            if (!batchId)
                batchMoved_ = false;
            if (seams_.services.telemetry)
                seams_.services.telemetry->recordTransfer(e.totalBytes, e.errorCode, e.fileCount,
                                                          e.outgoing, e.peerName,
                                                          toString(rowStatus));
            CrvnLog::xfer(
                QStringLiteral("history+ peer=") + e.peerName + QStringLiteral(" outgoing=") +
                bools(e.outgoing) + QStringLiteral(" bytes=") + QString::number(e.totalBytes) +
                QStringLiteral(" status=") + toString(rowStatus) + QStringLiteral(" outcome=") +
                (e.outcome ? toString(*e.outcome) : QStringLiteral("-")));
            receiveExport(p);
        },
        [this, p](const QString& error) {
            // The batch stays unrecorded, so the next poll writes it again; a
            // store that keeps failing (a full disk) costs only the history,
            // never the export, the trusted list or the screens' updates.
            stepFailed(QStringLiteral("history add: ") + error);
            receiveExport(p);
        });
}

// Hands received files to the export once per distinct batch and destination, then goes on to the
// trusted list.
void EngineSession::receiveExport(std::shared_ptr<Poll> p) {
    const TransferSnapshot& snap = p->snapshot;
    // A batch that ended short still delivered the files it lists: they are
    // whole and belong in the receive folder as much as a completed batch's.
    const bool delivered =
        snap.phase == TransferPhase::completed ||
        ((snap.phase == TransferPhase::failed || snap.phase == TransferPhase::canceled) &&
         !snap.sessionPaths.isEmpty());
    if (!seams_.receiveExport || !delivered ||
        !ReceivedFilesResolver::looksLikeInboundReceive(snap))
        return syncTrusted(p);
    // The key includes the receive folder and the gallery switch, so changing either while the
    // snapshot still shows the batch exports it again to the new place.
    QStringList parts{QString::number(snap.totalBytes), QString::number(snap.fileCount),
                      snap.lastReceivePath};
    parts += snap.sessionPaths;
    parts << settings_.receiveDirectory() << bools(settings_.saveToGallery());
    const QString key = parts.join(u'|');
    if (key == lastExportKey_)
        return syncTrusted(p);
    await(
        seams_.receiveExport(settings_, snap),
        [this, p, key](ReceiveExportResult r) {
            // With a retry pending the key stays unset, so the next poll that still shows the
            // batch exports it again.
            if (!r.retryPending)
                lastExportKey_ = key;
            CrvnLog::files(QStringLiteral("session receive export saved=") +
                           QString::number(r.savedPaths.size()) + QStringLiteral(" gallery=") +
                           QString::number(r.galleryCount) + QStringLiteral(" denied=") +
                           bools(r.denied) + QStringLiteral(" destinationError=") +
                           bools(r.destinationError.has_value()));
            syncTrusted(p);
        },
        [this, p](const QString& error) {
            // The key stays unset, so the next poll exports again.
            stepFailed(QStringLiteral("receive export: ") + error);
            syncTrusted(p);
        });
}

// Copies the engine's trusted devices to the store when they differ from the last copy. A failure
// is logged and the chain goes on.
void EngineSession::syncTrusted(std::shared_ptr<Poll> p) {
    auto failed = [this, p](const QString& error) {
        CrvnLog::engine(QStringLiteral("trusted sync failed: ") + error);
        usageReporting(p);
    };
    await(
        engine_.listTrusted(),
        [this, p, failed](QList<DeviceInfo> list) {
            QStringList parts;
            // Covers id, fingerprint, name and os in the engine's order, so a mere reordering also
            // triggers a sync.
            for (const DeviceInfo& d : list)
                parts << d.id + u':' + d.fingerprintSuffix + u':' + d.name + u':' +
                             d.os.value_or(QString());
            const QString sig = parts.join(u'|');
            if (sig == trustedSignature_)
                return usageReporting(p);
            await(
                trusted_.syncFromEngine(list),
                [this, p, sig] {
                    // Taken over only after the store accepted the list; a failed sync is
                    // therefore tried again on the next poll.
                    trustedSignature_ = sig;
                    usageReporting(p);
                },
                failed);
        },
        failed);
}

// Follows the analytics switch by starting or stopping the reports, then times the batch and
// reports its end. The batch part runs after the switch has taken effect, because a report needs
// the id that start() stores.
void EngineSession::usageReporting(std::shared_ptr<Poll> p) {
    TelemetryClient* usage = seams_.services.usage;
    const TransferPhase phase = p->snapshot.phase;
    auto batches = [this, p, usage, phase] {
        const qint64 nowMicros = now().toMSecsSinceEpoch() * 1000;
        if (activePhase(phase)) {
            // Set on the first poll that sees the batch active and left alone after that, so the
            // measured time is only as fine as the poll period. Pauses are included.
            if (!batchStartedAtMicros_)
                batchStartedAtMicros_ = nowMicros;
        } else if (batchStartedAtMicros_) {
            const qint64 started = *batchStartedAtMicros_;
            // Cleared for any end, so a canceled batch, which sends no report, does not lend its
            // start time to the next one.
            batchStartedAtMicros_.reset();
            if (usage && (phase == TransferPhase::completed || phase == TransferPhase::failed)) {
                const auto& sessions = p->snapshot.sessions;
                // The last session tells the direction; without one the batch is reported as
                // received.
                const QString kind =
                    !sessions.isEmpty() && sessions.last().direction == QLatin1String("outbound")
                        ? QStringLiteral("send")
                        : QStringLiteral("receive");
                // Microseconds to milliseconds: a difference of 2500000 gives 2500.
                usage->transferEvent(kind, std::chrono::milliseconds((nowMicros - started) / 1000),
                                     p->snapshot.fileCount, phase == TransferPhase::completed,
                                     p->snapshot.totalBytes);
            }
        }
        completionNotice(p);
    };
    const bool on = settings_.connectedSettings().analytics;
    auto failed = [this, batches](const QString& e) {
        stepFailed(QStringLiteral("usage reports: ") + e);
        batches();
    };
    // Without a local id there is nothing to register, so the flag stays off and a later poll
    // tries again. It is set before the call, so a failed start is not repeated while the switch
    // stays on.
    if (usage && on && !telemetryStarted_ && !p->status.localId.isEmpty()) {
        telemetryStarted_ = true;
        return await(usage->start(p->status), batches, failed);
    }
    // Acts only if reporting was started, so the service is told to stop once per switch-off and
    // not on each poll.
    if (usage && !on && telemetryStarted_) {
        telemetryStarted_ = false;
        return await(usage->stop(), batches, failed);
    }
    batches();
}

// Raises the foreground notice when a batch becomes active and lowers it when it ends.
// foregroundActive_ changes only after the call succeeded, so each change is made once.
void EngineSession::completionNotice(std::shared_ptr<Poll> p) {
    TransferForeground* fg = seams_.services.foreground;
    const TransferPhase phase = p->snapshot.phase;
    // The flag stays as it was, so the next poll tries again.
    auto failed = [this, p](const QString& e) {
        stepFailed(QStringLiteral("notification: ") + e);
        watchLine(p);
    };
    if (fg && activePhase(phase) && !foregroundActive_) {
        return await(
            fg->start(),
            [this, p] {
                foregroundActive_ = true;
                watchLine(p);
            },
            failed);
    }
    if (fg && !activePhase(phase) && foregroundActive_) {
        // Only a completed batch gets done(); failed, canceled and idle just take the notice down.
        return await(
            phase == TransferPhase::completed ? fg->done() : fg->stop(),
            [this, p] {
                foregroundActive_ = false;
                watchLine(p);
            },
            failed);
    }
    watchLine(p);
}

// Logs one line about the transfer while something is going on or the phase has just changed, and
// ends the poll.
void EngineSession::watchLine(std::shared_ptr<Poll> p) {
    const TransferPhase phase = p->snapshot.phase;
    const bool phaseChanged = lastWatchPhase_ != phase;
    const bool active = activePhase(phase) || p->status.inboundOfferPending;
    // On quiet polls this skips the engine's diagnostics call as well as the line.
    if (!phaseChanged && !active)
        return finish(p);
    lastWatchPhase_ = phase;
    // Takes the diagnostics event as text, empty when there is none. Both outcomes of the call
    // below end here, so finish() is reached in either case.
    auto write = [this, p, phaseChanged](const QString& event) {
        const TransferSnapshot& s = p->snapshot;
        const EngineStatus& st = p->status;
        // Only these fields: the status also carries pairing codes, which
        // never go into the log.
        const QString line =
            QStringLiteral("phase=") + toString(s.phase) + QStringLiteral(" progress=") +
            QString::number(s.progress, 'f', 2) + QStringLiteral(" files=") +
            QString::number(s.fileCount) + QStringLiteral(" bytes=") +
            QString::number(s.totalBytes) + QStringLiteral(" listen=") +
            QString::number(st.listenPort) + QStringLiteral(" local=") + st.localName +
            QStringLiteral(" offer=") +
            (st.inboundOfferPending
                 ? QStringLiteral("pending/") + QString::number(st.inboundOfferBytes) +
                       QStringLiteral("bytes")
                 : QStringLiteral("-")) +
            QStringLiteral(" evt=") + (event.isEmpty() ? QStringLiteral("-") : event);
        // An unchanged line is not repeated, which keeps a stalled transfer from filling the log;
        // a change of phase is written regardless.
        if (line != lastWatchLine_ || phaseChanged) {
            lastWatchLine_ = line;
            CrvnLog::xfer(line);
        }
        finish(p);
    };
    await(
        engine_.exportDiagnostics(),
        [write](QString text) {
            // With the multiline option the dollar sign matches at a line's end, so the capture is
            // the rest of that one line and not of the whole text.
            static const QRegularExpression re(QStringLiteral("last_mdns_event=(.*)$"),
                                               QRegularExpression::MultilineOption);
            const QRegularExpressionMatch m = re.match(text);
            write(m.hasMatch() ? m.captured(1).trimmed() : QString());
        },
        [write](const QString& error) {
            CrvnLog::e(QStringLiteral("engine"),
                       QStringLiteral("transfer diagnostics probe failed: ") + error);
            write(QString());
        });
}

// Ends a poll whose reads succeeded. The signatures are taken over first, then inFlight_ is
// cleared before changed() goes out, so a slot that calls tick() gets a new poll instead of the
// old future. Those waiting on the future are released last.
void EngineSession::finish(std::shared_ptr<Poll> p) {
    deviceSignature_ = p->deviceSig;
    statusSignature_ = p->statusSig;
    snapshotSignature_ = p->snapshotSig;
    inFlight_.reset();
    if (p->changed)
        Q_EMIT changed();
    p->promise.finish();
}

// Logs a failed side step only; the caller has to continue the chain itself.
void EngineSession::stepFailed(const QString& error) {
    CrvnLog::e(QStringLiteral("engine"), QStringLiteral("EngineSession.tick failed: ") + error);
}

// Ends a poll whose reads failed. The published state and the signatures stay as they were, and
// the future finishes normally, so a caller of tick() does not learn of the failure from it.
void EngineSession::fail(std::shared_ptr<Poll> p, const QString& error) {
    CrvnLog::e(QStringLiteral("engine"), QStringLiteral("EngineSession.tick failed: ") + error);
    inFlight_.reset();
    p->promise.finish();
}

}  // namespace crvn::ui
