#include "clipboard_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QSet>
#include <QStandardPaths>
#include <cerrno>

#include "core/session/engine_session.h"
#include "local_file_browser.h"

namespace crvn::ui {

ClipboardStaging::~ClipboardStaging() {
    // Whatever is left when the program ends is not needed any more.
    if (!folder_.isEmpty())
        QDir(folder_).removeRecursively();
}

ClipboardStaging& ClipboardStaging::instance() {
    static ClipboardStaging staging;
    return staging;
}

void ClipboardStaging::setBaseForTests(const QString& base) {
    base_ = base;
    folder_.clear();
}

QString ClipboardStaging::folder() {
    if (!folder_.isEmpty() && QFileInfo::exists(folder_))
        return folder_;
    const QString base =
        base_.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::TempLocation) : base_;
    // mkdtemp makes the folder 0700 and unguessable, so no other user can
    // read the text or plant a file in its place.
    QByteArray tmpl = QFile::encodeName(base + QStringLiteral("/crvn-clipboard-XXXXXX"));
    if (!::mkdtemp(tmpl.data()))
        LocalFileBrowser::raiseForErrno(base, errno);
    folder_ = QFile::decodeName(tmpl);
    return folder_;
}

QString ClipboardStaging::stage(const QString& fileName, const QString& text) {
    const QString path = folder() + QLatin1Char('/') + fileName;
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        LocalFileBrowser::raiseForErrno(path, errno);
    const QByteArray bytes = text.toUtf8();
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(native.constData());
            LocalFileBrowser::raiseForErrno(path, err);
        }
        done += n;
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(native.constData());
        LocalFileBrowser::raiseForErrno(path, err);
    }
    return path;
}

void ClipboardStaging::discard(const QStringList& paths) {
    for (const QString& p : paths)
        if (!inFlight_.contains(p))
            QFile::remove(p);
}

void ClipboardStaging::releaseAfterTransfer(const QStringList& paths, EngineSession* session) {
    for (const QString& p : paths)
        if (!inFlight_.contains(p))
            inFlight_ << p;
    if (!session) {
        return;
    }
    if (session_ != session) {
        if (session_)
            disconnect(session_, nullptr, this, nullptr);
        session_ = session;
        connect(session, &EngineSession::changed, this, &ClipboardStaging::sweep);
    }
    sawActive_ = false;
}

// The engine reads the file while its batch runs; a batch may wait in the
// engine's queue behind another, so a file goes only once its own batch has
// ended: the finished batch lists it, or nothing is left queued.
void ClipboardStaging::sweep() {
    if (inFlight_.isEmpty() || !session_ || !session_->snapshot())
        return;
    const TransferSnapshot& snap = *session_->snapshot();
    const TransferPhase phase = snap.phase;
    const bool active = phase == TransferPhase::preparing || phase == TransferPhase::transferring ||
                        phase == TransferPhase::paused;
    if (active) {
        sawActive_ = true;
        return;
    }
    QSet<QString> lastBatch;
    for (const QString& p : snap.sessionPaths)
        lastBatch.insert(QDir::cleanPath(p));
    // A finished phase left over from an earlier batch says nothing yet.
    const bool queueDone = sawActive_ && snap.queuedFileCount == 0;
    QStringList kept;
    for (const QString& p : std::as_const(inFlight_)) {
        if (queueDone || lastBatch.contains(QDir::cleanPath(p)))
            QFile::remove(p);
        else
            kept << p;
    }
    inFlight_ = kept;
    if (queueDone)
        sawActive_ = false;
}

}  // namespace crvn::ui
