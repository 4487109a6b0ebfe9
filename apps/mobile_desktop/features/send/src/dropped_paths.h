#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include "file_entry.h"

namespace crvn::ui {

// What the paths dropped onto the home screen add to a listing. A dropped
// folder adds the non-empty files directly inside it; what it leaves out is
// counted so the screen can say so.
struct DroppedScan {
    // The files to select, in drop order and, inside a folder, listing order;
    // empty files too, as one already listed is selected as listed.
    QList<FileEntry> files;
    // Modification times read with them, for the views and the date sort.
    QHash<QString, QDateTime> times;
    // Files inside sub-folders of dropped folders (counted up to kCountLimit).
    int inSubfolders = 0;
    bool countCapped = false;
    // Empty files, dropped or inside a dropped folder, that were left out:
    // counted where the scan is applied.
    int empty = 0;

    static constexpr int kCountLimit = 10'000;
    bool leftOutAny() const { return inSubfolders > 0 || empty > 0; }
};

// Reads the file system: call it off the UI thread.
DroppedScan scanDroppedPaths(const QStringList& paths);

// "Not added: 2 files in subfolders, 1 empty file"; empty when nothing was left out.
QString droppedLeftOutText(const DroppedScan& scan);

}  // namespace crvn::ui
