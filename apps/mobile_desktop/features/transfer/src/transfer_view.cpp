#include "transfer_view.h"

#include <QFileInfo>
#include <QJSValue>
#include <QMetaProperty>
#include <QQmlEngine>
#include <QVariantMap>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

#include "core/common/deliver.h"
#include "core/context/app_context.h"
#include "core/session/engine_session.h"
#include "qel_platform.h"
#include "transfer_rules.h"

namespace crvn::ui {

using namespace Qt::Literals::StringLiterals;

std::optional<TransferSnapshot> snapshotFromVariant(const QVariant& v) {
    if (!v.isValid() || v.isNull())
        return std::nullopt;
    const QVariantMap m = v.toMap();
    if (m.isEmpty())
        return std::nullopt;
    TransferSnapshot s;
    s.phase = parsePhase(m.value(u"phase"_s).toString());
    s.progress = m.value(u"progress"_s).toDouble();
    s.bytesPerSecond = m.value(u"bytesPerSecond"_s).toLongLong();
    s.fileCount = m.value(u"fileCount"_s).toLongLong();
    s.totalBytes = m.value(u"totalBytes"_s).toLongLong();
    s.failedFileCount = m.value(u"failedFileCount"_s).toLongLong();
    s.chunksDone = m.value(u"chunksDone"_s).toLongLong();
    s.chunksTotal = m.value(u"chunksTotal"_s).toLongLong();
    s.queuedFileCount = m.value(u"queuedFileCount"_s).toLongLong();
    s.peerName = m.value(u"peerName"_s).toString();
    s.lastReceivePath = m.value(u"lastReceivePath"_s).toString();
    s.receiveInboxDir = m.value(u"receiveInboxDir"_s).toString();
    s.sessionPaths = m.value(u"sessionPaths"_s).toStringList();
    s.sessionNames = m.value(u"sessionNames"_s).toStringList();
    s.queuedNames = m.value(u"queuedNames"_s).toStringList();
    for (const QVariant& v : m.value(u"sessions"_s).toList()) {
        const QVariantMap e = v.toMap();
        TransferSessionSnap session;
        if (const QString id = e.value(u"id"_s).toString(); !id.isEmpty())
            session.id = id;
        session.direction = e.value(u"direction"_s).toString();
        session.phase = parsePhase(e.value(u"phase"_s).toString());
        s.sessions << session;
    }
    if (const QString id = m.value(u"primarySessionId"_s).toString(); !id.isEmpty())
        s.primarySessionId = id;
    s.retrying = m.value(u"retrying"_s).toBool();
    return s;
}

QVariant snapshotToVariant(const TransferSnapshot& s) {
    return EngineSession::variantOf(s);
}

TransferSnapshot endedAsRecorded(TransferSnapshot s,
                                 const std::optional<TransferHistoryEntry>& recorded) {
    if (s.phase == TransferPhase::failed && recorded && recorded->outgoing &&
        recorded->status == HistoryRowStatus::canceled) {
        s.phase = TransferPhase::canceled;
        s.failedFileCount = 0;
    }
    return s;
}

namespace {

QVariantList slicesVariant(const QList<transfer::TypeSlice>& slices) {
    QVariantList out;
    for (const auto& s : slices)
        out << QVariantMap{{u"key"_s, s.key},
                           {u"count"_s, s.count},
                           {u"size"_s, transfer::formatSpeedBytes(s.bytes)},
                           {u"percent"_s, s.percent},
                           {u"share"_s, s.share}};
    return out;
}

}  // namespace

TransferView::TransferView(QObject* parent) : QObject(parent) {
    // The models are this view's own: QML reads them but never owns them.
    for (TransferRowModel* m : {&centreModel_, &centreHead_, &queueModel_}) {
        m->setParent(this);
        QQmlEngine::setObjectOwnership(m, QQmlEngine::CppOwnership);
    }
    staleTimer_.setSingleShot(true);
    connect(&staleTimer_, &QTimer::timeout, this, [this] {
        stale_ = true;
        Q_EMIT changed();
    });
}

TransferView::~TransferView() {
    detach();
}

namespace {
constexpr char kSharedName[] = "crvn-transfer-shared-view";
}  // namespace

TransferView* TransferView::sharedFor(QObject* source, QQmlEngine* engine) {
    for (QObject* child : source->children())
        if (auto* v = qobject_cast<TransferView*>(child);
            v && v->objectName() == QLatin1String(kSharedName) && qmlEngine(v) == engine)
            return v;
    auto* v = new TransferView(source);
    v->setObjectName(QLatin1String(kSharedName));
    // It reads the history and the session of its screens' engine.
    if (engine)
        QQmlEngine::setContextForObject(v, engine->rootContext());
    v->source_ = source;
    const QMetaObject* meta = source->metaObject();
    if (const int at = meta->indexOfProperty("snapshot"); at >= 0) {
        const QMetaProperty p = meta->property(at);
        if (p.hasNotifySignal())
            QObject::connect(source, p.notifySignal(), v,
                             v->metaObject()->method(v->metaObject()->indexOfSlot("readSource()")));
    }
    return v;
}

void TransferView::readSource() {
    // Nobody shows it: the next reader reads the source afresh.
    if (!source_ || readers_ == 0)
        return;
    QVariant v = source_->property("snapshot");
    // A stand-in written in QML holds a script value.
    if (v.metaType() == QMetaType::fromType<QJSValue>())
        v = v.value<QJSValue>().toVariant();
    setSnapshot(v);
}

const TransferView* TransferView::shared() const {
    return shared_ && shared_ != this ? shared_.data() : nullptr;
}

void TransferView::detach() {
    if (!shared_)
        return;
    disconnect(shared_, nullptr, this, nullptr);
    // Kept while its source lives, so that the next screen (a tab switch
    // builds the centre again) finds the rows already derived; it stops
    // reading until then.
    --shared_->readers_;
    shared_ = nullptr;
}

void TransferView::setSource(QObject* source) {
    if (source == source_ && (shared_ || !source))
        return;
    detach();
    source_ = source;
    if (source) {
        shared_ = sharedFor(source, qmlEngine(this));
        if (shared_->readers_++ == 0)
            shared_->readSource();
        connect(shared_, &TransferView::changed, this, &TransferView::takeShared);
        takeShared();
    }
    Q_EMIT sourceChanged();
}

void TransferView::takeShared() {
    const TransferView* from = shared();
    if (!from)
        return;
    const std::optional<TransferSnapshot> before = snap_;
    if (!(from->raw_ == raw_)) {
        raw_ = from->raw_;
        snap_ = from->snap_;
    }
    ++generation_;
    inbound_ = from->inbound_;
    watchForStall(before);
    followHistory();
    Q_EMIT changed();
}

void TransferView::setSnapshot(const QVariant& v) {
    // A view of a shared source reads what the source's shared view read.
    if (shared())
        return;
    const bool same = v == raw_;
    const std::optional<TransferSnapshot> before = snap_;
    if (same) {
        // Nothing to derive again; only the rate's clock goes on.
        watchForStall(before);
        Q_EMIT changed();
        return;
    }
    raw_ = v;
    {
        snap_ = snapshotFromVariant(v);
        // A new batch may send other files from the same paths.
        if (!snap_ || snap_->sessionPaths.isEmpty())
            sizes_.clear();
        if (!wantsLanded())
            landed_.clear();
    }
    watchForStall(before);
    followHistory();
    lookAtDisk(true);
    refresh();
}

void TransferView::refresh() {
    ++generation_;
    inbound_ = computeInbound();
    if (wantCentre_)
        ensureCentre();
    if (wantQueue_)
        ensureQueue();
    Q_EMIT changed();
}

bool TransferView::wantsLanded() const {
    return snap_ && snap_->phase == TransferPhase::failed &&
           ReceivedFilesResolver::looksLikeInboundReceive(*snap_);
}

TransferView::Probe TransferView::probe(const QStringList& paths, bool landed, quint64 generation) {
    Probe p;
    p.looked = paths;
    p.landed = landed;
    p.generation = generation;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (info.isFile())
            p.sizes.insert(path, info.size());
    }
    return p;
}

