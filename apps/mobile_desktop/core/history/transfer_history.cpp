/*
 * Keeps the list of finished transfers, newest first, and works out how each one ended and how
 * that is worded. The free functions turn end facts into an outcome, an outcome into text, and
 * file names into a kind; an entry converts itself to and from one JSON row. noteEnd remembers
 * that this device ended a batch, notedEnd reads that back, and recording the batch drops the
 * note. With an AppDataStore a new entry is written there first and enters entries_ only when the
 * write succeeds; without one the list lives in memory. Rows from the store come in through load
 * or bindStore.
 */
#include "transfer_history.h"

#include <QFutureWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPromise>
#include <QSet>
#include <QTimer>
#include <algorithm>
#include <array>

#include "../db/app_data_store.h"

using namespace Qt::Literals::StringLiterals;

namespace crvn::ui {

namespace {

// The position of a name is the value of its enumerator, so the order must match HistoryRowStatus.
// The names are also written into stored rows: after a rename, fromJson would reject the rows that
// hold the old name.
constexpr std::array kStatusNames{"success", "failed", "canceled"};
// Same rule as kStatusNames: order follows HistoryFileKind, and a stored row with an unknown kind
// is dropped.
constexpr std::array kKindNames{"image", "video", "audio", "document", "mixed"};
// Order follows HistoryOutcome. toString indexes this array without a bounds check, so a new
// enumerator needs its name here at the same position.
constexpr std::array kOutcomeNames{"completed",        "failed",         "canceled",
                                   "canceledHere",     "canceledByPeer", "declinedHere",
                                   "declinedTimeout",  "declinedByPeer", "notAccepted",
                                   "refusedUntrusted", "senderStopped",  "unreachable"};

QJsonArray toArray(const QStringList& list) {
    QJsonArray a;
    for (const QString& s : list)
        a.append(s);
    return a;
}

// A value that is missing or not an array gives an empty list. An element that is not a string
// becomes an empty string, so the number of elements is kept.
QStringList fromArray(const QJsonValue& v) {
    QStringList out;
    for (const QJsonValue& e : v.toArray())
        out << e.toString();
    return out;
}

// Matches exactly, case included, and casts the index of the match: "failed" in kStatusNames is
// index 1. The caller names E, while N is deduced from the array.
template <typename E, std::size_t N>
std::optional<E> enumFrom(const std::array<const char*, N>& names, const QString& text) {
    for (std::size_t i = 0; i < N; ++i)
        if (text == QLatin1String(names[i]))
            return static_cast<E>(i);
    return std::nullopt;
}

// Without a slash lastIndexOf gives -1, so mid(0) returns the whole text. "a/b.jpg" gives "b.jpg",
// and "a/" gives an empty string.
QString afterLastSlash(const QString& s) {
    return s.mid(s.lastIndexOf(u'/') + 1);
}

}  // namespace

QString toString(HistoryRowStatus status) {
    return QLatin1String(kStatusNames[static_cast<std::size_t>(status)]);
}

QString toString(HistoryFileKind kind) {
    return QLatin1String(kKindNames[static_cast<std::size_t>(kind)]);
}

QString toString(HistoryOutcome outcome) {
    return QLatin1String(kOutcomeNames[static_cast<std::size_t>(outcome)]);
}

// Empty or unknown text gives no value, which lets effectiveOutcome fall back to the row's status.
std::optional<HistoryOutcome> historyOutcomeFromString(const QString& text) {
    return enumFrom<HistoryOutcome>(kOutcomeNames, text);
}

// The switch has no default, so a compiler that checks enum switches can point out a status that
// was added but not handled.
HistoryOutcome outcomeOfStatus(HistoryRowStatus status) {
    switch (status) {
        case HistoryRowStatus::success:
            return HistoryOutcome::completed;
        case HistoryRowStatus::failed:
            return HistoryOutcome::failed;
        case HistoryRowStatus::canceled:
            break;
    }
    return HistoryOutcome::canceled;
}

// Both texts are UTF-8 literals and zh picks one. A new outcome needs a case here, otherwise its
// label is empty.
QString historyOutcomeLabel(HistoryOutcome outcome, bool zh) {
    const auto t = [zh](const char* en, const char* cn) {
        return zh ? QString::fromUtf8(cn) : QString::fromUtf8(en);
    };
    switch (outcome) {
        case HistoryOutcome::completed:
            return t("Completed", "已完成");
        case HistoryOutcome::failed:
            return t("Failed", "失败");
        case HistoryOutcome::canceled:
            return t("Canceled", "已取消");
        case HistoryOutcome::canceledHere:
            return t("Canceled by you", "已由你取消");
        case HistoryOutcome::canceledByPeer:
            return t("Canceled by the receiver", "接收方已取消");
        case HistoryOutcome::declinedHere:
            return t("Declined by you", "已由你拒绝");
        case HistoryOutcome::declinedTimeout:
            return t("Declined: no response", "超时未响应，已拒绝");
        case HistoryOutcome::declinedByPeer:
            return t("Declined by the receiver", "对方已拒绝");
        case HistoryOutcome::notAccepted:
            return t("Not accepted by the receiver", "对方未接收");
        case HistoryOutcome::refusedUntrusted:
            return t("Refused: no longer trusted", "被拒绝：对方不再信任本机");
        case HistoryOutcome::senderStopped:
            return t("Sender stopped or link lost", "发送方已停止或连接已中断");
        case HistoryOutcome::unreachable:
            return t("Failed: device unreachable", "失败：无法连接对方设备");
    }
    return {};
}

// Drops the detail of who or why: all three declined outcomes share one word, as do the two
// cancels that name a side. Here unreachable reads the same as a plain failure.
QString historyOutcomeBrief(HistoryOutcome outcome, bool zh) {
    const auto t = [zh](const char* en, const char* cn) {
        return zh ? QString::fromUtf8(cn) : QString::fromUtf8(en);
    };
    switch (outcome) {
        case HistoryOutcome::canceledHere:
        case HistoryOutcome::canceledByPeer:
            return t("Canceled", "已取消");
        case HistoryOutcome::declinedHere:
        case HistoryOutcome::declinedTimeout:
        case HistoryOutcome::declinedByPeer:
            return t("Declined", "已拒绝");
        case HistoryOutcome::notAccepted:
            return t("Not accepted", "未被接收");
        case HistoryOutcome::refusedUntrusted:
            return t("Refused", "被拒绝");
        case HistoryOutcome::senderStopped:
            return t("Stopped", "已中断");
        case HistoryOutcome::unreachable:
            return t("Failed", "失败");
        // Completed, failed and canceled have no shorter form, and an outcome added later also
        // shows its full label until it gets a case above.
        default:
            break;
    }
    return historyOutcomeLabel(outcome, zh);
}

// Empty text means there is no advice to show. The two outcomes with a hint are the ones
// outcomeAsksToPairAgain accepts, so change both together.
QString historyOutcomeHint(HistoryOutcome outcome, bool zh) {
    switch (outcome) {
        case HistoryOutcome::notAccepted:
            return zh ? QStringLiteral("对方拒绝了接收，或已不再信任本机。若一直如此，请重新配对。")
                      : QStringLiteral(
                            "The receiver declined it, or no longer trusts this device. "
                            "If this keeps happening, pair again.");
        case HistoryOutcome::refusedUntrusted:
            return zh ? QStringLiteral("对方已不再信任本机：请重新配对。")
                      : QStringLiteral("The other device no longer trusts this one: pair again.");
        default:
            break;
    }
    return {};
}

bool outcomeAsksToPairAgain(HistoryOutcome outcome) {
    return outcome == HistoryOutcome::notAccepted || outcome == HistoryOutcome::refusedUntrusted;
}

// Identifies a batch by peer and size only: " Bob " with 1500 bytes gives "Bob|1500", and a blank
// name gives a dash in its place. Two batches of equal size with the same peer share a key, which
// is one reason why notes expire.
QString historyBatchKey(const QString& peerName, qint64 totalBytes) {
    const QString name = peerName.trimmed();
    return (name.isEmpty() ? u"—"_s : name) + u'|' + QString::number(totalBytes);
}

// The order of the tests decides the result. A receive that the engine reports as failed but that
// was canceled here is canceledHere, not senderStopped. An unnoted send in neither the completed
// nor the failed phase, with reached 0 and moved false, is declinedByPeer if the peer trusts us
// and notAccepted if not.
HistoryOutcome historyOutcomeFor(const TransferEndFacts& f) {
    using Phase = TransferEndFacts::Phase;
    if (f.phase == Phase::completed)
        return HistoryOutcome::completed;
    // This device's own cancel, whatever the engine made of the end (a
    // receive it stops reads as failed there).
    if (f.notedHere == HistoryOutcome::canceledHere)
        return HistoryOutcome::canceledHere;
    // A failed phase outranks the remaining notes, so a noted decline counts only when the phase
    // is not failed.
    if (f.phase == Phase::failed)
        return f.outgoing ? HistoryOutcome::unreachable : HistoryOutcome::senderStopped;
    if (f.notedHere)
        return *f.notedHere;
    // A receive this device did not end: the sender may have stopped it, or
    // the engine; nothing here says which.
    if (!f.outgoing)
        return HistoryOutcome::canceled;
    // Every cancel of this device is noted, so a send that had moved files
    // (or bytes, in an earlier attempt that the receiver then turned away)
    // was stopped by the receiver.
    if (f.reached > 0 || f.moved)
        return HistoryOutcome::canceledByPeer;
    // A send that ended before any file moved, and not by this device: the
    // receiver said no. Only a peer known to trust us said no by declining;
    // otherwise it may as well have refused us as untrusted.
    return f.peerTrustsUs ? HistoryOutcome::declinedByPeer : HistoryOutcome::notAccepted;
}

// Judges by the text after the last dot, in lower case: "Photo.JPG" is an image, while "a.tar.gz"
// is looked up as "gz" and is other. A name without a dot has an empty extension, which is in none
// of the sets.
ReceiveFileKind receiveFileKindForName(const QString& name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString ext = dot < 0 ? QString() : name.mid(dot + 1).toLower();
    // The sets are function statics, built on the first call and reused after that.
    static const QSet<QString> image{u"png"_s,  u"jpg"_s,  u"jpeg"_s, u"gif"_s,
                                     u"webp"_s, u"heic"_s, u"heif"_s, u"bmp"_s};
    static const QSet<QString> video{u"mp4"_s, u"mov"_s, u"mkv"_s, u"webm"_s,
                                     u"m4v"_s, u"avi"_s, u"3gp"_s};
    static const QSet<QString> audio{u"mp3"_s, u"wav"_s, u"aac"_s, u"m4a"_s, u"flac"_s, u"ogg"_s};
    static const QSet<QString> document{u"pdf"_s, u"doc"_s,  u"docx"_s, u"xls"_s, u"xlsx"_s,
                                        u"ppt"_s, u"pptx"_s, u"txt"_s,  u"md"_s,  u"zip"_s};
    if (image.contains(ext))
        return ReceiveFileKind::image;
    if (video.contains(ext))
        return ReceiveFileKind::video;
    if (audio.contains(ext))
        return ReceiveFileKind::audio;
    if (document.contains(ext))
        return ReceiveFileKind::document;
    return ReceiveFileKind::other;
}

// Gives a specific kind only if all recognized names agree. "a.jpg" and "b.png" give image,
// "a.jpg" and "c.mp4" give mixed. Names of kind other are ignored, so "a.jpg" with "x.bin" is
// still image.
HistoryFileKind historyFileKindFromNames(const QStringList& names) {
    QSet<ReceiveFileKind> kinds;
    for (const QString& n : names) {
        const QString base = afterLastSlash(n);
        if (base.isEmpty())
            continue;
        const ReceiveFileKind k = receiveFileKindForName(base);
        if (k != ReceiveFileKind::other)
            kinds.insert(k);
    }
    // Covers both ends: no recognized name at all, and more than one kind. Past this line the set
    // has exactly one element, so begin() can be dereferenced.
    if (kinds.size() != 1)
        return HistoryFileKind::mixed;
    switch (*kinds.begin()) {
        case ReceiveFileKind::image:
            return HistoryFileKind::image;
        case ReceiveFileKind::video:
            return HistoryFileKind::video;
        case ReceiveFileKind::audio:
            return HistoryFileKind::audio;
        case ReceiveFileKind::document:
            return HistoryFileKind::document;
        // Never inserted above; the case only makes the switch complete.
        case ReceiveFileKind::other:
            break;
    }
    return HistoryFileKind::mixed;
}

// The first non-empty source wins: the received path, then the offer, then the pack. Only the path
// is cut down to its last part.
std::optional<QString> historyPrimaryFileName(const QString& offerName,
                                              const QString& lastReceivePath,
                                              const QString& packName) {
    if (!lastReceivePath.isEmpty())
        return afterLastSlash(lastReceivePath);
    if (!offerName.isEmpty())
        return offerName;
    if (!packName.isEmpty())
        return packName;
    return std::nullopt;
}

// The name is what follows the third bar and may itself contain bars, so the rest is joined again:
// "a|b|c|x|y.txt" gives "x|y.txt". With three fields or fewer there is no name and the result is
// empty.
QString outboundXferPackDisplayName(const QString& pack) {
    if (pack.isEmpty())
        return {};
    const QStringList parts = pack.split(u'|');
    if (parts.size() <= 3)
        return {};
    return parts.mid(3).join(u'|');
}

// Works on a copy and leaves fileCount alone, so after capping it can be larger than the number of
// stored names. Lengths are counted in UTF-16 units, as QString does.
TransferHistoryEntry TransferHistoryEntry::withNamesCapped() const {
    TransferHistoryEntry e = *this;
    const auto cap = [](QStringList& list) {
        if (list.size() > kMaxStoredNames)
            list.erase(list.begin() + kMaxStoredNames, list.end());
        for (QString& s : list)
            if (s.size() > kMaxStoredNameChars)
                s.truncate(kMaxStoredNameChars);
    };
    cap(e.fileNames);
    cap(e.paths);
    if (e.title.size() > kMaxStoredNameChars)
        e.title.truncate(kMaxStoredNameChars);
    if (e.peerName.size() > kMaxStoredNameChars)
        e.peerName.truncate(kMaxStoredNameChars);
    return e;
}

// Rows without a recorded outcome get the plain one that matches their status.
HistoryOutcome TransferHistoryEntry::effectiveOutcome() const {
    return outcome.value_or(outcomeOfStatus(status));
}

QString TransferHistoryEntry::sizeLabel() const {
    const qint64 n = totalBytes;
    if (n < 1024)
        return QString::number(n) + QStringLiteral(" B");
    if (n < 1'048'576)
        return QString::number(double(n) / 1024.0, 'f', 1) + QStringLiteral(" KB");
    if (n > 1'073'741'823)
        return QString::number(double(n) / 1'073'741'824.0, 'f', 2) + QStringLiteral(" GB");
    return QString::number(double(n) / 1'048'576.0, 'f', 1) + QStringLiteral(" MB");
}

// An invalid now means the current time. Both times are converted to local time before the dates
// are compared, so a row from 23:59 viewed at 00:01 already shows its date.
QString TransferHistoryEntry::timeLabel(const QDateTime& now) const {
    const QDateTime local = time.toLocalTime();
    const QDate today = (now.isValid() ? now : QDateTime::currentDateTime()).toLocalTime().date();
    const QString hm = local.toString(QStringLiteral("HH:mm"));
    if (local.date() == today)
        return hm;
    return local.toString(QStringLiteral("MM-dd")) + u' ' + hm;
}

// The time is stored as milliseconds since the epoch. Optional fields are left out when unset,
// which is how fromJson tells unset from empty.
QByteArray TransferHistoryEntry::toJson() const {
    QJsonObject o{
        {u"peerName"_s, peerName},
        {u"outgoing"_s, outgoing},
        {u"totalBytes"_s, totalBytes},
        {u"status"_s, toString(status)},
        {u"time"_s, time.toMSecsSinceEpoch()},
        {u"fileCount"_s, fileCount},
        {u"kind"_s, toString(kind)},
        {u"title"_s, title},
        {u"fileNames"_s, toArray(fileNames)},
        {u"paths"_s, toArray(paths)},
    };
    if (deviceId)
        o.insert(u"deviceId"_s, *deviceId);
    if (errorCode)
        o.insert(u"errorCode"_s, *errorCode);
    if (outcome)
        o.insert(u"outcome"_s, toString(*outcome));
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Only a text that is not a JSON object, or an unknown status or kind, rejects the row. Other
// missing fields take defaults: outgoing becomes true, and lists and texts become empty.
std::optional<TransferHistoryEntry> TransferHistoryEntry::fromJson(const QByteArray& text) {
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    const auto status = enumFrom<HistoryRowStatus>(kStatusNames, o.value(u"status").toString());
    const auto kind = enumFrom<HistoryFileKind>(kKindNames, o.value(u"kind").toString());
    if (!status || !kind)
        return std::nullopt;
    TransferHistoryEntry e;
    e.peerName = o.value(u"peerName").toString();
    if (o.value(u"deviceId").isString())
        e.deviceId = o.value(u"deviceId").toString();
    e.outgoing = o.value(u"outgoing").toBool(true);
    e.totalBytes = o.value(u"totalBytes").toInteger();
    e.status = *status;
    e.time = QDateTime::fromMSecsSinceEpoch(o.value(u"time").toInteger());
    if (o.value(u"errorCode").isString())
        e.errorCode = o.value(u"errorCode").toString();
    // A missing, zero or negative count reads as 1.
    e.fileCount = std::max<qint64>(1, o.value(u"fileCount").toInteger());
    e.kind = *kind;
    e.title = o.value(u"title").toString();
    e.fileNames = fromArray(o.value(u"fileNames"));
    e.paths = fromArray(o.value(u"paths"));
    // Rows kept before outcomes were recorded, or by a newer build that
    // knows more outcomes, read by their status.
    e.outcome = historyOutcomeFromString(o.value(u"outcome").toString());
    return e;
}

// A null data pointer is allowed and keeps the history in memory until bindStore supplies a store.
TransferHistoryStore::TransferHistoryStore(std::shared_ptr<AppDataStore> data, QObject* parent)
    : QObject(parent), data_(std::move(data)) {}

std::unique_ptr<TransferHistoryStore> TransferHistoryStore::unbound() {
    return std::make_unique<TransferHistoryStore>(nullptr);
}

// There is one slot, so a new note replaces the previous one even if that was for another batch.
// The time comes from clock_, the same source notedEnd measures the age with.
void TransferHistoryStore::noteEnd(HistoryOutcome outcome, const QString& batchKey) {
    note_ = TransferEndNote{outcome, batchKey, clock_()};
}

// Only looks at the note and does not use it up, so repeated calls give the same answer until it
// expires or put clears it.
std::optional<HistoryOutcome> TransferHistoryStore::notedEnd(const QString& batchKey) const {
    if (!note_ || note_->batchKey != batchKey)
        return std::nullopt;
    const qint64 age = note_->at.secsTo(clock_());
    // A negative age means the clock was set back after the note; its real age is then unknown, so
    // it does not count. An age of exactly kNoteLifetimeSecs still does.
    if (age < 0 || age > kNoteLifetimeSecs)
        return std::nullopt;
    return note_->outcome;
}

QFuture<void> TransferHistoryStore::add(const TransferHistoryEntry& entry) {
    return put(entry, false);
}

QFuture<void> TransferHistoryStore::replaceNewest(const TransferHistoryEntry& entry) {
    return put(entry, true);
}

// Names are capped once, before either path, so the list and the store hold the same entry.
QFuture<void> TransferHistoryStore::put(const TransferHistoryEntry& given, bool replace) {
    const TransferHistoryEntry entry = given.withNamesCapped();
    // Captures the entry by value, because with a store it runs after put has returned.
    auto insert = [this, entry, replace] {
        // The batch the note was for is recorded: it ends no later batch.
        if (note_ && note_->batchKey == historyBatchKey(entry.peerName, entry.totalBytes))
            note_.reset();
        // With an empty list there is nothing to replace, and the entry is simply added.
        if (replace && !entries_.isEmpty())
            entries_.removeFirst();
        entries_.prepend(entry);
        // The newest entry is at the front, so the ones beyond the limit are dropped from the
        // back, oldest first.
        while (entries_.size() > kMaxEntries)
            entries_.removeLast();
        Q_EMIT changed();
    };
    if (!data_) {
        insert();
        return QtFuture::makeReadyFuture();
    }
    // Shown once it is kept: a failed write leaves the list as it was, so
    // the caller can try the same entry again without a duplicate.
    const QFuture<void> write = replace ? data_->replaceNewestHistoryEntry(entry.toJson())
                                        : data_->addHistoryEntry(entry.toJson());
    // The promise is shared because the finished handler needs it after this method has returned
    // its future. If this store is destroyed first, the handler never runs and the dropped promise
    // cancels that future.
    auto done = std::make_shared<QPromise<void>>();
    done->start();
    // The watcher delivers its signal through this object's thread, so entries_ is changed there
    // and not on the thread that did the write.
    auto* watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcher<void>::finished, this, [watcher, write, done, insert] {
        watcher->deleteLater();
        try {
            // The write has already finished, so this does not block; it is called because it
            // rethrows an exception the write stored. The copy is needed since waitForFinished is
            // not const and the captured future is.
            QFuture<void>(write).waitForFinished();
            insert();
        } catch (...) {
            done->setException(std::current_exception());
        }
        // Reached after success and failure alike; without it the returned future would never
        // finish.
        done->finish();
    });
    // Set only after connecting, so that the signal is not missed when the write is already done.
    watcher->setFuture(write);
    return done->future();
}

// Unlike put, this empties the list and signals before the store has answered, so a failed clear
// does not bring the rows back. A pending end note is kept.
QFuture<void> TransferHistoryStore::clear() {
    entries_.clear();
    Q_EMIT changed();
    if (!data_)
        return QtFuture::makeReadyFuture();
    return data_->clearHistory();
}

// Blocks the calling thread until the rows are read, so entries_ is already filled when the
// finished future is returned.
QFuture<void> TransferHistoryStore::load() {
    if (!data_)
        return QtFuture::makeReadyFuture();
    // The store keeps them oldest first; the newest hundred are ours.
    takeRows(data_->loadHistory().result());
    return QtFuture::makeReadyFuture();
}

// Takes rows the caller has already read, so nothing blocks here as it does in load. With a null
// store the current entries stay and later ones are kept in memory only.
void TransferHistoryStore::bindStore(std::shared_ptr<AppDataStore> data,
                                     const QList<QByteArray>& kept) {
    data_ = std::move(data);
    if (data_)
        takeRows(kept);
}

// Needs data_ to be set. The timer's lambda holds its own shared pointer, so the store it trims
// stays alive until then even if data_ is rebound.
void TransferHistoryStore::takeRows(const QList<QByteArray>& kept) {
    // A table an older build let grow is cut down once start-up is over, on
    // the store's own thread: nothing that start-up waits for queues behind it.
    QTimer::singleShot(0, this, [data = data_] { data->trimHistory(); });
    QList<TransferHistoryEntry> loaded;
    // Walks from the newest row back. Unreadable rows are skipped and do not count toward the
    // limit: of r1, r2 and a broken third row, the list becomes r2, r1.
    for (auto it = kept.crbegin(); it != kept.crend() && loaded.size() < kMaxEntries; ++it)
        if (auto e = TransferHistoryEntry::fromJson(*it))
            loaded << *e;
    // Replaces the list instead of merging, so entries added in memory before a store was bound
    // are gone from it.
    entries_ = loaded;
    Q_EMIT changed();
}

}  // namespace crvn::ui
