/*
 * Reads folders, user places and recent files straight from the file system with opendir, readdir
 * and stat. readFolder is the common base: it feeds names to a visitor that can stop early, and
 * turns errno values into exceptions. Directory listings let those exceptions reach the caller,
 * while the recursive recent-file scan and the volume scan log them and go on with what they have.
 * Location ids are first resolved to existing root folders, which the recent-file scan then walks
 * under one shared cap. The asynchronous calls wrap the synchronous ones in pool tasks.
 */
#include "local_file_browser.h"

#include <dirent.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QStorageInfo>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/log/crvn_log.h"

namespace crvn::ui {

namespace {

// strerror answers in the encoding of the C locale, hence the local 8-bit conversion.
QString errnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Closes the directory stream on each way out of readFolder, including an exception thrown by the
// visitor. unique_ptr does not call it for a null handle, so a failed opendir is never closed.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// One listed name with what the listing already knows of its type.
struct RawEntry {
    QString name;
    // Only a hint: some file systems report DT_UNKNOWN for everything, and a link is reported as
    // DT_LNK, not as its target's type.
    unsigned char type = DT_UNKNOWN;
};

// The whole listing of one folder, in the operating system's order.
// Raises for a folder that cannot be opened or read.
template <typename Visit>
void readFolder(const QString& path, Visit visit) {
    const QByteArray native = QFile::encodeName(path);
    DirHandle dir(::opendir(native.constData()));
    if (!dir)
        LocalFileBrowser::raiseForErrno(path, errno);
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end.
        // Without this reset a stale value from an earlier call, such as a stat in the visitor,
        // would look like a read error.
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (!e) {
            if (errno != 0)
                LocalFileBrowser::raiseForErrno(path, errno);
            return;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        // The name is copied out of the dirent, which the next readdir may overwrite. A visitor
        // that returns false ends the listing without an error.
        if (!visit(RawEntry{QFile::decodeName(e->d_name), e->d_type}))
            return;
    }
}

// Avoids a doubled slash after a root: "/" and "media" give "/media", while "/media" and "usb"
// give "/media/usb".
QString joinPath(const QString& dir, const QString& name) {
    return dir.endsWith(QLatin1Char('/')) ? dir + name : dir + QLatin1Char('/') + name;
}

// Links are followed, as a user expects a link to a folder to open.
bool statPath(const QString& path, struct stat& st) {
    return ::stat(QFile::encodeName(path).constData(), &st) == 0;
}

// Whole milliseconds in UTC, with the rest cut off: 12 s and 345,678,901 ns become 12,345 ms.
QDateTime mtimeOf(const struct stat& st) {
    return QDateTime::fromMSecsSinceEpoch(
        qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000, Qt::UTC);
}

// Raises when the query itself fails with something other than "not there".
bool isFolder(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) == 0)
        return S_ISDIR(st.st_mode);
    // ENOTDIR means that a parent in the path is a plain file, so the folder cannot exist either.
    // A link with a missing target gives ENOENT and also counts as no folder.
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    LocalFileBrowser::raiseForErrno(path, errno);
}

// Compares names without regard to case. Names that differ only in case count as equal, and the
// stable sorts that use this keep them in listing order.
bool lowerNameLess(const LocalDirEntry& a, const LocalDirEntry& b) {
    return a.name.toLower() < b.name.toLower();
}