void TransferView::lookAtDisk(bool landedChanged) {
    if (!snap_)
        return;
    // A failed receive names the file it was writing when it failed, whose
    // data still lies in its partial file: only a file at its own path
    // arrived, so each of its files is looked at once more. Otherwise each
    // file's size is read once: a file still on its way in has none yet.
    const bool landed = landedChanged && wantsLanded();
    QStringList paths;
    for (const QString& path : snap_->sessionPaths) {
        // A landed check looks again even where a look is under way: that
        // one may have come before the file did.
        if (path.isEmpty() || (!landed && looking_.contains(path)))
            continue;
        if (landed || !sizes_.contains(path))
            paths << path;
    }
    if (paths.isEmpty() && !landed)
        return;
    for (const QString& path : paths)
        looking_.insert(path);
    const quint64 generation = generation_ + 1;
    if (landed)
        landedAsked_ = generation;
    deliver(this, QtConcurrent::run(&TransferView::probe, paths, landed, generation),
            [this](const Probe& p) { tookProbe(p); });
}

void TransferView::tookProbe(const Probe& p) {
    for (const QString& path : p.looked)
        looking_.remove(path);
    for (auto it = p.sizes.constBegin(); it != p.sizes.constEnd(); ++it)
        sizes_.insert(it.key(), it.value());
    // Only the newest landed check counts: an older one may answer last.
    if (p.landed && p.generation == landedAsked_ && wantsLanded()) {
        QSet<QString> landed;
        for (const QString& path : snap_->sessionPaths)
            if (p.sizes.contains(path) || (!p.looked.contains(path) && landed_.contains(path)))
                landed.insert(path);
        landed_ = std::move(landed);
    }
    if (!p.sizes.isEmpty() || p.landed)
        refresh();
}

