/*
 * Holds the logic behind the file browser views that needs no widgets or disk access: navigation
 * history, a folder tree built from plain paths, entry ordering and display texts. Only the
 * history keeps state, a list plus a cursor; the rest computes its result from its arguments.
 * Names in the tree and in the entry ordering go through the same lower-case comparison, so both
 * sort alike.
 */
#include "browser_model.h"

#include <QLocale>
#include <algorithm>

#include "local_file_browser.h"

namespace crvn::ui {

FileViewMode defaultViewModeForPlatform() {
    return FileViewMode::list;
}

// Pushing the current location again changes nothing, so the forward entries survive. Any other
// push drops them first: with A, B, C and the cursor on B, pushing D leaves A, B, D.
void NavHistory::push(const Location& location) {
    if (cursor_ >= 0 && entries_[cursor_] == location)
        return;
    entries_.erase(entries_.begin() + (cursor_ + 1), entries_.end());
    entries_.append(location);
    cursor_ = int(entries_.size()) - 1;
}

NavHistory::Location NavHistory::back() {
    if (cursor_ < 1)
        return std::nullopt;
    --cursor_;
    return entries_[cursor_];
}

NavHistory::Location NavHistory::forward() {
    if (cursor_ >= int(entries_.size()) - 1)
        return std::nullopt;
    ++cursor_;
    return entries_[cursor_];
}

namespace {

// Compares code units after lower-casing, without locale or number rules, so "file10" sorts before
// "file2".
int compareLower(const QString& a, const QString& b) {
    const QString la = a.toLower(), lb = b.toLower();
    return la < lb ? -1 : (lb < la ? 1 : 0);
}

// Groups the paths by first segment and recurses with that segment removed. Every list must hold
// at least one segment; the split by size keeps this true for the recursion.
PathTreeNode buildFolder(const QString& name, const QList<QStringList>& lists) {
    // Folders and files in order of first appearance; a name used both ways
    // at one level is a folder.
    QStringList folderOrder;
    QHash<QString, QList<QStringList>> folders;
    QStringList files;
    for (const QStringList& segs : lists) {
        if (segs.size() == 1) {
            if (!folders.contains(segs[0]) && !files.contains(segs[0]))
                files << segs[0];
        } else {
            files.removeAll(segs[0]);
            if (!folders.contains(segs[0]))
                folderOrder << segs[0];
            folders[segs[0]] << segs.mid(1);
        }
    }
    PathTreeNode node{name, true, 0, {}};
    QList<PathTreeNode> dirs, leaves;
    for (const QString& f : folderOrder)
        dirs << buildFolder(f, folders.value(f));
    for (const QString& f : files)
        leaves << PathTreeNode{f, false, 0, {}};
    const auto byName = [](const PathTreeNode& a, const PathTreeNode& b) {
        return compareLower(a.name, b.name) < 0;
    };
    // Names differing only in case compare equal, so the stable sort keeps them in order of first
    // appearance.
    std::stable_sort(dirs.begin(), dirs.end(), byName);
    std::stable_sort(leaves.begin(), leaves.end(), byName);
    node.children = dirs + leaves;
    return node;
}

}  // namespace

QList<PathTreeNode> pathsToTree(const QStringList& paths) {
    QList<QStringList> lists;
    for (QString p : paths) {
        p.replace(QLatin1Char('\\'), QLatin1Char('/'));
        // Skipping empty parts turns "/a//b/" into a, b; a path of slashes alone yields nothing
        // and is dropped below.
        const QStringList segs = p.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (!segs.isEmpty())
            lists << segs;
    }
    return buildFolder(QString(), lists).children;
}

int compareLocalEntries(const LocalDirEntry& a, const LocalDirEntry& b, FileSortKey key,
                        bool ascending) {
    if (a.isDir != b.isDir)
        return a.isDir ? -1 : 1;
    int r = 0;
    switch (key) {
        case FileSortKey::name:
            r = compareLower(a.name, b.name);
            break;
        case FileSortKey::size:
            r = a.size < b.size ? -1 : (a.size > b.size ? 1 : 0);
            break;
        case FileSortKey::modified:
            r = a.modified < b.modified ? -1 : (b.modified < a.modified ? 1 : 0);
            break;
    }
    // Ties stay 0 in both directions, with no fallback to the name.
    return ascending ? r : -r;
}

// Kilobytes round to nearest: 1536 bytes give (1536 + 512) / 1024 = 2, while 100 bytes give 0,
// raised to 1.
QString browseSizeText(qint64 n) {
    if (n < 1)
        return QString();
    constexpr qint64 kGiB = 1'073'741'824, kMiB = 1'048'576;
    if (n >= kGiB)
        return QString::number(double(n) / double(kGiB), 'f', 2) + QStringLiteral(" GB");
    // A file with any byte in it is never shown as empty.
    if (n < kMiB)
        return QString::number(std::max<qint64>(1, (n + 512) / 1024)) + QStringLiteral(" KB");
    return QString::number(double(n) / double(kMiB), 'f', 1) + QStringLiteral(" MB");
}

QString browseModifiedText(const std::optional<QDateTime>& modified, const QDateTime& now,
                           bool zh) {
    if (!modified || !modified->isValid())
        return QString();
    // Both days are taken in local time: at UTC+8, 17:30 UTC already belongs to the next day.
    const QDateTime local = modified->toLocalTime();
    const QDate day = local.date();
    if (day == now.toLocalTime().date()) {
        return (zh ? QStringLiteral("今天 ") : QStringLiteral("Today ")) +
               local.time().toString(QStringLiteral("HH:mm"));
    }
    if (zh)
        return QStringLiteral("%1 月 %2 日").arg(day.month()).arg(day.day());
    return QStringLiteral("%1/%2").arg(day.month()).arg(day.day());
}

}  // namespace crvn::ui