// Collects non-empty regular files, those of the folder itself before those of its subfolders. All
// levels append to the same list, so the cap holds for the whole scan. With a starting depth of 2
// it reads the root, its children and its grandchildren; that bound also ends a loop made by
// links.
void scanFolder(const QString& folder, int depth, QList<LocalListedFile>& out) {
    if (out.size() >= LocalFileBrowser::kMaxRecentFiles || depth < 0)
        return;
    QStringList files, dirs;
    try {
        readFolder(folder, [&](const RawEntry& e) {
            if (e.name.startsWith(QLatin1Char('.')))
                return true;
            const QString full = joinPath(folder, e.name);
            unsigned char type = e.type;
            // Only entries of unknown type and links need a stat here; for the others the
            // listing's own type will do.
            if (type == DT_UNKNOWN || type == DT_LNK) {
                struct stat st {};
                if (!statPath(full, st))
                    return true;
                type = S_ISDIR(st.st_mode) ? DT_DIR : (S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN);
            }
            if (type == DT_DIR)
                dirs << full;
            else if (type == DT_REG)
                files << full;
            return true;
        });
    } catch (const QException& e) {
        // One unreadable folder costs only its own contents; the caller carries on with its
        // siblings.
        CrvnLog::files(QStringLiteral("scan skip ") + folder + QStringLiteral(": ") +
                       QString::fromUtf8(e.what()));
        return;
    }
    // Descending by path, so when the cap cuts a folder short the later names survive: IMG_0200 is
    // taken before IMG_0100.
    std::sort(files.begin(), files.end(), std::greater<QString>());
    for (const QString& f : files) {
        if (out.size() >= LocalFileBrowser::kMaxRecentFiles)
            return;
        struct stat st {};
        // Also drops a file that vanished between the listing and this check.
        if (!statPath(f, st) || st.st_size < 1)
            continue;
        out << LocalListedFile{f, f.section(QLatin1Char('/'), -1), qint64(st.st_size), mtimeOf(st)};
    }
    if (depth == 0)
        return;
    for (const QString& d : dirs) {
        if (out.size() >= LocalFileBrowser::kMaxRecentFiles)
            return;
        scanFolder(d, depth - 1, out);
    }
}

bool isVolumeMount(const MountInfo& m) {
    // The trailing slashes matter: "/mnt/disk" matches, but "/mnt" itself and "/mntdata" do not.
    static const QStringList kUserMountRoots{
        QStringLiteral("/media/"), QStringLiteral("/run/media/"), QStringLiteral("/mnt/")};
    if (!m.ready)
        return false;
    return std::any_of(kUserMountRoots.begin(), kUserMountRoots.end(),
                       [&](const QString& r) { return m.rootPath.startsWith(r); });
}

}  // namespace

// The message is built last, from path_ and errno_, so both must stay declared before utf8_. It is
// stored because what() returns a pointer into it.
LocalFsAccessDenied::LocalFsAccessDenied(QString path, int error)
    : path_(std::move(path)), errno_(error), utf8_(text().toUtf8()) {}

QString LocalFsAccessDenied::text() const {
    return QStringLiteral("LocalFsAccessDenied(") + path_ + QStringLiteral(", errno=") +
           QString::number(errno_) + QLatin1Char(')');
}

LocalFsError::LocalFsError(QString path, int error)
    : path_(std::move(path)), errno_(error), utf8_(text().toUtf8()) {}

QString LocalFsError::text() const {
    return QStringLiteral("FileSystemException(") + path_ + QStringLiteral(", errno=") +
           QString::number(errno_) + QStringLiteral(": ") + errnoText(errno_) + QLatin1Char(')');
}

void LocalFileBrowser::raiseForErrno(const QString& path, int error) {
    if (error == EPERM || error == EACCES)
        throw LocalFsAccessDenied(path, error);
    throw LocalFsError(path, error);
}

// Empty when HOME is not set; the functions that take a home folder read that as having no home
// places.
QString LocalFileBrowser::homeFolder() {
    return qEnvironmentVariable("HOME");
}

QList<MountInfo> LocalFileBrowser::mountedVolumes() {
    QList<MountInfo> out;
    for (const QStorageInfo& s : QStorageInfo::mountedVolumes())
        out << MountInfo{s.rootPath(), s.displayName(), QString::fromUtf8(s.fileSystemType()),
                         s.isValid() && s.isReady()};
    return out;
}

QList<MachineRoot> LocalFileBrowser::machineRoots() {
    return machineRootsFor(homeFolder(), QStringLiteral("/media"));
}

