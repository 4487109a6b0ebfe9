#pragma once

#include <QDateTime>
#include <QException>
#include <QFuture>
#include <QList>
#include <QString>
#include <QStringList>

namespace crvn::ui {

enum class MachineRootKind {
    drive,
    volume,
    desktop,
    documents,
    downloads,
    pictures,
    movies,
    music,
    applications
};

// One top-level location of "This device".
struct MachineRoot {
    QString path;
    MachineRootKind kind = MachineRootKind::drive;
    QString label;
    bool operator==(const MachineRoot&) const = default;
};

struct LocalDirEntry {
    QString path;
    QString name;
    bool isDir = false;
    qint64 size = 0;
    // The epoch when the entry's status cannot be read.
    QDateTime modified;
};

struct LocalListedFile {
    QString path;
    QString name;
    qint64 size = 0;
    QDateTime modified;
};

// The operating system refused to list a folder (EPERM or EACCES).
class LocalFsAccessDenied : public QException {
  public:
    LocalFsAccessDenied(QString path, int error);
    const QString& path() const { return path_; }
    int errorNumber() const { return errno_; }
    QString text() const;
    const char* what() const noexcept override { return utf8_.constData(); }
    void raise() const override { throw *this; }
    LocalFsAccessDenied* clone() const override { return new LocalFsAccessDenied(*this); }

  private:
    QString path_;
    int errno_;
    QByteArray utf8_;
};

// Any other file-system failure, with the operating system's error number.
class LocalFsError : public QException {
  public:
    LocalFsError(QString path, int error);
    const QString& path() const { return path_; }
    int errorNumber() const { return errno_; }
    QString text() const;
    const char* what() const noexcept override { return utf8_.constData(); }
    void raise() const override { throw *this; }
    LocalFsError* clone() const override { return new LocalFsError(*this); }

  private:
    QString path_;
    int errno_;
    QByteArray utf8_;
};

// A mounted file system as the volume scan sees it.
struct MountInfo {
    QString rootPath;
    QString name;
    QString fsType;
    bool ready = true;
};

// Reads the local file system for the browsers. Stateless: every call reads
// afresh. The asynchronous calls run on the global thread pool, so a slow or
// huge folder never stalls the UI thread.
class LocalFileBrowser {
  public:
    static constexpr int kMaxListedEntries = 2000;
    static constexpr int kMaxRecentFiles = 120;
    static constexpr int kRecentScanDepth = 2;

    // Raises LocalFsAccessDenied for EPERM/EACCES, LocalFsError otherwise.
    // EIO and the like are real read failures, not a permission question.
    [[noreturn]] static void raiseForErrno(const QString& path, int error);

    static QList<MachineRoot> machineRoots();
    // The Linux form, from a home folder and the folder whose subfolders
    // are the volumes ("/media").
    static QList<MachineRoot> machineRootsFor(const QString& home, const QString& mediaDir);
    static QList<MountInfo> mountedVolumes();

    static QFuture<QList<LocalDirEntry>> listDirectory(const QString& path);
    static QList<LocalDirEntry> listDirectorySync(const QString& path);

    static QList<int> locationIdsForPlatform() { return {0}; }
    static QStringList rootsForLocation(int id);
    static QStringList rootsForLocationIn(int id, const QString& home,
                                          const QList<MountInfo>& mounts);
    static QStringList candidateRoots();
    static QStringList candidateRootsIn(const QString& home);
    static QFuture<QList<LocalListedFile>> listFromRoots(const QStringList& roots);
    static QList<LocalListedFile> listFromRootsSync(const QStringList& roots);
    static QFuture<QList<LocalListedFile>> listLocation(int id);

    // Lists the folder and takes at most its first entry.
    static bool probeDirAccess(const QString& path);

    static QString homeFolder();
};

}  // namespace crvn::ui
