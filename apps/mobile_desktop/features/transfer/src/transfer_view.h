#pragma once

#include <QtQml/qqmlregistration.h>

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QVariant>
#include <optional>

#include "core/engine/engine_records.h"
#include "core/history/transfer_history.h"
#include "transfer_row_model.h"
#include "transfer_rules.h"

class QQmlEngine;

namespace crvn::ui {

// A snapshot as the session hands it to QML (its JSON keys), back as a record.
std::optional<TransferSnapshot> snapshotFromVariant(const QVariant& v);
QVariant snapshotToVariant(const TransferSnapshot& s);

// A snapshot as its batch's recorded end tells it: a send this device cut,
// which the engine may report as a failure, is the cancel the history
// recorded, and the file the cut stopped is not a failed one. (A receive
// keeps its phase: which of its files landed is read for a failed one.)
TransferSnapshot endedAsRecorded(TransferSnapshot s,
                                 const std::optional<TransferHistoryEntry>& recorded);

// Everything the transfer screens show of one snapshot, derived once
// whenever the snapshot changes (never again for each read: a batch of
// thousands of files is walked once per change). Rows go to QML as models;
// what a row needs of the disk (has its file landed, how large is it) is
// read off the UI thread and shown once it is known. Texts that differ by
// language are left to QML; numbers and units come from here.
class TransferView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariant snapshot READ snapshot WRITE setSnapshot NOTIFY changed)
    // An object whose `snapshot` the view follows (the engine session, or a
    // stand-in for it). Every view of one source shares one reading of each
    // snapshot: it is parsed, looked up on disk and turned into rows once,
    // however many screens show it.
    Q_PROPERTY(QObject* source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(bool hasSnapshot READ hasSnapshot NOTIFY changed)
    Q_PROPERTY(QString phase READ phase NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(int percent READ percent NOTIFY changed)
    Q_PROPERTY(bool paused READ paused NOTIFY changed)
    Q_PROPERTY(bool retrying READ retrying NOTIFY changed)
    Q_PROPERTY(bool active READ active NOTIFY changed)
    Q_PROPERTY(bool inbound READ inbound NOTIFY changed)
    // The rows as plain lists, copied once per change (tests, small lists).
    Q_PROPERTY(QVariantList centreRows READ centreRows NOTIFY changed)
    Q_PROPERTY(QVariantList queueRows READ queueRows NOTIFY changed)
    // The transfer centre's rows, all of them and its first six.
    Q_PROPERTY(crvn::ui::TransferRowModel* centreModel READ centreModel NOTIFY sourceChanged)
    Q_PROPERTY(crvn::ui::TransferRowModel* centreHead READ centreHead NOTIFY sourceChanged)
    // The queue screen's rows.
    Q_PROPERTY(crvn::ui::TransferRowModel* queueModel READ queueModel NOTIFY sourceChanged)
    Q_PROPERTY(QVariantList centreSlices READ centreSlices NOTIFY changed)
    Q_PROPERTY(QVariantList summarySlices READ summarySlices NOTIFY changed)
    Q_PROPERTY(QString totalText READ totalText NOTIFY changed)
    Q_PROPERTY(QString centreSpeed READ centreSpeed NOTIFY changed)
    Q_PROPERTY(bool hasEta READ hasEta NOTIFY changed)
    Q_PROPERTY(qint64 etaMinutes READ etaMinutes NOTIFY changed)
    Q_PROPERTY(int etaSeconds READ etaSeconds NOTIFY changed)
    Q_PROPERTY(QString progressSpeed READ progressSpeed NOTIFY changed)
    Q_PROPERTY(QString progressEta READ progressEta NOTIFY changed)
    Q_PROPERTY(QString queueSpeed READ queueSpeed NOTIFY changed)
    Q_PROPERTY(QString queueEta READ queueEta NOTIFY changed)
    Q_PROPERTY(QString chunkDone READ chunkDone NOTIFY changed)
    Q_PROPERTY(QString chunkTotal READ chunkTotal NOTIFY changed)
    Q_PROPERTY(QString activeFileName READ activeFileName NOTIFY changed)
    // The batch's first few file names, as far as they are known.
    Q_PROPERTY(QStringList firstNames READ firstNames NOTIFY changed)
    Q_PROPERTY(qint64 fileCount READ fileCount NOTIFY changed)
    Q_PROPERTY(qint64 totalBytes READ totalBytes NOTIFY changed)
    Q_PROPERTY(qint64 failedFileCount READ failedFileCount NOTIFY changed)
    Q_PROPERTY(qint64 queuedFileCount READ queuedFileCount NOTIFY changed)
    Q_PROPERTY(QString peerName READ peerName NOTIFY changed)
    Q_PROPERTY(QString peerFingerprint READ peerFingerprint NOTIFY changed)
    Q_PROPERTY(QString lastReceivePath READ lastReceivePath NOTIFY changed)
    // The whole list is for a copy the user asks for; a screen that only
    // counts the files reads `sessionFileCount`, so no binding holds a
    // script copy of a list as long as the batch (the collector frees each
    // such copy string by string, long after the snapshot moved on).
    Q_PROPERTY(QStringList sessionPaths READ sessionPaths NOTIFY changed)
    Q_PROPERTY(int sessionFileCount READ sessionFileCount NOTIFY changed)
    Q_PROPERTY(bool rateStale READ rateStale NOTIFY changed)
    Q_PROPERTY(QString outcome READ outcome NOTIFY changed)
    // A send that ended in a way only pairing again can mend.
    Q_PROPERTY(bool asksToPairAgain READ asksToPairAgain NOTIFY changed)
    Q_PROPERTY(int staleAfterMs READ staleAfterMs WRITE setStaleAfterMs NOTIFY changed)
  public:
    // A rate is stale once no byte has arrived for three chunks' worth of
    // time at that rate, and never sooner than this.
    static constexpr int kMinStaleMs = 3000;
    // The rows the tablet and phone forms of the centre show.
    static constexpr int kHeadRows = 6;

    explicit TransferView(QObject* parent = nullptr);
    ~TransferView() override;

    QVariant snapshot() const { return raw_; }
    void setSnapshot(const QVariant& v);
    const std::optional<TransferSnapshot>& record() const { return snap_; }
    QObject* source() const { return source_; }
    void setSource(QObject* source);

    bool hasSnapshot() const { return snap_.has_value(); }
    QString phase() const;
    double progress() const { return snap_ ? snap_->progress : 0.0; }
    int percent() const;
    bool paused() const { return snap_ && snap_->phase == TransferPhase::paused; }
    // The last attempt failed and the engine is about to try again.
    bool retrying() const { return snap_ && snap_->retrying; }
    bool active() const;
    bool inbound() const;
    QVariantList centreRows() const;
    QVariantList queueRows() const;
    TransferRowModel* centreModel() const;
    TransferRowModel* centreHead() const;
    TransferRowModel* queueModel() const;
    // How often the rows were derived from a snapshot (tests, benchmarks).
    int rowDerivations() const;
    QVariantList centreSlices() const;
    QVariantList summarySlices() const;
    QString totalText() const;
    QString centreSpeed() const;
    bool hasEta() const;
    qint64 etaMinutes() const;
    int etaSeconds() const;
    QString progressSpeed() const;
    QString progressEta() const;
    QString queueSpeed() const;
    QString queueEta() const;
    QString chunkDone() const;
    QString chunkTotal() const;
    QString activeFileName() const;
    QStringList firstNames() const;
    qint64 fileCount() const { return snap_ ? snap_->fileCount : 0; }
    qint64 totalBytes() const { return snap_ ? snap_->totalBytes : 0; }
    // The engine's count of failed files, as the batch's recorded end tells it.
    qint64 failedFileCount() const;
    qint64 queuedFileCount() const { return snap_ ? snap_->queuedFileCount : 0; }
    QString peerName() const { return snap_ ? snap_->peerName : QString(); }
    QString peerFingerprint() const { return snap_ ? snap_->peerFingerprint : QString(); }
    QString lastReceivePath() const { return snap_ ? snap_->lastReceivePath : QString(); }
    QStringList sessionPaths() const { return snap_ ? snap_->sessionPaths : QStringList(); }
    int sessionFileCount() const { return snap_ ? int(snap_->sessionPaths.size()) : 0; }
    // The engine's last rate while nothing moves any more (the other side
    // paused, or the link stalled): no speed and no time left are shown.
    bool rateStale() const { return stale_; }
    // 0: the rule above; otherwise a fixed limit.
    int staleAfterMs() const { return staleAfterMs_; }
    void setStaleAfterMs(int ms);
    // How the batch of a completed, failed or canceled snapshot ended (the
    // names of HistoryOutcome): as the history recorded it, else as far as
    // this device can tell yet. Empty while the batch runs.
    QString outcome() const;
    bool asksToPairAgain() const;
    Q_INVOKABLE QString outcomeLabel(bool chinese) const;
    Q_INVOKABLE QString outcomeBrief(bool chinese) const;
    Q_INVOKABLE QString outcomeHint(bool chinese) const;

    Q_INVOKABLE static QString formatBytes(qint64 bytes);
    // The row's file-type glyph: image, video, audio or sheet.
    Q_INVOKABLE static QString glyphFor(const QString& name);

  Q_SIGNALS:
    void changed();
    void sourceChanged();

  private Q_SLOTS:
    // The shared view of a source: its snapshot changed.
    void readSource();

  private:
    // The view that reads this view's source for all its views; null when
    // this view reads its own snapshot.
    const TransferView* shared() const;
    static TransferView* sharedFor(QObject* source, QQmlEngine* engine);
    void detach();
    // A view of a shared source takes each of its readings.
    void takeShared();

    // What one look at the disk found: the sizes of the files that are
    // there; `landed` when it was asked which files of a failed receive
    // arrived.
    struct Probe {
        QHash<QString, qint64> sizes;
        QStringList looked;
        bool landed = false;
        quint64 generation = 0;
    };
    static Probe probe(const QStringList& paths, bool landed, quint64 generation);
    void lookAtDisk(bool landedChanged);
    void tookProbe(const Probe& p);
    // Derives again what the screens read, then tells them.
    void refresh();
    void ensureCentre() const;
    void ensureQueue() const;
    bool wantsLanded() const;
    bool computeInbound() const;
    transfer::LandedCheck landedCheck() const;
    transfer::SizeLookup sizeLookup() const;
    void watchForStall(const std::optional<TransferSnapshot>& before);
    int staleLimitMs() const;
    // The rate to show: none while paused or stale.
    qint64 shownRate() const;
    std::optional<TransferSnapshot> rateSnapshot() const;
    std::optional<HistoryOutcome> endOutcome() const;
    // The history entry of this ended batch, once the session has recorded it.
    std::optional<TransferHistoryEntry> recordedEnd() const;
    // The snapshot the rows and counts are read from (endedAsRecorded).
    std::optional<TransferSnapshot> shownSnapshot() const;
    void followHistory();

    QVariant raw_;
    std::optional<TransferSnapshot> snap_;
    // Bumped at every change of what the rows are derived from.
    quint64 generation_ = 1;
    bool inbound_ = false;
    QSet<QString> landed_;
    QHash<QString, qint64> sizes_;
    // Paths a look at the disk is under way for.
    QSet<QString> looking_;
    // The generation of the newest look at which files of a failed receive landed.
    quint64 landedAsked_ = 0;
    mutable bool wantCentre_ = false, wantQueue_ = false;
    mutable int derivations_ = 0;
    mutable quint64 centreAt_ = 0, queueAt_ = 0, centreListAt_ = 0, queueListAt_ = 0, slicesAt_ = 0,
                    summaryAt_ = 0;
    mutable TransferRowModel centreModel_, centreHead_, queueModel_;
    mutable QVariantList centreList_, queueList_, slices_, summary_;
    QTimer staleTimer_;
    bool stale_ = false;
    int staleAfterMs_ = 0;
    QPointer<TransferHistoryStore> followedHistory_;
    QPointer<QObject> source_;
    QPointer<TransferView> shared_;
    // How many views read through this one (the shared view of a source).
    int readers_ = 0;
};

}  // namespace crvn::ui