// Home folders come first in table order and volumes after them by label. A missing folder is left
// out. A status error on a home folder reaches the caller, whereas one in the media folder is only
// logged.
QList<MachineRoot> LocalFileBrowser::machineRootsFor(const QString& home, const QString& mediaDir) {
    struct UserFolder {
        const char* name;
        MachineRootKind kind;
    };
    // Linux: the desktop's own folders first, then the media folders, then
    // the volumes under the media folder. Nothing else of the file system
    // is a place: the system's own folders and whatever the machine mounts
    // elsewhere are no user's places.
    static constexpr UserFolder kFolders[] = {
        {"Desktop", MachineRootKind::desktop},     {"Documents", MachineRootKind::documents},
        {"Downloads", MachineRootKind::downloads}, {"Pictures", MachineRootKind::pictures},
        {"Music", MachineRootKind::music},         {"Videos", MachineRootKind::movies},
    };
    QList<MachineRoot> roots;
    if (!home.isEmpty()) {
        for (const UserFolder& f : kFolders) {
            const QString name = QString::fromLatin1(f.name);
            const QString path = joinPath(home, name);
            if (isFolder(path))
                roots << MachineRoot{path, f.kind, name};
        }
    }
    if (mediaDir.isEmpty())
        return roots;
    // Declared outside the try, so volumes found before an error are still returned.
    QList<MachineRoot> volumes;
    try {
        if (isFolder(mediaDir)) {
            readFolder(mediaDir, [&](const RawEntry& e) {
                if (e.name.startsWith(QLatin1Char('.')))
                    return true;
                const QString path = joinPath(mediaDir, e.name);
                if (isFolder(path))
                    volumes << MachineRoot{path, MachineRootKind::volume, e.name};
                return true;
            });
        }
    } catch (const QException& e) {
        CrvnLog::files(QStringLiteral("linuxVolumes skip: ") + QString::fromUtf8(e.what()));
    }
    // Compares labels by character code, so upper case sorts first: "USB" comes before "data".
    std::sort(volumes.begin(), volumes.end(),
              [](const MachineRoot& a, const MachineRoot& b) { return a.label < b.label; });
    return roots + volumes;
}

// Lists visible folders and regular files, folders first, each group by name. Failing to open or
// read the folder raises.
QList<LocalDirEntry> LocalFileBrowser::listDirectorySync(const QString& path) {
    CrvnLog::files(QStringLiteral("listDirectory ") + path);
    QList<LocalDirEntry> dirs, files;
    readFolder(path, [&](const RawEntry& e) {
        // Counts kept entries only, so hidden ones do not use up the cap. It applies in the
        // system's order, before sorting: a larger folder yields the first 2000 entries met, not
        // the first 2000 by name.
        if (dirs.size() + files.size() >= kMaxListedEntries)
            return false;
        if (e.name.isEmpty() || e.name.startsWith(QLatin1Char('.')))
            return true;
        const QString full = joinPath(path, e.name);
        struct stat st {};
        const bool haveStat = statPath(full, st);
        bool dir = false;
        if (haveStat) {
            // Sockets, pipes and devices are left out; a link is judged by its target.
            if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
                return true;
            // When stat fails, an entry the listing already typed as a file or folder is still
            // shown, with size 0 and the epoch as its time. A broken link has neither type and is
            // dropped.
            dir = S_ISDIR(st.st_mode);
        } else if (e.type == DT_DIR || e.type == DT_REG) {
            dir = e.type == DT_DIR;
        } else {
            return true;
        }
        LocalDirEntry entry{full, e.name, dir, 0, QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)};
        if (haveStat) {
            entry.size = dir ? 0 : qint64(st.st_size);
            entry.modified = mtimeOf(st);
        }
        (dir ? dirs : files) << entry;
        return true;
    });
    std::stable_sort(dirs.begin(), dirs.end(), lowerNameLess);
    std::stable_sort(files.begin(), files.end(), lowerNameLess);
    return dirs + files;
}

// The path is captured by value, since the task can outlive the caller's string. Exceptions travel
// through the future by way of their clone and raise methods.
QFuture<QList<LocalDirEntry>> LocalFileBrowser::listDirectory(const QString& path) {
    return QtConcurrent::run([path] { return listDirectorySync(path); });
}

