/*
 * Exports a finished inbound transfer by copying its files out of the engine's inbox and reporting
 * where each one ended up. A request is answered from the cache of final results, joined to an
 * export already running, or passed to run, which applies the backoff and starts exportPass. That
 * pass lists the files and then calls place, both as jobs on worker_, and the outcome comes back
 * through futures to run, which decides whether it is final. The caches and attempt records are
 * keyed by exportKey and changed outside the worker jobs, while placed_ is used only inside place.
 */
#include "receive_export_service.h"

#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QPromise>
#include <QSet>
#include <QStandardPaths>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "../common/future_util.h"
#include "../log/crvn_log.h"
#include "../settings/app_settings.h"
#include "corvane/l10n/app_localizations.h"

using namespace Qt::Literals::StringLiterals;

namespace crvn::ui {

namespace {

// One mebibyte is the most that is held in memory at a time, however large the received file is.
constexpr qint64 kCopyBlock = 1 << 20;

QString exportFlag(bool b) {
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

// Being noreturn, this may stand as the last statement of copyToFreeName, which has no value to
// return once all names are used up.
[[noreturn]] void fail(const QString& text) {
    throw std::runtime_error(text.toStdString());
}

// Wraps a known value in a future that is already finished, so cached and immediate answers have
// the same type as a running export.
template <typename T>
QFuture<T> ready(T value) {
    QPromise<T> p;
    p.start();
    p.addResult(std::move(value));
    p.finish();
    return p.future();
}

// Works on the text alone: "/in/./a/../b " becomes "/in/b", but links are not followed and a
// relative path stays relative. An empty path stays empty, which pathsForSnapshot relies on when
// it tests for a missing inbox.
QString cleanAbsolute(const QString& path) {
    return QDir::cleanPath(QDir::fromNativeSeparators(path.trimmed()));
}

// The slash is added before comparing so that "/data/inbox2/a" does not count as inside
// "/data/inbox". The folder itself counts as inside, and an empty folder holds nothing. Both
// arguments must be in the same form, cleaned or resolved, since only text is compared.
bool isInside(const QString& path, const QString& folder) {
    if (folder.isEmpty())
        return false;
    const QString f = folder.endsWith(u'/') ? folder : folder + u'/';
    return path == folder || path.startsWith(f);
}

// Links resolved, so a folder reached through a link to the inbox counts as
// the inbox itself; a path that does not exist keeps its cleaned form.
QString resolved(const QString& path) {
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? cleanAbsolute(QFileInfo(path).absoluteFilePath()) : canonical;
}

bool isSideFile(const QString& path) {
    return path.endsWith(QLatin1String(".crvn.partial")) ||
           path.endsWith(QLatin1String(".crvn.bitmap")) ||
           path.endsWith(QLatin1String(".crvn.resume"));
}

// mkpath creates missing parents and also succeeds on a folder that already exists, so this can
// run before every pass.
void ensureFolder(const QString& folder) {
    if (folder.isEmpty())
        fail(QStringLiteral("no receive folder"));
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir())
        fail(QStringLiteral("cannot create folder ") + folder);
}

QString baseName(const QString& path) {
    return QFileInfo(path).fileName();
}

}  // namespace

std::optional<QString> primaryOpenPath(const ReceiveExportResult& r) {
    if (r.savedPaths.isEmpty())
        return std::nullopt;
    return r.savedPaths.first();
}

// An exported path is shown as it is or as its folder with a count, a path still in the inbox is
// shown under "inbox/", and without a path only the tail of the inbox folder is left to show.
QString ReceivePathDisplay::label(bool exported, qint64 count, const QString& path,
                                  const QString& inbox) {
    if (!path.isEmpty() && exported) {
        QString p = path;
        // Inside an app container the leading part means nothing to the user. The 11 is the length
        // of "/Documents/", so ".../Documents/Trip/a.jpg" is cut to "Trip/a.jpg".
        if (p.contains(QLatin1String("/Containers/Data/Application/")) &&
            p.contains(QLatin1String("/Documents/")))
            p = p.mid(p.lastIndexOf(QLatin1String("/Documents/")) + 11);
        // Several files share one line, so the file name gives way to the count:
        // "/home/u/Downloads/a.jpg" with a count of 3 becomes "/home/u/Downloads · 3". With no
        // separator, or only a leading one, there is no folder to name and the path stays whole.
        const qsizetype sep = std::max(p.lastIndexOf(u'/'), p.lastIndexOf(u'\\'));
        if (count > 1 && sep > 0)
            return p.left(sep) + QStringLiteral(" · ") + QString::number(count);
        return p;
    }
    if (!path.isEmpty()) {
        QString base;
        QString norm = path;
        norm.replace(u'\\', u'/');
        const QStringList parts = norm.split(u'/', Qt::SkipEmptyParts);
        if (!parts.isEmpty())
            base = parts.last();
        // A count of 0 or 1 gives "inbox/a.jpg", while 4 gives "inbox/ · 4 · a.jpg".
        if (count < 2)
            return QStringLiteral("inbox/") + base;
        return QStringLiteral("inbox/ · ") + QString::number(count) + QStringLiteral(" · ") + base;
    }
    if (inbox.isEmpty())
        return {};
    // Keeps everything from the last "/inbox" on, without its slash: "/var/app/inbox/x" becomes
    // "inbox/x". A folder without that part is shown in full.
    const qsizetype at = inbox.lastIndexOf(QLatin1String("/inbox"));
    return at < 0 ? inbox : inbox.mid(at + 1);
}

QString receiveDestinationReason(ReceiveDestinationFailure failure) {
    switch (failure) {
        case ReceiveDestinationFailure::fileTooLarge:
            return T("A file is too large for this disk (its file system has a file size limit).",
                     "文件过大，该磁盘的文件系统无法存放此大小的文件。");
        case ReceiveDestinationFailure::diskFull:
            return T("There is not enough free space on this disk.", "该磁盘的可用空间不足。");
        // Both cases are listed instead of a default, so a compiler that checks switches can point
        // here when a new failure kind is added.
        case ReceiveDestinationFailure::none:
        case ReceiveDestinationFailure::other:
            break;
    }
    return {};
}

ReceiveExportService::CopyFailure::CopyFailure(const QString& text,
                                               ReceiveDestinationFailure failure)
    : std::runtime_error(text.toStdString()), kind(failure) {}

// ---- the service ----

qint64 ReceiveExportService::Attempt::nextBackoffMicros() const {
    // A count of 1 waits 1 second, 2 waits 2 seconds, and 3 or more waits 4. The lower clamp keeps
    // the shift from going negative while the count is still 0.
    const int exp = std::clamp(count - 1, 0, 2);
    return qint64(1'000'000) << exp;
}

ReceiveExportService::ReceiveExportService(Seams seams, QObject* parent)
    : QObject(parent), seams_(std::move(seams)) {}

ReceiveExportService::~ReceiveExportService() {
    // Jobs on the worker capture this and place uses seams_ and placed_, so the wait has to end
    // before the members are destroyed.
    worker_.drain().waitForFinished();
}

ReceiveExportService& ReceiveExportService::instance() {
    // Held by a pointer that is never deleted here, so the blocking destructor does not run at
    // process exit. As a QObject without a parent it belongs to the thread that calls this first.
    static ReceiveExportService* service = new ReceiveExportService();
    return *service;
}

qint64 ReceiveExportService::now() const {
    // The fallback is scaled from milliseconds so that both sources count in microseconds, the
    // unit nextBackoffMicros uses.
    return seams_.clockMicros ? seams_.clockMicros() : QDateTime::currentMSecsSinceEpoch() * 1000;
}

QString ReceiveExportService::defaultDirectory() const {
    return seams_.defaultDirectory ? seams_.defaultDirectory()
                                   : ReceiveLocationService::defaultDirectory();
}

void ReceiveExportService::ensureReceiveFolder(const QString& folder,
                                               const MountTables& tables) const {
    // The mount check has to come before ensureFolder: mkpath would otherwise create the folder on
    // the parent disk, under the empty mount point, and the files would vanish from view once the
    // real disk is mounted over it.
    if (const auto point = unmountedMountPointFor(folder, tables))
        fail(QStringLiteral("the disk of ") + folder + QStringLiteral(" is not mounted (") +
             *point + QStringLiteral(" has nothing mounted on it)"));
    ensureFolder(folder);
}

// Two files of 300 bytes in total give "300|2|/in/b|/in/a|/in/b|/home/u/Downloads|false". Since
// the folder and the gallery flag are part of the key, changing either setting makes the same
// transfer a new export with its own attempts.
QString ReceiveExportService::exportKey(const TransferSnapshot& s, const QString& receiveDirectory,
                                        bool saveToGallery) {
    QStringList parts{QString::number(s.totalBytes), QString::number(s.fileCount),
                      s.lastReceivePath};
    parts += s.sessionPaths;
    parts << receiveDirectory << exportFlag(saveToGallery);
    return parts.join(u'|');
}

QStringList ReceiveExportService::pathsForSnapshot(const TransferSnapshot& s) {
    // Without an inbox this stays empty and the test for lying inside it is skipped below.
    const QString inbox = cleanAbsolute(s.receiveInboxDir);
    // The batch's own list; the last received path only stands in for a
    // batch that lists none, since it may name an earlier batch's file.
    QStringList reported;
    for (const QString& p : s.sessionPaths)
        if (!p.trimmed().isEmpty())
            reported << p;
    if (reported.isEmpty() && !s.lastReceivePath.trimmed().isEmpty())
        reported << s.lastReceivePath;

    QStringList out;
    QSet<QString> seen;
    for (const QString& raw : reported) {
        // Cleaning comes before every test, so "/in/../x" is judged as "/x" and falls outside
        // "/in", and two spellings of one path are listed once.
        const QString path = cleanAbsolute(raw);
        if (isSideFile(path) || seen.contains(path))
            continue;
        if (!inbox.isEmpty() && !isInside(path, inbox))
            continue;
        const QFileInfo info(path);
        // isFile follows links, so the link test is needed to keep a link in the inbox from
        // exporting whatever it points to.
        if (info.isSymLink() || !info.isFile())
            continue;
        seen.insert(path);
        out << path;
    }
    return out;
}

QString ReceiveExportService::copyToFreeName(const QString& source, const QString& folder) {
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        fail(in.errorString());
    const QString name = baseName(source);
    // Only the last dot splits the name, and a leading dot does not: "photo.jpg" becomes "photo
    // (1).jpg", "a.tar.gz" becomes "a.tar (1).gz" and ".profile" becomes ".profile (1)".
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString ext = dot > 0 ? name.mid(dot) : QString();
    // The source is opened once, outside the loop, and nothing is read until a target has been
    // created, so every name tried still starts from the first byte.
    for (int i = 0; i <= 9999; ++i) {
        const QString target =
            folder + u'/' +
            (i == 0 ? name
                    : stem + QStringLiteral(" (") + QString::number(i) + QStringLiteral(")") + ext);
        QFile out(target);
        // NewOnly is O_EXCL: a name taken in the meantime is never overwritten.
        if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            // exists follows links and is false for a dangling one, yet exclusive creation fails
            // on it too, hence the second test. An error with nothing at the target, such as a
            // missing permission, would repeat for each name and ends the search at once.
            const QFileInfo taken(target);
            if (taken.exists() || taken.isSymLink())
                continue;
            fail(out.errorString());
        }
        // Written straight to the descriptor, so the disk's own reason
        // (EFBIG, ENOSPC) is known, not only its text.
        QString why;
        int writeErrno = 0;
        const int fd = out.handle();
        while (why.isEmpty() && !in.atEnd()) {
            const QByteArray block = in.read(kCopyBlock);
            if (block.isEmpty() && in.error() != QFileDevice::NoError) {
                why = in.errorString();
                break;
            }
            // write may accept only part of a block: if 4096 of 1048576 bytes go through, the next
            // call starts at offset 4096. An interrupted call is repeated with the same range.
            for (qsizetype done = 0; done < block.size();) {
                const ssize_t n =
                    ::write(fd, block.constData() + done, size_t(block.size() - done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    // A write that returns 0 sets no errno and would keep this loop from
                    // advancing, so it is treated as a full disk.
                    writeErrno = n < 0 ? errno : ENOSPC;
                    why = QString::fromLocal8Bit(std::strerror(writeErrno));
                    break;
                }
                done += n;
            }
        }
        out.close();
        if (!why.isEmpty()) {
            // Exclusive creation proves that the target was made by this call, so removing the
            // partial copy cannot delete a file that was there before.
            QFile::remove(target);
            // A read error leaves writeErrno at 0 and so ends up as other. A used-up quota counts
            // as a full disk.
            const ReceiveDestinationFailure kind =
                writeErrno == EFBIG ? ReceiveDestinationFailure::fileTooLarge
                : writeErrno == ENOSPC || writeErrno == EDQUOT ? ReceiveDestinationFailure::diskFull
                                                               : ReceiveDestinationFailure::other;
            throw CopyFailure(why, kind);
        }
        return target;
    }
    fail(QStringLiteral("No available name for received file: ") + name);
}

QFuture<ReceiveExportResult> ReceiveExportService::afterTransferComplete(
    const AppSettings& settings, const TransferSnapshot& snapshot, bool force) {
    return afterTransferComplete(settings.receiveDirectory(), settings.saveToGallery(), snapshot,
                                 force);
}

QFuture<ReceiveExportResult> ReceiveExportService::afterTransferComplete(
    const QString& receiveDirectory, bool saveToGallery, const TransferSnapshot& snapshot,
    bool force) {
    // Anything that is not an inbound receive gets an empty result and leaves no trace in the
    // caches.
    if (!ReceivedFilesResolver::looksLikeInboundReceive(snapshot))
        return ready(ReceiveExportResult{});
    const QString key = exportKey(snapshot, receiveDirectory, saveToGallery);
    if (auto it = completed_.constFind(key); it != completed_.constEnd()) {
        if (!force)
            return ready(*it);
        // The map and its order list must change together, because makeFinal trims by the length
        // of the list and would otherwise evict live entries too early.
        completed_.remove(key);
        completedOrder_.removeAll(key);
    }
    // This applies to forced calls as well: two exports of one transfer running together could
    // each copy the same files.
    if (auto it = inFlight_.constFind(key); it != inFlight_.constEnd())
        return *it;
    QFuture<ReceiveExportResult> f = run(key, snapshot, receiveDirectory, force);
    // A future that is already finished must not be stored. The continuation that removes the key
    // has run by then, or was never set up for a backoff answer, so the entry would stay and hide
    // later retries.
    if (!f.isFinished())
        inFlight_.insert(key, f);
    return f;
}

QFuture<ReceiveExportResult> ReceiveExportService::run(const QString& key,
                                                       const TransferSnapshot& snapshot,
                                                       const QString& receiveDirectory,
                                                       bool force) {
    std::shared_ptr<Attempt>& slot = attempts_[key];
    if (!slot) {
        slot = std::make_shared<Attempt>();
        attemptOrder_ << key;
    }
    // slot refers into the hash and may dangle after the next insertion. The copied pointer also
    // keeps the attempt alive if makeFinal evicts it while the pass is running.
    std::shared_ptr<Attempt> attempt = slot;
    // Zero switches off the backoff test below and allows kMaxExports new passes. The saved paths
    // stay, so files already placed are not copied again.
    if (force)
        attempt->count = 0;
    // With one pass made at 10.0 s, a call at 10.6 s gets the earlier result again, marked as
    // pending, without touching the disk; a call at 11.0 s starts a new pass.
    if (attempt->lastResult && attempt->count > 0 &&
        now() - attempt->lastAtMicros < attempt->nextBackoffMicros()) {
        ReceiveExportResult r = *attempt->lastResult;
        r.retryPending = true;
        return ready(r);
    }
    auto promise = std::make_shared<QPromise<ReceiveExportResult>>();
    promise->start();
    QFuture<ReceiveExportResult> out = promise->future();
    whenDone(exportPass(attempt, snapshot, receiveDirectory), this,
             [this, key, attempt, promise](QFuture<Pass> f) {
                 // Removed before the promise finishes, so a caller that reacts to the result by
                 // asking again is not handed this same future.
                 inFlight_.remove(key);
                 try {
                     // result rethrows what the pass threw. In that case the count, time and last
                     // result stay as they were, and the next call may start over without waiting.
                     ReceiveExportResult r = f.result().result;
                     attempt->lastAtMicros = now();
                     attempt->count += 1;
                     attempt->lastResult = r;
                     // No timer is set here: a retry takes place only when a caller asks again.
                     // The first two passes can leave the result pending, and the third makes it
                     // final whatever it holds.
                     const bool retry = (r.destinationError || r.savedPaths.isEmpty()) &&
                                        attempt->count < kMaxExports;
                     if (retry) {
                         r.retryPending = true;
                     } else {
                         makeFinal(key, r);
                     }
                     promise->addResult(r);
                 } catch (...) {
                     promise->setException(std::current_exception());
                 }
                 promise->finish();
             });
    return out;
}

void ReceiveExportService::makeFinal(const QString& key, const ReceiveExportResult& r) {
    // A key is listed once even if it is made final again, so each entry in the order list matches
    // one in the map.
    if (!completed_.contains(key))
        completedOrder_ << key;
    completed_.insert(key, r);
    while (completedOrder_.size() > kCompletedBound) {
        const QString oldest = completedOrder_.takeFirst();
        completed_.remove(oldest);
        attempts_.remove(oldest);
        attemptOrder_.removeAll(oldest);
    }
    // Transfers that never reached a final result leave attempts behind too, so these need a bound
    // of their own.
    while (attemptOrder_.size() > kAttemptBound)
        attempts_.remove(attemptOrder_.takeFirst());
}

QFuture<ReceiveExportService::Pass> ReceiveExportService::exportPass(
    std::shared_ptr<Attempt> attempt, const TransferSnapshot& snapshot,
    const QString& receiveDirectory) {
    if (attempt->savedPaths) {
        // An earlier pass placed every file; it is never copied twice.
        Pass p;
        p.placed = true;
        p.result.savedPaths = *attempt->savedPaths;
        p.result.destinationError = attempt->errorText;
        p.result.destinationFailure = attempt->failure;
        p.result.usedFallback = attempt->usedFallback;
        return ready(p);
    }
    auto promise = std::make_shared<QPromise<Pass>>();
    promise->start();
    QFuture<Pass> out = promise->future();
    // make runs inside the try, so a throw from f.result() becomes the future's exception. Every
    // path has to finish the promise, or run's continuation would never fire and the key would
    // stay in inFlight_.
    auto finishWith = [promise](std::function<Pass()> make) {
        try {
            promise->addResult(make());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    };
    auto placeOnWorker = [this, attempt, receiveDirectory, finishWith](QStringList paths) {
        whenDone(
            worker_.run([this, paths, receiveDirectory] { return place(paths, receiveDirectory); }),
            this, [attempt, finishWith](QFuture<Pass> f) {
                finishWith([&] {
                    Pass p = f.result();
                    // When no folder could be used, placed is false and nothing is remembered, so
                    // a later pass goes through the whole search again.
                    if (p.placed) {
                        attempt->savedPaths = p.result.savedPaths;
                        attempt->errorText = p.result.destinationError;
                        attempt->failure = p.result.destinationFailure;
                        attempt->usedFallback = p.result.usedFallback;
                    }
                    return p;
                });
            });
    };
    auto noPaths = [snapshot, finishWith] {
        CrvnLog::files(QStringLiteral("receive export: no paths inbox=") +
                       snapshot.receiveInboxDir + QStringLiteral(" last=") +
                       snapshot.lastReceivePath);
        // An empty Pass has no saved paths, which run counts as a reason to retry.
        finishWith([] { return Pass{}; });
    };
    whenDone(worker_.run([snapshot] { return pathsForSnapshot(snapshot); }), this,
             [this, snapshot, placeOnWorker, noPaths, finishWith](QFuture<QStringList> first) {
                 QStringList paths;
                 try {
                     paths = first.result();
                 } catch (...) {
                     const std::exception_ptr e = std::current_exception();
                     return finishWith([e]() -> Pass { std::rethrow_exception(e); });
                 }
                 if (!paths.isEmpty())
                     return placeOnWorker(paths);
                 // The engine may report the batch a moment before its files
                 // are in place: one more look.
                 QFuture<void> wait = seams_.delay ? seams_.delay(kSecondLook) : [] {
                     auto p = std::make_shared<QPromise<void>>();
                     p->start();
                     // The timer's lambda owns the promise and keeps it alive until the wait is
                     // over.
                     QTimer::singleShot(kSecondLook, [p] { p->finish(); });
                     return p->future();
                 }();
                 whenDone(wait, this, [this, snapshot, placeOnWorker, noPaths](QFuture<void>) {
                     whenDone(worker_.run([snapshot] { return pathsForSnapshot(snapshot); }), this,
                              [placeOnWorker, noPaths](QFuture<QStringList> second) {
                                  QStringList again;
                                  try {
                                      // An error in this second look counts as finding no files,
                                      // whereas one in the first look fails the export.
                                      again = second.result();
                                  } catch (...) {
                                  }
                                  if (again.isEmpty())
                                      return noPaths();
                                  placeOnWorker(again);
                              });
                 });
             });
    return out;
}

// Runs on the worker thread.
ReceiveExportService::Pass ReceiveExportService::place(const QStringList& paths,
                                                       const QString& receiveDirectory) const {
    Pass pass;
    QString dest = receiveDirectory.trimmed();
    // Read once per pass, so the chosen folder and the fallback are judged against the same
    // mounts.
    const MountTables tables = seams_.mountTables ? seams_.mountTables() : MountTables::read();
    // The files are reported at their inbox paths, so the user can still open them although no
    // folder could take them.
    auto unavailable = [&](const QString& why) {
        pass.result.savedPaths = paths;
        pass.result.destinationError = why;
        pass.result.usedFallback = false;
        return pass;
    };
    if (!dest.isEmpty()) {
        try {
            ensureReceiveFolder(dest, tables);
        } catch (...) {
            const QString why = failureText(std::current_exception());
            CrvnLog::files(QStringLiteral("receive destination unavailable (custom): ") + why +
                           QStringLiteral(" → falling back to platform default"));
            try {
                dest = defaultDirectory();
                ensureReceiveFolder(dest, tables);
                // Set only after the default folder has passed its check. The reason the chosen
                // folder failed is logged but not put into the result.
                pass.result.usedFallback = true;
            } catch (...) {
                const QString why2 = failureText(std::current_exception());
                CrvnLog::files(QStringLiteral("receive fallback destination unavailable: ") + why2);
                return unavailable(why2);
            }
        }
    } else {
        try {
            dest = defaultDirectory();
            ensureReceiveFolder(dest, tables);
        } catch (...) {
            const QString why = failureText(std::current_exception());
            CrvnLog::files(QStringLiteral("receive destination unavailable (platform-default): ") +
                           why);
            return unavailable(why);
        }
    }
    // New names are built on the path as the user knows it, and the link-free form serves only for
    // comparing.
    const QString destClean = cleanAbsolute(QFileInfo(dest).absoluteFilePath());
    const QString destReal = resolved(dest);
    QStringList errors;
    for (const QString& path : paths) {
        // When the receive folder is the inbox or a parent of it, the file is already where it
        // belongs and a copy would only duplicate it.
        if (isInside(resolved(path), destReal)) {
            pass.result.savedPaths << path;
            continue;
        }
        const QFileInfo source(path);
        // An earlier copy is reused only if the source has the same size and time and the copy
        // still exists at that size inside the current destination. After a change of receive
        // folder, or once the user has deleted the copy, the file is copied again.
        if (const auto it = placed_.constFind(path); it != placed_.constEnd()) {
            const QFileInfo earlier(it->target);
            if (source.size() == it->size &&
                source.lastModified().toMSecsSinceEpoch() == it->modifiedMs && earlier.exists() &&
                earlier.size() == it->size && isInside(resolved(it->target), destReal)) {
                pass.result.savedPaths << it->target;
                continue;
            }
        }
        try {
            const QString target = copyToFreeName(path, destClean);
            if (!placed_.contains(path))
                placedOrder_ << path;
            placed_.insert(
                path, Placed{source.size(), source.lastModified().toMSecsSinceEpoch(), target});
            while (placedOrder_.size() > kPlacedBound)
                placed_.remove(placedOrder_.takeFirst());
            pass.result.savedPaths << target;
            CrvnLog::files(QStringLiteral("receive saved name=") + baseName(target));
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            // The first failure sets the kind for the whole batch, with other as the default.
            // Rethrowing is how the concrete type behind the exception pointer is found.
            if (pass.result.destinationFailure == ReceiveDestinationFailure::none) {
                pass.result.destinationFailure = ReceiveDestinationFailure::other;
                try {
                    std::rethrow_exception(error);
                } catch (const CopyFailure& copy) {
                    pass.result.destinationFailure = copy.kind;
                } catch (...) {
                }
            }
            const QString why = failureText(error);
            errors << baseName(path) + QStringLiteral(": ") + why;
            CrvnLog::files(QStringLiteral("receive save failed name=") + baseName(path) +
                           QStringLiteral(": ") + why);
            // A file that could not be copied keeps its inbox path, so the list still covers the
            // whole batch, and the loop goes on with the next file.
            pass.result.savedPaths << path;
        }
    }
    if (!errors.isEmpty())
        pass.result.destinationError = errors.join(QStringLiteral("; "));
    pass.placed = true;
    return pass;
}

}  // namespace crvn::ui