void TransferView::followHistory() {
    // The batch's recorded outcome arrives just after its last snapshot. A
    // view shared by the screens of a source outlives them: it follows the
    // history its context holds now.
    AppContext* ctx = AppContext::of(this);
    TransferHistoryStore* history = ctx ? ctx->history() : nullptr;
    if (!history || history == followedHistory_)
        return;
    if (followedHistory_)
        disconnect(followedHistory_, nullptr, this, nullptr);
    followedHistory_ = history;
    // Only an ended batch's rows and outcome read the history: a change of
    // the history (every batch that ends records itself) derives nothing
    // again while this batch runs or after it completed.
    connect(history, &TransferHistoryStore::changed, this, [this] {
        if (snap_ &&
            (snap_->phase == TransferPhase::failed || snap_->phase == TransferPhase::canceled))
            refresh();
    });
}

std::optional<TransferHistoryEntry> TransferView::recordedEnd() const {
    if (!snap_ ||
        (snap_->phase != TransferPhase::failed && snap_->phase != TransferPhase::canceled))
        return std::nullopt;
    AppContext* ctx = AppContext::of(this);
    TransferHistoryStore* history = ctx ? ctx->history() : nullptr;
    if (!history)
        return std::nullopt;
    // The newest entry, when the session has recorded this batch in it.
    const HistoryRowStatus status = snap_->phase == TransferPhase::failed
                                        ? HistoryRowStatus::failed
                                        : HistoryRowStatus::canceled;
    const QList<TransferHistoryEntry> items = history->items();
    // A cut this device made may reach the engine as a failure; the session
    // records it as canceled.
    const bool sameEnd = !items.isEmpty() && (items.first().status == status ||
                                              (snap_->phase == TransferPhase::failed &&
                                               items.first().status == HistoryRowStatus::canceled));
    if (!sameEnd || historyBatchKey(items.first().peerName, items.first().totalBytes) !=
                        historyBatchKey(snap_->peerName, snap_->totalBytes))
        return std::nullopt;
    return items.first();
}

