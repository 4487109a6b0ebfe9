/*
 * Picks files and folders, opens files and answers an empty album on the desktop. A pick goes to
 * the portal first and moves to a dialog only when the portal is unavailable; both answer URIs,
 * which are then reduced to local paths. Opening a file hands its URL to a launcher on a worker
 * thread. The pick and open services are function-local statics that a test can replace through a
 * global pointer.
 */
#include "platform_services.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QPromise>
#include <QUrl>
#include <memory>

#include "core/log/crvn_log.h"
#include "portal_file_chooser.h"

namespace crvn::ui {

namespace {

// Plain pointers without ownership: the test that sets one must keep its service alive until it
// puts null back.
FilePickService* g_pickOverride = nullptr;
OpenFileService* g_openOverride = nullptr;
SystemFilePickService::DialogFallback g_dialogFallback;

// Gives a future that has already ended with the error, so callers meet an immediate failure the
// same way as a late one.
template <typename T>
QFuture<T> failedFuture(std::exception_ptr error) {
    QPromise<T> p;
    p.start();
    p.setException(error);
    p.finish();
    return p.future();
}

// QFileDialog exists only in a widgets application; anything else needs the
// fallback the UI registered.
QFuture<QStringList> dialogPick(const PickRequest& r) {
    // The cast gives null under a plain QGuiApplication. The static QFileDialog functions block
    // until the dialog closes, so the future returned below is already finished.
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        QStringList picked;
        if (r.directory) {
            const QString dir =
                QFileDialog::getExistingDirectory(nullptr, r.title, r.initialDirectory);
            // A cancelled dialog gives an empty string; leaving it out keeps "cancelled" an empty
            // list.
            if (!dir.isEmpty())
                picked << dir;
        } else {
            const QString filter = r.type == QelPickType::media
                                       ? QStringLiteral(
                                             "Photos and videos (*.png *.jpg *.jpeg "
                                             "*.gif *.webp *.heic *.mp4 *.mov *.mkv "
                                             "*.webm)")
                                       : QString();
            picked = QFileDialog::getOpenFileNames(nullptr, r.title, r.initialDirectory, filter);
        }
        QStringList uris;
        for (const QString& p : picked)
            uris << QUrl::fromLocalFile(p).toString();
        return QtFuture::makeReadyFuture(uris);
    }
    if (g_dialogFallback)
        return g_dialogFallback(r);
    return failedFuture<QStringList>(
        std::make_exception_ptr(PickerFailed(QStringLiteral("no file picker available"))));
}

}  // namespace

QelPickedFile pickedFileFromPath(const QString& path, qint64 reportedSize) {
    const QFileInfo info(path);
    QelPickedFile f;
    f.path = path;
    f.name = info.fileName();
    // The last dot decides: "a.tar.gz" gives "gz" and ".profile" gives "profile", while "README"
    // and "notes." give none.
    const int dot = f.name.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0 && dot + 1 < f.name.size())
        f.extension = f.name.mid(dot + 1);
    // A reported size below 1 counts as not reported. The length on disk then stands in, or 0 when
    // the file does not exist.
    f.size = reportedSize >= 1 ? reportedSize : (info.exists() ? info.size() : 0);
    return f;
}

QList<QelPickedFile> pickedFilesFromUris(const QStringList& uris) {
    QList<QelPickedFile> out;
    for (const QString& u : uris) {
        const QUrl url(u);
        if (!url.isLocalFile() || url.toLocalFile().isEmpty())
            continue;
        out << pickedFileFromPath(url.toLocalFile());
    }
    return out;
}

FilePickService* FilePickService::instance() {
    static SystemFilePickService system;
    return g_pickOverride ? g_pickOverride : &system;
}

void FilePickService::setInstanceForTests(FilePickService* service) {
    g_pickOverride = service;
}

void SystemFilePickService::setDialogFallback(DialogFallback fallback) {
    g_dialogFallback = std::move(fallback);
}

