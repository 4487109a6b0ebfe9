#pragma once

#include <QDateTime>
#include <QFuture>
#include <QList>
#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace crvn::ui {

class AppDataStore;

enum class HistoryRowStatus { success, failed, canceled };
QString toString(HistoryRowStatus status);

// How a batch ended, as far as this device can tell. completed, failed and
// canceled are the statuses themselves, for rows that know no more (rows
// kept before outcomes were recorded read as these).
enum class HistoryOutcome {
    completed,
    failed,
    canceled,
    canceledHere,      // this device's user canceled it
    canceledByPeer,    // the other device stopped it after files had moved
    declinedHere,      // this device's user declined the offer
    declinedTimeout,   // this device declined the offer when nobody answered
    declinedByPeer,    // the receiver declined it; it still trusts this device
    notAccepted,       // the receiver declined it, or refused this device as no longer trusted
    refusedUntrusted,  // the engine said the receiver no longer trusts this device
    // A receive that ended short and not by this device: the wire does not
    // tell the sender's cancel from a lost connection.
    senderStopped,
    // A send that ended short and not by this device or a refusal: the
    // receiver stopped answering (gone, or the link cut).
    unreachable,
};
QString toString(HistoryOutcome outcome);
std::optional<HistoryOutcome> historyOutcomeFromString(const QString& text);
HistoryOutcome outcomeOfStatus(HistoryRowStatus status);
// The outcome as a row shows it, and the advice that goes with it (empty
// when there is none), in English or Chinese.
QString historyOutcomeLabel(HistoryOutcome outcome, bool chinese);
// A word or two of it, for a narrow status column.
QString historyOutcomeBrief(HistoryOutcome outcome, bool chinese);
QString historyOutcomeHint(HistoryOutcome outcome, bool chinese);
// Whether pairing again with the batch's device is what the outcome asks for.
bool outcomeAsksToPairAgain(HistoryOutcome outcome);

// What a screen of this device did to end a batch, until the batch is recorded.
struct TransferEndNote {
    HistoryOutcome outcome = HistoryOutcome::canceledHere;
    QString batchKey;
    QDateTime at;
};
// The key that ties a note to the batch it ended: the peer and the bytes
// offered, which the offer and the batch's snapshots all carry.
QString historyBatchKey(const QString& peerName, qint64 totalBytes);

struct TransferEndFacts {
    enum class Phase { completed, failed, canceled };
    Phase phase = Phase::completed;
    bool outgoing = true;
    // Files the engine reached in the batch.
    qint64 reached = 0;
    // Bytes moved in the batch at some point (a send only moves them once
    // the receiver took it), also when a later attempt started afresh.
    bool moved = false;
    // What this device did, when a screen noted it for this batch.
    std::optional<HistoryOutcome> notedHere;
    // The engine's last answer from the peer said it trusts this device. Its
    // absence proves nothing: the answer also lapses while a transfer holds
    // the peer's only connection.
    bool peerTrustsUs = false;
};
HistoryOutcome historyOutcomeFor(const TransferEndFacts& facts);

enum class HistoryFileKind { image, video, audio, document, mixed };
QString toString(HistoryFileKind kind);

enum class ReceiveFileKind { image, video, audio, document, other };
ReceiveFileKind receiveFileKindForName(const QString& name);

// One finished transfer batch.
struct TransferHistoryEntry {
    QString peerName;
    std::optional<QString> deviceId;
    bool outgoing = true;
    qint64 totalBytes = 0;
    HistoryRowStatus status = HistoryRowStatus::success;
    QDateTime time;
    std::optional<QString> errorCode;
    qint64 fileCount = 1;
    HistoryFileKind kind = HistoryFileKind::mixed;
    QString title;
    QStringList fileNames;
    QStringList paths;
    std::optional<HistoryOutcome> outcome;

    // A row keeps this many names and paths, each at most this long (a path
    // the platform takes); fileCount still tells the whole batch.
    static constexpr int kMaxStoredNames = 2000;  // as many as a row is read back with
    static constexpr int kMaxStoredNameChars = 4096;
    TransferHistoryEntry withNamesCapped() const;

    // The recorded outcome, else the one the status gives.
    HistoryOutcome effectiveOutcome() const;
    QString sizeLabel() const;
    // now: the local time "today" is taken from; the current time when invalid.
    QString timeLabel(const QDateTime& now = {}) const;

    QByteArray toJson() const;
    static std::optional<TransferHistoryEntry> fromJson(const QByteArray& text);

    bool operator==(const TransferHistoryEntry&) const = default;
};

HistoryFileKind historyFileKindFromNames(const QStringList& names);
std::optional<QString> historyPrimaryFileName(const QString& offerName,
                                              const QString& lastReceivePath,
                                              const QString& packName);
QString outboundXferPackDisplayName(const QString& pack);

// The finished batches, newest first, at most kMaxEntries. A bound store
// mirrors every change into the data store.
class TransferHistoryStore : public QObject {
    Q_OBJECT
  public:
    static constexpr int kMaxEntries = 100;

    explicit TransferHistoryStore(std::shared_ptr<AppDataStore> data, QObject* parent = nullptr);
    static std::unique_ptr<TransferHistoryStore> unbound();

    // Completes once the data store has the entry; the list has it at once.
    // Its names are capped as withNamesCapped says.
    virtual QFuture<void> add(const TransferHistoryEntry& entry);
    // The same for a batch whose row is the newest one (the engine tried it
    // again and it ended anew): the entry takes that row's place.
    virtual QFuture<void> replaceNewest(const TransferHistoryEntry& entry);
    QFuture<void> clear();
    QFuture<void> load();
    // Made before the store opened: binds it and takes the rows read from it
    // (oldest first, as loadHistory gives them).
    void bindStore(std::shared_ptr<AppDataStore> data, const QList<QByteArray>& kept);
    QList<TransferHistoryEntry> items() const { return entries_; }

    // Screens note what they did to end the current batch; the note lives
    // until a batch with its key is recorded, or kNoteLifetime has passed.
    static constexpr qint64 kNoteLifetimeSecs = 600;
    void noteEnd(HistoryOutcome outcome, const QString& batchKey);
    std::optional<HistoryOutcome> notedEnd(const QString& batchKey) const;
    // The notes' clock; the wall clock unless a test sets one.
    void setClock(std::function<QDateTime()> clock) { clock_ = std::move(clock); }

  Q_SIGNALS:
    void changed();

  private:
    QFuture<void> put(const TransferHistoryEntry& entry, bool replace);
    void takeRows(const QList<QByteArray>& kept);

    std::shared_ptr<AppDataStore> data_;
    QList<TransferHistoryEntry> entries_;
    std::optional<TransferEndNote> note_;
    std::function<QDateTime()> clock_ = [] { return QDateTime::currentDateTimeUtc(); };
};

}  // namespace crvn::ui
