#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace crvn::ui {

struct LocalDirEntry;

// Grid or detail list; every browser starts in the detail list.
enum class FileViewMode { grid, list };
// The index is the value: callers switch on it.
enum class FileSortKey { name = 0, size = 1, modified = 2 };

FileViewMode defaultViewModeForPlatform();

// Back and forward over visited locations. A location may itself be none
// (the top level), so callers test canGoBack/canGoForward first.
class NavHistory {
  public:
    using Location = std::optional<QString>;

    void push(const Location& location);
    Location back();
    Location forward();
    bool canGoBack() const { return cursor_ > 0; }
    bool canGoForward() const { return cursor_ < int(entries_.size()) - 1; }
    const QList<Location>& entries() const { return entries_; }
    int cursor() const { return cursor_; }

  private:
    QList<Location> entries_;
    int cursor_ = -1;
};

// One node of the folder tree of a batch's relative paths; sizes are
// always 0 because the tree is built from paths alone.
struct PathTreeNode {
    QString name;
    bool isDir = false;
    qint64 size = 0;
    QList<PathTreeNode> children;
};

QList<PathTreeNode> pathsToTree(const QStringList& paths);

// Folders first whatever the direction; then by key, negated when descending.
int compareLocalEntries(const LocalDirEntry& a, const LocalDirEntry& b, FileSortKey key,
                        bool ascending);

// The size text of the browser views: empty below 1 byte.
QString browseSizeText(qint64 bytes);
// The modification text of the browser views: "Today 09:05" for today,
// "3/7" (or "3 月 7 日") otherwise, never the year; empty for none.
QString browseModifiedText(const std::optional<QDateTime>& modified, const QDateTime& now, bool zh);

}  // namespace crvn::ui