std::optional<TransferSnapshot> TransferView::shownSnapshot() const {
    if (!snap_ || snap_->phase != TransferPhase::failed)
        return snap_;
    return endedAsRecorded(*snap_, recordedEnd());
}

qint64 TransferView::failedFileCount() const {
    const auto s = shownSnapshot();
    return s ? s->failedFileCount : 0;
}

std::optional<HistoryOutcome> TransferView::endOutcome() const {
    if (!snap_)
        return std::nullopt;
    TransferEndFacts facts;
    switch (snap_->phase) {
        case TransferPhase::completed:
            return HistoryOutcome::completed;
        case TransferPhase::failed:
            facts.phase = TransferEndFacts::Phase::failed;
            break;
        case TransferPhase::canceled:
            facts.phase = TransferEndFacts::Phase::canceled;
            break;
        default:
            return std::nullopt;
    }
    if (const auto recorded = recordedEnd())
        return recorded->effectiveOutcome();
    const QString key = historyBatchKey(snap_->peerName, snap_->totalBytes);
    AppContext* ctx = AppContext::of(this);
    if (TransferHistoryStore* history = ctx ? ctx->history() : nullptr)
        facts.notedHere = history->notedEnd(key);
    facts.outgoing = !inbound();
    facts.reached = snap_->sessionPaths.size();
    facts.moved = ctx && ctx->session() && ctx->session()->batchMoved();
    return historyOutcomeFor(facts);
}

QString TransferView::outcome() const {
    const auto o = endOutcome();
    return o ? toString(*o) : QString();
}

bool TransferView::asksToPairAgain() const {
    if (inbound())
        return false;
    const auto o = endOutcome();
    return o && outcomeAsksToPairAgain(*o);
}

QString TransferView::outcomeLabel(bool chinese) const {
    const auto o = endOutcome();
    return o ? historyOutcomeLabel(*o, chinese) : QString();
}

QString TransferView::outcomeBrief(bool chinese) const {
    const auto o = endOutcome();
    return o ? historyOutcomeBrief(*o, chinese) : QString();
}

QString TransferView::outcomeHint(bool chinese) const {
    const auto o = endOutcome();
    return o ? historyOutcomeHint(*o, chinese) : QString();
}

void TransferView::setStaleAfterMs(int ms) {
    staleAfterMs_ = std::max(0, ms);
    if (staleTimer_.isActive())
        staleTimer_.start(staleLimitMs());
    Q_EMIT changed();
}

int TransferView::staleLimitMs() const {
    if (staleAfterMs_ > 0)
        return staleAfterMs_;
    if (!snap_ || snap_->bytesPerSecond <= 0 || snap_->chunksTotal <= 0)
        return kMinStaleMs;
    const double chunk = double(snap_->totalBytes) / double(snap_->chunksTotal);
    const double threeChunksMs = 3000.0 * chunk / double(snap_->bytesPerSecond);
    return int(std::clamp(threeChunksMs, double(kMinStaleMs), 60000.0));
}

void TransferView::watchForStall(const std::optional<TransferSnapshot>& before) {
    // Only a moving transfer has a rate to go stale; the clock restarts
    // whenever bytes arrive.
    if (!snap_ || snap_->phase != TransferPhase::transferring || snap_->bytesPerSecond <= 0) {
        staleTimer_.stop();
        stale_ = false;
        return;
    }
    const bool moved =
        !before || before->phase != snap_->phase || before->progress != snap_->progress ||
        before->chunksDone != snap_->chunksDone || before->sessionPaths != snap_->sessionPaths;
    if (moved || (!staleTimer_.isActive() && !stale_)) {
        stale_ = false;
        staleTimer_.start(staleLimitMs());
    }
}

qint64 TransferView::shownRate() const {
    if (!snap_ || snap_->phase == TransferPhase::paused || stale_)
        return 0;
    return snap_->bytesPerSecond;
}

