/*
 * Chooses the default receive folder, tests whether a folder can be written, and finds out whether
 * the disk a folder should be on is missing. For the last, MountTables::read takes the raw system
 * tables, two parsers turn them into cleaned paths, and unmountedMountPointFor compares what is
 * declared with what is mounted. The parsers work on bytes passed to them and keep no state.
 */
#include "receive_location.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QStandardPaths>
#include <stdexcept>

namespace crvn::ui {

// The fallback is a "Downloads" folder under the documents folder. It is only named here, so the
// caller has to create it, and the call throws when the platform offers neither location.
QString ReceiveLocationService::defaultDirectory() {
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!downloads.isEmpty())
        return downloads;
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (docs.isEmpty())
        throw std::runtime_error("Unable to get application documents directory");
    return QDir(docs).filePath(QStringLiteral("Downloads"));
}

void ReceiveLocationService::validateWritable(const QString& path) {
    const QString dir = path.trimmed();
    if (dir.isEmpty())
        throw std::runtime_error("no folder given");
    if (!QDir().mkpath(dir))
        throw std::runtime_error((QStringLiteral("cannot create folder ") + dir).toStdString());
    if (!QFileInfo(dir).isDir())
        throw std::runtime_error((dir + QStringLiteral(" is not a folder")).toStdString());
    // The platform's own joining, so the probe lands inside the folder.
    const QString probe = QDir(dir).filePath(
        QStringLiteral(".crvn-write-test-") +
        QString::number(QDateTime::currentDateTimeUtc().toMSecsSinceEpoch() * 1000));
    QFile f(probe);
    QString failure;
    if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        failure = f.errorString();
    } else {
        // Opening a file can succeed on a full disk, so one byte is written and flushed to make
        // the disk accept real data.
        const char zero = 0;
        if (f.write(&zero, 1) != 1 || !f.flush())
            failure = f.errorString();
        f.close();
    }
    // Removed before the throw, so a failed test does not leave its probe in the user's folder.
    QFile::remove(probe);
    if (!failure.isEmpty())
        throw std::runtime_error(
            (QStringLiteral("cannot write to ") + dir + QStringLiteral(": ") + failure)
                .toStdString());
}

namespace {

// fstab and mountinfo write a space, tab, newline and backslash in a path
// as an octal escape ("\040").
QString unescapeMountPath(const QByteArray& field) {
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        // Three characters must follow the backslash, so "/mnt/My\040Disk" becomes "/mnt/My Disk".
        // Anything that is not octal or exceeds 255 is kept as written. Bytes are collected first
        // and decoded as UTF-8 at the end, since one character may span several escapes.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const QByteArray digits = field.mid(i + 1, 3);
            bool ok = false;
            const int code = digits.size() == 3 ? digits.toInt(&ok, 8) : 0;
            if (ok && code < 256) {
                out.append(char(code));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return QDir::cleanPath(QString::fromUtf8(out));
}

// Tabs and runs of spaces shrink to one separator. Splitting has to come before unescaping, or a
// space inside a path would break it into two fields.
QList<QByteArray> fieldsOf(const QByteArray& line) {
    return line.simplified().split(' ');
}

// The added slash keeps "/mnt/usb" from claiming "/mnt/usb2".
bool mountHolds(const QString& mountPoint, const QString& path) {
    return path == mountPoint || path.startsWith(mountPoint + u'/');
}

}  // namespace

// A table that cannot be opened stays empty, and an empty mountinfo makes unmountedMountPointFor
// report nothing missing.
MountTables MountTables::read() {
    MountTables t;
    QFile fstab(QStringLiteral("/etc/fstab"));
    if (fstab.open(QIODevice::ReadOnly))
        t.fstab = fstab.read(1 << 20);
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    if (mounts.open(QIODevice::ReadOnly))
        t.mountinfo = mounts.read(8 << 20);
    return t;
}

QStringList declaredMountPoints(const QByteArray& fstab) {
    QStringList out;
    for (const QByteArray& raw : fstab.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QList<QByteArray> f = fieldsOf(line);
        // A usable line needs a device, a mount point and a type. Swap, and entries whose mount
        // point is not an absolute path, hold no folders.
        if (f.size() < 3 || !f[1].startsWith('/') || f[2] == "swap")
            continue;
        const QString point = unescapeMountPath(f[1]);
        if (point != QLatin1String("/") && !out.contains(point))
            out << point;
    }
    return out;
}

QStringList mountedPoints(const QByteArray& mountinfo) {
    QStringList out;
    // "id parent major:minor root mount-point options …"
    for (const QByteArray& line : mountinfo.split('\n')) {
        const QList<QByteArray> f = fieldsOf(line);
        if (f.size() >= 5 && f[4].startsWith('/'))
            out << unescapeMountPath(f[4]);
    }
    return out;
}

// If "/mnt" and "/mnt/usb" are declared and only "/" is mounted, "/mnt/usb/in" yields "/mnt/usb".
// If "/mnt/usb" is mounted and "/mnt" is not, "/mnt" is first taken as missing, but the deeper
// mount holds the folder and the answer is none.
std::optional<QString> unmountedMountPointFor(const QString& folder, const MountTables& tables) {
    const QString path = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    const QStringList mounted = mountedPoints(tables.mountinfo);
    // Without a mount table nothing can be told; the folder is taken as it is.
    if (mounted.isEmpty())
        return std::nullopt;
    std::optional<QString> missing;
    for (const QString& point : declaredMountPoints(tables.fstab)) {
        if (!mountHolds(point, path) || mounted.contains(point))
            continue;
        // The innermost one names the disk the folder is on.
        if (!missing || point.size() > missing->size())
            missing = point;
    }
    // A disk mounted deeper still, inside that mount point, holds the folder.
    for (const QString& point : mounted)
        if (missing && mountHolds(point, path) && point.size() > missing->size())
            return std::nullopt;
    return missing;
}

QString ReceiveLocationService::displayPath(const QString& path) {
    if (path.isEmpty())
        return {};
    const QStringList pieces = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // "/home/u/Downloads" has three pieces and becomes "…/u/Downloads", while "/mnt/usb" is short
    // enough to show whole.
    if (pieces.size() < 3)
        return path;
    return QStringLiteral("…/") + pieces.at(pieces.size() - 2) + QLatin1Char('/') + pieces.last();
}

}  // namespace crvn::ui
