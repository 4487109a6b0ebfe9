#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace crvn::ui {

// Where received files are saved: the platform's default folder and the
// write check a chosen folder has to pass.
class ReceiveLocationService {
  public:
    // The Downloads folder, else "Downloads" in the documents folder; throws
    // "Unable to get application documents directory" without either.
    static QString defaultDirectory();
    // Creates the folder with its parents, writes and removes a one-byte
    // probe; throws with the reason when the folder cannot be written.
    static void validateWritable(const QString& path);
    // "…/parent/name" for paths of three or more "/" pieces, else the path.
    static QString displayPath(const QString& path);
};

// A folder under a mount point that the file system table names but that
// nothing is mounted on now (a stick pulled, its mount point left behind):
// writing there would put the files on the disk below, hidden once the
// stick is mounted again. The table and the mounts are read as given.
struct MountTables {
    QByteArray fstab;      // the text of /etc/fstab
    QByteArray mountinfo;  // the text of /proc/self/mountinfo
    static MountTables read();
};
// The mount points fstab names, "/" and swap left out.
QStringList declaredMountPoints(const QByteArray& fstab);
// The mount points in use, from mountinfo.
QStringList mountedPoints(const QByteArray& mountinfo);
// The declared mount point that holds folder and has nothing mounted on it;
// none when the folder's disk is there (or fstab does not name it).
std::optional<QString> unmountedMountPointFor(const QString& folder, const MountTables& tables);

}  // namespace crvn::ui