std::optional<TransferSnapshot> TransferView::rateSnapshot() const {
    std::optional<TransferSnapshot> s = snap_;
    if (s)
        s->bytesPerSecond = shownRate();
    return s;
}

transfer::LandedCheck TransferView::landedCheck() const {
    // Once a batch has ended, the engine lists a sent file only if the
    // receiver has taken it.
    if (!inbound())
        return [](int, const QString&) { return true; };
    return [this](int, const QString& path) { return landed_.contains(path); };
}

QString TransferView::phase() const {
    const auto s = shownSnapshot();
    return s ? toString(s->phase) : QString();
}

int TransferView::percent() const {
    return snap_ ? transfer::roundPercent(snap_->progress) : 0;
}

bool TransferView::active() const {
    return snap_ &&
           (snap_->phase == TransferPhase::preparing ||
            snap_->phase == TransferPhase::transferring || snap_->phase == TransferPhase::paused);
}

bool TransferView::inbound() const {
    return inbound_;
}

bool TransferView::computeInbound() const {
    if (!snap_)
        return false;
    // The engine's own word, while it still holds the batch: a receive lists
    // no file in the inbox before its first one lands.
    if (const TransferSessionSnap* head = transferHeadSession(*snap_);
        head && !head->direction.isEmpty())
        return head->direction == QLatin1String("inbound");
    if (ReceivedFilesResolver::looksLikeInboundReceive(*snap_))
        return true;
    // A batch that ended before any file reached the inbox: its record
    // knows which way it went.
    const auto recorded = recordedEnd();
    return recorded && !recorded->outgoing;
}

void TransferView::ensureCentre() const {
    wantCentre_ = true;
    if (centreAt_ == generation_)
        return;
    centreAt_ = generation_;
    ++derivations_;
    const auto recorded = recordedEnd();
    const QList<transfer::QueueRow> rows = transfer::centreRows(
        shownSnapshot(), landedCheck(), recorded ? recorded->fileNames : QStringList{});
    centreModel_.setRows(rows);
    centreHead_.setRows(rows, kHeadRows);
}

void TransferView::ensureQueue() const {
    wantQueue_ = true;
    if (queueAt_ == generation_)
        return;
    queueAt_ = generation_;
    ++derivations_;
    queueModel_.setRows(transfer::queueRows(shownSnapshot(), landedCheck()));
}

int TransferView::rowDerivations() const {
    if (const TransferView* s = shared())
        return s->rowDerivations();
    return derivations_;
}

TransferRowModel* TransferView::centreModel() const {
    if (const TransferView* s = shared())
        return s->centreModel();
    ensureCentre();
    return &centreModel_;
}
TransferRowModel* TransferView::centreHead() const {
    if (const TransferView* s = shared())
        return s->centreHead();
    ensureCentre();
    return &centreHead_;
}
TransferRowModel* TransferView::queueModel() const {
    if (const TransferView* s = shared())
        return s->queueModel();
    ensureQueue();
    return &queueModel_;
}

QVariantList TransferView::centreRows() const {
    if (const TransferView* s = shared())
        return s->centreRows();
    ensureCentre();
    if (centreListAt_ != generation_) {
        centreListAt_ = generation_;
        centreList_ = centreModel_.toList();
    }
    return centreList_;
}
QVariantList TransferView::queueRows() const {
    if (const TransferView* s = shared())
        return s->queueRows();
    ensureQueue();
    if (queueListAt_ != generation_) {
        queueListAt_ = generation_;
        queueList_ = queueModel_.toList();
    }
    return queueList_;
}
QVariantList TransferView::centreSlices() const {
    if (const TransferView* s = shared())
        return s->centreSlices();
    if (slicesAt_ != generation_) {
        slicesAt_ = generation_;
        slices_ = slicesVariant(transfer::centreSlices(snap_, sizeLookup()));
    }
    return slices_;
}