QStringList LocalFileBrowser::candidateRootsIn(const QString& home) {
    QStringList out;
    if (home.isEmpty())
        return out;
    // The order counts: the recent-file scan fills its cap from the earlier roots first.
    for (const char* name : {"Downloads", "Desktop", "Documents"}) {
        const QString p = joinPath(home, QString::fromLatin1(name));
        if (isFolder(p))
            out << p;
    }
    return out;
}

QStringList LocalFileBrowser::candidateRoots() {
    return candidateRootsIn(homeFolder());
}

// Maps a location id to the existing folders to scan. Ids without a branch of their own, such as
// 1, fall through to Downloads, and an empty result means there is nothing to scan.
QStringList LocalFileBrowser::rootsForLocationIn(int id, const QString& home,
                                                 const QList<MountInfo>& mounts) {
    if (id == 0)
        return candidateRootsIn(home);
    if (id == 6 || id == 7)
        return {};
    QStringList candidates;
    // Tested before the empty-home check, because volumes do not depend on a home folder.
    if (id == 5) {
        // Removable and extra volumes stand in for the other drive letters.
        for (const MountInfo& m : mounts)
            if (isVolumeMount(m))
                candidates << m.rootPath;
    } else if (home.isEmpty()) {
        return {};
    } else if (id == 2) {
        candidates << joinPath(home, QStringLiteral("Desktop"));
    } else if (id == 3) {
        candidates << joinPath(home, QStringLiteral("Documents"));
    } else if (id == 4) {
        for (const char* n : {"Projects", "Developer", "dev", "code", "src"})
            candidates << joinPath(home, QString::fromLatin1(n));
    } else {
        candidates << joinPath(home, QStringLiteral("Downloads"));
    }
    QStringList out;
    for (const QString& c : candidates)
        if (!c.isEmpty() && isFolder(c))
            out << c;
    return out;
}

QStringList LocalFileBrowser::rootsForLocation(int id) {
    // The mounts are queried only for id 5, the one branch that reads them.
    return rootsForLocationIn(id, homeFolder(), id == 5 ? mountedVolumes() : QList<MountInfo>{});
}

QList<LocalListedFile> LocalFileBrowser::listFromRootsSync(const QStringList& roots) {
    CrvnLog::files(QStringLiteral("listFromRoots roots=") + roots.join(QLatin1Char('|')) +
                   QStringLiteral(" max=") + QString::number(kMaxRecentFiles));
    QList<LocalListedFile> out;
    for (const QString& r : roots) {
        if (out.size() >= kMaxRecentFiles)
            break;
        scanFolder(r, kRecentScanDepth, out);
    }
    // Sorting follows the cap, so the result is the first 120 files the scan reached, newest
    // first. The stable sort keeps scan order among equal times.
    std::stable_sort(
        out.begin(), out.end(),
        [](const LocalListedFile& a, const LocalListedFile& b) { return a.modified > b.modified; });
    CrvnLog::files(QStringLiteral("listFromRoots found=") + QString::number(out.size()));
    return out;
}

QFuture<QList<LocalListedFile>> LocalFileBrowser::listFromRoots(const QStringList& roots) {
    return QtConcurrent::run([roots] { return listFromRootsSync(roots); });
}

QFuture<QList<LocalListedFile>> LocalFileBrowser::listLocation(int id) {
    // The roots are resolved inside the task too, since checking folders and querying mounts also
    // touch the disk.
    return QtConcurrent::run([id] { return listFromRootsSync(rootsForLocation(id)); });
}

bool LocalFileBrowser::probeDirAccess(const QString& path) {
    try {
        // Stopping at the first entry keeps this cheap for huge folders. An empty folder never
        // calls the visitor and still counts as accessible, while a missing path gives false just
        // like a refused one.
        readFolder(path, [](const RawEntry&) { return false; });
        return true;
    } catch (const QException&) {
        return false;
    }
}

}  // namespace crvn::ui
