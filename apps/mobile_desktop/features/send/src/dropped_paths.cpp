/*
 * Turns the paths of a drop into files to select plus a count of what stays out, and words that
 * count for the screen. scanDroppedPaths takes files as they come, lists a folder one level deep
 * and hands its sub-folders to the counter, with one DroppedScan carrying the results throughout.
 * Whoever applies the scan fills in `empty`, so droppedLeftOutText belongs after that step.
 */
#include "dropped_paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include "core/log/crvn_log.h"
#include "corvane/l10n/app_localizations.h"

namespace crvn::ui {

namespace {

// Files below a sub-folder, links not followed, counted up to the limit.
void countFilesBelow(const QString& folder, DroppedScan& scan) {
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        // QDirIterator does not enter linked folders by default, but it still yields links to
        // files, so those are skipped here.
        if (it.fileInfo().isSymLink())
            continue;
        // The scan is shared by all sub-folders of a drop, so the limit holds for their sum. With
        // exactly 10,000 files nothing is capped; one more sets the flag and ends the walk.
        if (scan.inSubfolders >= DroppedScan::kCountLimit) {
            scan.countCapped = true;
            return;
        }
        ++scan.inSubfolders;
    }
}

void addFile(const QFileInfo& info, DroppedScan& scan) {
    const qint64 size = info.size();
    const QString path = info.filePath();
    scan.files << FileEntry{path, info.fileName(),         QString(), extLabel(info.fileName()),
                            size, kindFor(info.fileName())};
    // Keyed by the same path string as the entry, so the date sort can look it up without reading
    // the disk.
    scan.times.insert(path, info.lastModified());
}

}  // namespace

DroppedScan scanDroppedPaths(const QStringList& paths) {
    DroppedScan scan;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        // isSymLink() is asked as well because exists() follows a link to its target.
        if (info.isSymLink() || !info.exists())
            continue;
        if (info.isFile()) {
            addFile(info, scan);
            continue;
        }
        if (!info.isDir())
            continue;
        QDir dir(path);
        if (!dir.isReadable()) {
            CrvnLog::files(QStringLiteral("drop dir skip ") + path +
                           QStringLiteral(": folder cannot be read"));
            continue;
        }
        const QFileInfoList children = dir.entryInfoList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
        for (const QFileInfo& child : children) {
            // Each entry's type is its own, as for a dropped path: a link is
            // not a file of the folder, and it may lead anywhere.
            if (child.isSymLink())
                continue;
            if (child.isFile())
                addFile(child, scan);
            else if (child.isDir())
                countFilesBelow(child.filePath(), scan);
        }
    }
    return scan;
}

QString droppedLeftOutText(const DroppedScan& scan) {
    if (!scan.leftOutAny())
        return QString();
    // The count reads "10000+" once the limit was passed.
    const QString sub =
        QString::number(scan.inSubfolders) + (scan.countCapped ? QStringLiteral("+") : QString());
    QStringList parts;
    if (corvane::l10n::activeLanguage() == QLatin1String("zh")) {
        if (scan.inSubfolders > 0)
            parts << QStringLiteral("子文件夹中的 ") + sub + QStringLiteral(" 个文件");
        if (scan.empty > 0)
            parts << QString::number(scan.empty) + QStringLiteral(" 个空文件");
        return QStringLiteral("未添加：") + parts.join(QStringLiteral("、"));
    }
    if (scan.inSubfolders > 0)
        parts << sub + (scan.inSubfolders == 1 && !scan.countCapped
                            ? QStringLiteral(" file in a subfolder")
                            : QStringLiteral(" files in subfolders"));
    if (scan.empty > 0)
        parts << QString::number(scan.empty) + (scan.empty == 1 ? QStringLiteral(" empty file")
                                                                : QStringLiteral(" empty files"));
    return QStringLiteral("Not added: ") + parts.join(QStringLiteral(", "));
}

}  // namespace crvn::ui