transfer::SizeLookup TransferView::sizeLookup() const {
    if (!snap_)
        return {};
    // A file still on its way in is written beside its path and is there
    // only once it has landed whole: a path with no file has no size yet.
    // While a batch moves, both sides list each file from its start, so the
    // receiver's last path (and one still being committed) has no size yet;
    // the sender's are its own files, whole from the start.
    // Sizes are read off the UI thread (lookAtDisk), each file once; a file
    // not looked at yet counts as one of unknown size until then.
    return [this](int, const QString& path) -> std::optional<qint64> {
        if (const auto hit = sizes_.constFind(path); hit != sizes_.constEnd())
            return *hit;
        return std::nullopt;
    };
}
QVariantList TransferView::summarySlices() const {
    if (const TransferView* s = shared())
        return s->summarySlices();
    if (summaryAt_ != generation_) {
        summaryAt_ = generation_;
        summary_ = slicesVariant(transfer::summarySlices(snap_));
    }
    return summary_;
}
QString TransferView::totalText() const {
    return transfer::formatSpeedBytes(snap_ ? snap_->totalBytes : 0);
}
QString TransferView::centreSpeed() const {
    return transfer::formatCentreSpeed(shownRate());
}
bool TransferView::hasEta() const {
    return transfer::centreEta(rateSnapshot()).has_value();
}
qint64 TransferView::etaMinutes() const {
    const auto e = transfer::centreEta(rateSnapshot());
    return e ? e->minutes : 0;
}
int TransferView::etaSeconds() const {
    const auto e = transfer::centreEta(rateSnapshot());
    return e ? e->seconds : 0;
}
QString TransferView::progressSpeed() const {
    return transfer::formatProgressSpeed(shownRate());
}
QString TransferView::progressEta() const {
    const auto s = rateSnapshot();
    return s ? transfer::formatProgressEta(*s) : QStringLiteral("—");
}
QString TransferView::queueSpeed() const {
    return transfer::formatQueueSpeed(shownRate());
}
QString TransferView::queueEta() const {
    const auto s = rateSnapshot();
    return s ? transfer::formatQueueEta(*s) : QStringLiteral("—");
}
QString TransferView::chunkDone() const {
    if (!snap_)
        return u"0"_s;
    return snap_->chunksTotal < 1 ? QString::number(transfer::roundPercent(snap_->progress))
                                  : QString::number(snap_->chunksDone);
}
QString TransferView::chunkTotal() const {
    if (!snap_ || snap_->chunksTotal < 1)
        return u"100"_s;
    return QString::number(snap_->chunksTotal);
}

QString TransferView::activeFileName() const {
    if (!snap_ || snap_->totalBytes <= 0)
        return {};
    for (const QString& p : snap_->sessionPaths) {
        if (!p.isEmpty())
            return transfer::lastSegment(p);
    }
    for (const QString& n : snap_->sessionNames) {
        if (!n.isEmpty())
            return transfer::lastSegment(n);
    }
    // No file reached yet and no name offered: the screen names the count.
    return {};
}

QStringList TransferView::firstNames() const {
    constexpr int kShown = 3;
    QStringList out;
    if (!snap_)
        return out;
    const QStringList& from = snap_->sessionNames.size() >= snap_->sessionPaths.size()
                                  ? snap_->sessionNames
                                  : snap_->sessionPaths;
    for (const QString& n : from) {
        if (out.size() == kShown)
            break;
        if (!n.isEmpty())
            out << transfer::lastSegment(n);
    }
    return out;
}

QString TransferView::formatBytes(qint64 bytes) {
    return transfer::formatSpeedBytes(bytes);
}

QString TransferView::glyphFor(const QString& name) {
    switch (corvane::widgets::qelFileTypeGlyphForName(transfer::lastSegment(name))) {
        case corvane::widgets::QelFileTypeGlyph::image:
            return u"image"_s;
        case corvane::widgets::QelFileTypeGlyph::video:
            return u"video"_s;
        case corvane::widgets::QelFileTypeGlyph::audio:
            return u"audio"_s;
        case corvane::widgets::QelFileTypeGlyph::sheet:
            return u"sheet"_s;
    }
    return u"sheet"_s;
}

}  // namespace crvn::ui
