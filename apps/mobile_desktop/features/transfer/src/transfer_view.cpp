#include "transfer_view.h"

#include <QVariantMap>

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
    return s;
}

QVariant snapshotToVariant(const TransferSnapshot& s) {
    return QVariantMap{
        {u"phase"_s, toString(s.phase)},           {u"progress"_s, s.progress},
        {u"bytesPerSecond"_s, s.bytesPerSecond},   {u"fileCount"_s, s.fileCount},
        {u"totalBytes"_s, s.totalBytes},           {u"failedFileCount"_s, s.failedFileCount},
        {u"chunksDone"_s, s.chunksDone},           {u"chunksTotal"_s, s.chunksTotal},
        {u"queuedFileCount"_s, s.queuedFileCount}, {u"peerName"_s, s.peerName},
        {u"lastReceivePath"_s, s.lastReceivePath}, {u"receiveInboxDir"_s, s.receiveInboxDir},
        {u"sessionPaths"_s, s.sessionPaths},       {u"sessionNames"_s, s.sessionNames},
        {u"queuedNames"_s, s.queuedNames}};
}

namespace {

QVariantList rowsVariant(const QList<transfer::QueueRow>& rows) {
    QVariantList out;
    for (const auto& r : rows)
        out << QVariantMap{
            {u"name"_s, r.name},         {u"kind"_s, transfer::toString(r.kind)},
            {u"progress"_s, r.progress}, {u"path"_s, r.path},
            {u"position"_s, r.position}, {u"glyph"_s, TransferView::glyphFor(r.name)}};
    return out;
}

QVariantList slicesVariant(const QList<transfer::TypeSlice>& slices) {
    QVariantList out;
    for (const auto& s : slices)
        out << QVariantMap{{u"key"_s, s.key},
                           {u"count"_s, s.count},
                           {u"size"_s, transfer::formatSpeedBytes(s.bytes)},
                           {u"percent"_s, s.percent}};
    return out;
}

}  // namespace

void TransferView::setSnapshot(const QVariant& v) {
    raw_ = v;
    snap_ = snapshotFromVariant(v);
    Q_EMIT changed();
}

QString TransferView::phase() const {
    return snap_ ? toString(snap_->phase) : QString();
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
    return snap_ && ReceivedFilesResolver::looksLikeInboundReceive(*snap_);
}

QVariantList TransferView::centreRows() const {
    return rowsVariant(transfer::centreRows(snap_));
}
QVariantList TransferView::queueRows() const {
    return rowsVariant(transfer::queueRows(snap_));
}
QVariantList TransferView::centreSlices() const {
    return slicesVariant(transfer::centreSlices(snap_));
}
QVariantList TransferView::summarySlices() const {
    return slicesVariant(transfer::summarySlices(snap_));
}
QString TransferView::totalText() const {
    return transfer::formatSpeedBytes(snap_ ? snap_->totalBytes : 0);
}
QString TransferView::centreSpeed() const {
    return transfer::formatCentreSpeed(snap_ ? snap_->bytesPerSecond : 0);
}
bool TransferView::hasEta() const {
    return transfer::centreEta(snap_).has_value();
}
qint64 TransferView::etaMinutes() const {
    const auto e = transfer::centreEta(snap_);
    return e ? e->minutes : 0;
}
int TransferView::etaSeconds() const {
    const auto e = transfer::centreEta(snap_);
    return e ? e->seconds : 0;
}
QString TransferView::progressSpeed() const {
    return transfer::formatProgressSpeed(snap_ ? snap_->bytesPerSecond : 0);
}
QString TransferView::progressEta() const {
    return snap_ ? transfer::formatProgressEta(*snap_) : QStringLiteral("—");
}
QString TransferView::queueSpeed() const {
    return transfer::formatQueueSpeed(snap_ ? snap_->bytesPerSecond : 0);
}
QString TransferView::queueEta() const {
    return snap_ ? transfer::formatQueueEta(*snap_) : QStringLiteral("—");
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
    return QString::number(snap_->fileCount);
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