QFuture<QStringList> SystemFilePickService::pick(const PickRequest& request) {
    // The answer may come from the portal or from the dialog, so one promise stands for both. It
    // is shared because settle is copied into two continuations and a QPromise can only be moved.
    auto promise = std::make_shared<QPromise<QStringList>>();
    promise->start();
    const auto settle = [promise](QFuture<QStringList> f) {
        try {
            // result() rethrows a stored exception, so success and failure both pass through here,
            // and the promise is finished either way.
            promise->addResult(f.result());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    };
    // Taking the future instead of its value lets this run after a failure too. The context object
    // brings it to this object's thread, where a dialog may be opened.
    PortalFileChooser::open(request).then(this, [this, request, settle](QFuture<QStringList> f) {
        try {
            // Does not block, as the future has ended; it is called to rethrow a stored exception.
            // Any failure other than PortalUnavailable is swallowed here and passed on by settle,
            // without a second dialog.
            f.waitForFinished();
        } catch (const PortalUnavailable& e) {
            CrvnLog::files(QStringLiteral("file chooser portal unavailable, using dialog: ") +
                           QString::fromUtf8(e.what()));
            dialogPick(request).then(this, settle);
            return;
        } catch (...) {
        }
        settle(f);
    });
    return promise->future();
}

QFuture<QList<QelPickedFile>> SystemFilePickService::pickFiles(QelPickType type) {
    PickRequest r;
    r.type = type;
    r.multiple = true;
    // Runs only on success; a failed pick skips it and the exception reaches the caller's future.
    return pick(r).then([](const QStringList& uris) { return pickedFilesFromUris(uris); });
}

QFuture<std::optional<QString>> SystemFilePickService::pickDirectory(
    const QString& dialogTitle, const QString& initialDirectory) {
    PickRequest r;
    r.directory = true;
    r.multiple = false;
    r.title = dialogTitle;
    r.initialDirectory = initialDirectory;
    // The first local folder wins. Cancelling and an answer without any local path both give
    // nullopt.
    return pick(r).then([](const QStringList& uris) -> std::optional<QString> {
        for (const QString& u : uris) {
            const QUrl url(u);
            if (url.isLocalFile() && !url.toLocalFile().isEmpty())
                return url.toLocalFile();
        }
        return std::nullopt;
    });
}

OpenFileService* OpenFileService::instance() {
    static SystemOpenFileService system;
    return g_openOverride ? g_openOverride : &system;
}

void OpenFileService::setInstanceForTests(OpenFileService* service) {
    g_openOverride = service;
}

SystemOpenFileService::SystemOpenFileService(QObject* parent)
    : SystemOpenFileService([](const QUrl& url) { return QDesktopServices::openUrl(url); },
                            parent) {}

SystemOpenFileService::SystemOpenFileService(Launcher launcher, QObject* parent)
    : OpenFileService(parent), launcher_(std::move(launcher)) {}

SystemOpenFileService::~SystemOpenFileService() = default;

QFuture<bool> SystemOpenFileService::open(const QString& path) {
    // The worker starts with the first launch: most runs open nothing.
    if (!worker_)
        worker_ = std::make_unique<SerialExecutor>("crvn-open");
    const QUrl url = QUrl::fromLocalFile(path);
    // The task holds copies of the launcher, URL and path, so it reads no member from the worker
    // thread.
    return worker_->run([launcher = launcher_, url, path] {
        // xdg-open (or the OpenURI portal) decides the application.
        const bool ok = launcher(url);
        if (ok)
            CrvnLog::files(QStringLiteral("openFile ") + path + QStringLiteral(" → done opened"));
        else
            CrvnLog::files(QStringLiteral("openFile failed ") + path +
                           QStringLiteral(": no application could open it"));
        return ok;
    });
}

QFuture<bool> PlatformPreview::preview(const QString& path) {
    return OpenFileService::instance()->open(path);
}

// Unlike the pick and open services, this one has no test override.
MediaLibraryService* MediaLibraryService::instance() {
    static SystemMediaLibraryService system;
    return &system;
}

QFuture<QList<MediaItem>> SystemMediaLibraryService::loadRecent() {
    return QtFuture::makeReadyFuture(QList<MediaItem>{});
}

}  // namespace crvn::ui
