#pragma once

#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "core/common/serial_executor.h"

class QUrl;

namespace crvn::ui {

enum class QelPickType { any, media };

struct QelPickedFile {
    QString path;
    QString name;
    // Without the dot; none when the name has no extension.
    std::optional<QString> extension;
    qint64 size = 0;
};

struct MediaItem {
    QString path;
    QString name;
    qint64 bytes = 0;
    bool isVideo = false;
};

// What a picker is asked for, in the form both the portal and a dialog take.
struct PickRequest {
    bool directory = false;
    bool multiple = true;
    QelPickType type = QelPickType::any;
    QString title;
    QString initialDirectory;
};

// Turns picked local paths into picked files: the reported size, or the
// length on disk when none was reported; entries without a local path are
// left out.
QList<QelPickedFile> pickedFilesFromUris(const QStringList& uris);
QelPickedFile pickedFileFromPath(const QString& path, qint64 reportedSize = 0);

// The platform's file and folder pickers.
class FilePickService : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    // Cancelling answers an empty list; a failing picker fails the future.
    virtual QFuture<QList<QelPickedFile>> pickFiles(QelPickType type) = 0;
    virtual QFuture<std::optional<QString>> pickDirectory(const QString& dialogTitle = {},
                                                          const QString& initialDirectory = {}) = 0;

    static FilePickService* instance();
    // Tests put their own picker here; null restores the system one.
    static void setInstanceForTests(FilePickService* service);
};

// The freedesktop FileChooser portal over D-Bus; when no portal answers,
// a dialog of our own (QFileDialog in a widgets application, else the
// fallback the UI registers).
class SystemFilePickService final : public FilePickService {
    Q_OBJECT
  public:
    // Answers the picked URIs (empty when cancelled).
    using DialogFallback = std::function<QFuture<QStringList>(const PickRequest&)>;

    using FilePickService::FilePickService;
    QFuture<QList<QelPickedFile>> pickFiles(QelPickType type) override;
    QFuture<std::optional<QString>> pickDirectory(const QString& dialogTitle,
                                                  const QString& initialDirectory) override;

    static void setDialogFallback(DialogFallback fallback);

  private:
    QFuture<QStringList> pick(const PickRequest& request);
};

// Opens a file with its default application.
class OpenFileService : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    // Yes only when the system reports the file opened; never fails. The
    // future may end on another thread.
    virtual QFuture<bool> open(const QString& path) = 0;

    static OpenFileService* instance();
    static void setInstanceForTests(OpenFileService* service);
};

// The system's launcher (xdg-open, or the OpenURI portal) runs on a thread
// of its own, one launch after the other: starting it forks this process,
// which takes long enough in a large process to freeze the window.
class SystemOpenFileService final : public OpenFileService {
    Q_OBJECT
  public:
    // Starts the default application for a local file; yes when it started.
    using Launcher = std::function<bool(const QUrl&)>;

    explicit SystemOpenFileService(QObject* parent = nullptr);
    // Tests give a launcher of their own.
    explicit SystemOpenFileService(Launcher launcher, QObject* parent = nullptr);
    ~SystemOpenFileService() override;
    QFuture<bool> open(const QString& path) override;

  private:
    Launcher launcher_;
    std::unique_ptr<SerialExecutor> worker_;
};

namespace PlatformPreview {
QFuture<bool> preview(const QString& path);
}

// There is no media library on a desktop: the album stays empty.
class MediaLibraryService {
  public:
    virtual ~MediaLibraryService() = default;
    virtual QFuture<QList<MediaItem>> loadRecent() = 0;
    static MediaLibraryService* instance();
};

class SystemMediaLibraryService final : public MediaLibraryService {
  public:
    QFuture<QList<MediaItem>> loadRecent() override;
};

}  // namespace crvn::ui
