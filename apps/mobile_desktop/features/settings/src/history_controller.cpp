/*
 * Shapes the stored transfer history and the running session into the maps a view shows, and sends
 * failed batches again. start() wires the store's and the session's signals to changed, after
 * which the view reads rows() and liveTile() afresh; both are computed at each read and nothing of
 * them is kept. Rows are named by a key made from the entry's fields, and the view hands that key
 * back to unfold a row, open a batch or resend. find() turns the key into an entry again. The
 * outcome of a resend comes back through signals, not return values.
 */
#include "history_controller.h"

#include <QDateTime>
#include <QRegularExpression>
#include <cmath>

#include "app_context.h"
#include "core/common/deliver.h"
#include "core/engine/engine_api.h"
#include "core/engine/engine_error.h"
#include "core/session/engine_session.h"
#include "core/trust/trusted_device_store.h"
#include "corvane/l10n/app_localizations.h"
#include "error_info.h"
#include "screen_support.h"

namespace crvn::ui {
namespace {

// The result is also part of entryKey, so changing these words changes the keys of the rows.
QString statusKey(HistoryRowStatus s) {
    return s == HistoryRowStatus::success  ? QStringLiteral("success")
           : s == HistoryRowStatus::failed ? QStringLiteral("failed")
                                           : QStringLiteral("canceled");
}

bool chinese() {
    return corvane::l10n::activeLanguage() == QLatin1String("zh");
}

// What a refused resend says: the engine's reason in words, with the way
// out where there is one.
QString resendFailureText(const QString& code) {
    // Matched anywhere in the text, and first, because the way out differs: the peer has dropped
    // the trust, not this device.
    if (code.contains(QLatin1String("E_REMOTE_UNTRUSTED")))
        return T("The other device no longer trusts this one: pair again",
                 "对方设备已不再信任本机：请重新配对");
    // Text that is no engine code ends here too, including the empty string caughtEngineCode gives
    // for other exceptions.
    if (!code.startsWith(QLatin1String("E_")) || code == QLatin1String("E_UNTRUSTED"))
        return T("Cannot send: pair and trust a peer first", "无法发送：请先与对端完成配对受信");
    const bool zh = chinese();
    const ErrorInfo info = errorInfoFor(code, zh);
    return (zh ? QStringLiteral("无法重新发送：") : QStringLiteral("Couldn't send again: ")) +
           info.title;
}

// A stored title carries the batch's count in front ("4 · a.jpg") and its
// failed files behind (" · fail 1"); a row says each of them once, in its
// own language, so the title is shown without them.
struct ShownTitle {
    QString text;
    QString failed;
};
// With fileCount 4, "4 · a.jpg · fail 1" becomes the text "a.jpg" and failed "1".
ShownTitle shownTitle(const TransferHistoryEntry& e) {
    ShownTitle t{e.title, {}};
    const QString countPrefix = QString::number(e.fileCount) + QStringLiteral(" · ");
    // For a single file a leading "1 · " is left alone, as it may belong to the name.
    if (e.fileCount >= 2 && t.text.startsWith(countPrefix))
        t.text.remove(0, countPrefix.size());
    // Anchored at the end, so the same words in the middle of a file name stay; static, so the
    // pattern is built once.
    static const QRegularExpression failTail(QStringLiteral(" · fail (\\d+)$"));
    const QRegularExpressionMatch fail = failTail.match(t.text);
    if (fail.hasMatch()) {
        t.failed = fail.captured(1);
        // Cuts from the start of the whole match, which takes the separator away with the count.
        t.text.truncate(fail.capturedStart());
    }
    return t;
}

// The row's second line (under the peer's name in the narrow list): size,
// file count, the title and the failed files.
QString rowDetails(const TransferHistoryEntry& e, const ShownTitle& title) {
    // Three files titled "a.jpg" with one failed read as the size label, then " · 3 files · a.jpg
    // · 1 failed".
    QString details = e.sizeLabel();
    if (e.fileCount > 1)
        details += QStringLiteral(" · ") + QString::number(e.fileCount) + T(" files", " 个文件");
    // A title that only repeats the peer's name is dropped, since the row carries that name
    // already.
    if (!title.text.isEmpty() && title.text != e.peerName)
        details += QStringLiteral(" · ") + title.text;
    if (!title.failed.isEmpty())
        details += chinese() ? QStringLiteral(" · 失败 ") + title.failed
                             : QStringLiteral(" · ") + title.failed + QStringLiteral(" failed");
    return details;
}

// Rethrows the exception being handled to learn its type, so it may only be called while a catch
// handler is active; with no current exception, a bare throw ends the program.
QString caughtEngineCode() {
    try {
        throw;
    } catch (const EngineError& e) {
        return e.message();
    } catch (...) {
        return {};
    }
}

}  // namespace

HistoryController::HistoryController(QObject* parent) : QObject(parent) {}

// Needs a context to do anything. It can be called again, as the unique connections do not double
// the signals.
void HistoryController::start() {
    AppContext* c = contextFor(this, context_);
    if (!c)
        return;
    if (c->history())
        connect(c->history(), &TransferHistoryStore::changed, this, &HistoryController::changed,
                Qt::UniqueConnection);
    // Connected by signal name, so a renamed signal shows up only as a warning at run time, not as
    // a build error.
    if (c->session())
        connect(c->session(), SIGNAL(changed()), this, SIGNAL(changed()), Qt::UniqueConnection);
    Q_EMIT changed();
}

void HistoryController::setSegment(int s) {
    // Any value but 1 means the received list, so segment_ is always 0 or 1.
    s = s == 1 ? 1 : 0;
    if (s == segment_)
        return;
    segment_ = s;
    Q_EMIT changed();
}

// An absent context or store reads as an empty history, which spares the callers their own checks.
QList<TransferHistoryEntry> HistoryController::entries() const {
    AppContext* c = contextFor(this, context_);
    return c && c->history() ? c->history()->items() : QList<TransferHistoryEntry>{};
}

// Counts both directions, so it can be true while the segment shown has no rows.
bool HistoryController::hasEntries() const {
    return !entries().isEmpty();
}

// Status is part of the key, so an entry whose status changes counts as a new row and is folded
// again. Entries equal in all these fields share one key: they unfold together, and find() returns
// the first.
QString HistoryController::entryKey(const TransferHistoryEntry& e) {
    return QString::number(e.time.toMSecsSinceEpoch()) + QLatin1Char('|') +
           (e.outgoing ? QLatin1Char('o') : QLatin1Char('i')) + QLatin1Char('|') + e.peerName +
           QLatin1Char('|') + e.title + QLatin1Char('|') + QString::number(e.totalBytes) +
           QLatin1Char('|') + statusKey(e.status) + QLatin1Char('|') +
           e.fileNames.join(QLatin1Char('/'));
}

// Strips at the last "/" and then at the last "\", so paths of either style work on any platform.
// With no separator lastIndexOf gives -1 and the whole name stays.
QString HistoryController::baseName(const QString& path) {
    QString s = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    return s.mid(s.lastIndexOf(QLatin1Char('\\')) + 1);
}

QString HistoryController::glyphForName(const QString& name) {
    // Only the part after the last dot counts, in any case: "a.b.PNG" gives "png". A name without
    // a dot gets no extension and so the "sheet" glyph.
    const QString ext =
        name.contains(QLatin1Char('.')) ? name.section(QLatin1Char('.'), -1).toLower() : QString();
    static const QStringList image{QStringLiteral("png"),  QStringLiteral("jpg"),
                                   QStringLiteral("jpeg"), QStringLiteral("gif"),
                                   QStringLiteral("webp"), QStringLiteral("heic"),
                                   QStringLiteral("heif"), QStringLiteral("bmp")};
    static const QStringList video{
        QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("mkv"), QStringLiteral("webm"),
        QStringLiteral("m4v"), QStringLiteral("avi"), QStringLiteral("3gp")};
    static const QStringList audio{
        QStringLiteral("mp3"),  QStringLiteral("wav"), QStringLiteral("aac"), QStringLiteral("m4a"),
        QStringLiteral("flac"), QStringLiteral("ogg"), QStringLiteral("opus")};
    if (image.contains(ext))
        return QStringLiteral("image");
    if (video.contains(ext))
        return QStringLiteral("video");
    if (audio.contains(ext))
        return QStringLiteral("audio");
    return QStringLiteral("sheet");
}

// Needs recorded paths, because the files are read from there again; a canceled batch does not
// qualify.
bool HistoryController::canResend(const TransferHistoryEntry& e) {
    return e.status == HistoryRowStatus::failed && e.outgoing && !e.paths.isEmpty();
}

// Builds a row for each entry of the current segment, in the store's order.
QVariantList HistoryController::rows() const {
    QVariantList out;
    for (const TransferHistoryEntry& e : entries()) {
        if (e.outgoing != (segment_ == 1))
            continue;
        const QString key = entryKey(e);
        QString glyph;
        // The first recorded file decides the glyph of the whole batch; the stored kind serves
        // only when no names were recorded.
        if (!e.fileNames.isEmpty()) {
            glyph = glyphForName(baseName(e.fileNames.first()));
        } else {
            glyph = e.kind == HistoryFileKind::image   ? QStringLiteral("image")
                    : e.kind == HistoryFileKind::video ? QStringLiteral("video")
                    : e.kind == HistoryFileKind::audio ? QStringLiteral("audio")
                                                       : QStringLiteral("sheet");
        }
        const ShownTitle title = shownTitle(e);
        // The first file name wins, then the cleaned title, then the peer's name as a last resort.
        const QString name = !e.fileNames.isEmpty()  ? e.fileNames.first()
                             : !title.text.isEmpty() ? title.text
                                                     : e.peerName;
        const QString details = rowDetails(e, title);
        // The names are listed only under an unfolded row: a closed one of a
        // batch of thousands hands none over (the list reads the rows again
        // at every poll of the session).
        const bool expanded = expanded_.contains(key);
        QVariantList names;
        if (expanded)
            for (const QString& n : e.fileNames)
                names.append(QVariantMap{{QStringLiteral("name"), n},
                                         {QStringLiteral("glyph"), glyphForName(baseName(n))}});
        // Both the count and the listed names must show a batch. With fileCount 5 but one recorded
        // name, the row can be unfolded yet has no count chip and opens no batch.
        const bool multi = e.fileCount >= 2 && e.fileNames.size() >= 2;
        const HistoryOutcome outcome = e.effectiveOutcome();
        // A failed batch is never marked opensBatch. failedFiles is 0 when the title had no
        // failure tail, since toInt() of an empty string gives 0. canPairAgain needs an outgoing
        // entry with a known device, on top of an outcome that asks for it.
        out.append(QVariantMap{
            {QStringLiteral("key"), key},
            {QStringLiteral("name"), name},
            {QStringLiteral("peerName"), e.peerName},
            {QStringLiteral("status"), statusKey(e.status)},
            {QStringLiteral("timeLabel"), e.timeLabel()},
            {QStringLiteral("details"), details},
            {QStringLiteral("direction"), e.outgoing ? T("Sent", "发送") : T("Received", "接收")},
            {QStringLiteral("fileCount"), e.fileCount},
            {QStringLiteral("failedFiles"), title.failed.toInt()},
            {QStringLiteral("showCountChip"), multi},
            {QStringLiteral("opensBatch"), multi && e.status != HistoryRowStatus::failed},
            {QStringLiteral("expandable"), e.fileNames.size() >= 2 || e.fileCount >= 2},
            {QStringLiteral("expanded"), expanded},
            {QStringLiteral("names"), names},
            {QStringLiteral("glyph"), glyph},
            {QStringLiteral("canResend"), canResend(e)},
            {QStringLiteral("outcome"), toString(outcome)},
            {QStringLiteral("outcomeLabel"), historyOutcomeLabel(outcome, chinese())},
            {QStringLiteral("outcomeBrief"), historyOutcomeBrief(outcome, chinese())},
            {QStringLiteral("hint"), historyOutcomeHint(outcome, chinese())},
            {QStringLiteral("deviceId"), e.deviceId.value_or(QString())},
            {QStringLiteral("canPairAgain"),
             e.outgoing && e.deviceId && !e.deviceId->isEmpty() && outcomeAsksToPairAgain(outcome)},
            // The code of this row's own ending, or none: a failed row
            // without one opens the error details with the generic code.
            {QStringLiteral("errorCode"), e.errorCode.value_or(QString())},
        });
    }
    return out;
}

// An empty map means there is no tile to show, for want of a session, a snapshot or a phase still
// under way.
QVariantMap HistoryController::liveTile() const {
    AppContext* c = contextFor(this, context_);
    if (!c || !c->session() || !c->session()->snapshot())
        return {};
    const TransferSnapshot& s = *c->session()->snapshot();
    if (s.phase != TransferPhase::preparing && s.phase != TransferPhase::transferring &&
        s.phase != TransferPhase::paused)
        return {};
    // With no history there are no segments: the live transfer shows alone,
    // so a paused one can still be reached and resumed.
    const bool inbound = ReceivedFilesResolver::looksLikeInboundReceive(s);
    // Receiving belongs to segment 0 and sending to segment 1; the tile stays out of the other
    // list.
    if (hasEntries() && inbound != (segment_ == 0))
        return {};
    // Clamped so the percentage stays within 0 to 100; 0.426 is shown as 43.
    const double p = std::clamp(s.progress, 0.0, 1.0);
    return {{QStringLiteral("progress"), p},
            {QStringLiteral("percent"), static_cast<int>(std::round(p * 100))},
            {QStringLiteral("peerName"), s.peerName}};
}

void HistoryController::toggleExpand(const QString& key) {
    // remove() returns false when the key was not there, which makes it test and removal in one.
    if (!expanded_.remove(key))
        expanded_.insert(key);
    Q_EMIT changed();
}

// The pointer leads into a per-thread copy of the history that the next call on this thread
// replaces, whichever controller makes it. Use it at once or copy the entry.
const TransferHistoryEntry* HistoryController::find(const QString& key) const {
    AppContext* c = contextFor(this, context_);
    if (!c || !c->history())
        return nullptr;
    static thread_local QList<TransferHistoryEntry> cache;
    cache = c->history()->items();
    for (const TransferHistoryEntry& e : cache)
        if (entryKey(e) == key)
            return &e;
    return nullptr;
}

// Passes the names as recorded, with their folders, and the entry's time as the end of the batch;
// an unknown key gives an empty map.
QVariantMap HistoryController::batchArgument(const QString& key) const {
    const TransferHistoryEntry* e = find(key);
    if (!e)
        return {};
    return {{QStringLiteral("kind"), QStringLiteral("TransferHistoryEntry")},
            {QStringLiteral("names"), e->fileNames},
            {QStringLiteral("endedAt"), e->time},
            {QStringLiteral("title"), e->title}};
}

// The ids are the ones resend() takes as peerId.
QVariantList HistoryController::resendTargets() const {
    QVariantList out;
    AppContext* c = contextFor(this, context_);
    if (!c || !c->trusted())
        return out;
    for (const DeviceInfo& d : c->trusted()->asDeviceInfo())
        out.append(QVariantMap{{QStringLiteral("id"), d.id}, {QStringLiteral("name"), d.name}});
    return out;
}

// Looks the entry up afresh and checks canResend again, because the history may have changed since
// the row was drawn; a key that no longer fits is ignored without a signal.
void HistoryController::resend(const QString& key, const QString& peerId) {
    const TransferHistoryEntry* found = find(key);
    if (!found || !canResend(*found))
        return;
    // Copied because the cache behind the pointer does not outlive the next find().
    const TransferHistoryEntry e = *found;
    std::optional<QString> target = e.deviceId;
    // A peer chosen by the caller takes precedence over the recorded device.
    if (!peerId.isEmpty())
        target = peerId;
    if (!target || target->isEmpty()) {
        // The key goes along so that the caller can pick a device and call resend() again with its
        // id.
        Q_EMIT resendNeedsTarget(key);
        return;
    }
    // The names the batch was recorded with, where they line up with the paths.
    QList<SendFileItem> items;
    // Names pair with paths by index, which holds only when the counts match. With 3 paths and 2
    // names none is used, and each file takes the base name of its path; an empty recorded name
    // does the same.
    for (qsizetype i = 0; i < e.paths.size(); ++i) {
        const QString recorded =
            e.paths.size() == e.fileNames.size() ? e.fileNames.at(i) : QString();
        items.append({e.paths.at(i), recorded.isEmpty() ? baseName(e.paths.at(i)) : recorded});
    }
    AppContext* c = contextFor(this, context_);
    if (!c || !c->engine())
        return;
    // The failure callback reads the current exception through caughtEngineCode, so it has to run
    // inside the handler that caught it.
    deliver(
        this, c->engine()->sendFilesNamed(items, target), [this] { Q_EMIT resent(); },
        [this] { Q_EMIT toast(resendFailureText(caughtEngineCode()), QStringLiteral("error")); });
}

// Emits nothing itself: the view learns of the change through the store's signal, connected in
// start().
void HistoryController::clear() {
    AppContext* c = contextFor(this, context_);
    if (c && c->history())
        c->history()->clear();
}

}  // namespace crvn::ui
