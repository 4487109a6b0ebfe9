#pragma once

#include <QFuture>
#include <QString>

namespace crvn::ui {

// What the program keeps besides the user's files: the log files and the
// side files that unfinished downloads leave in the engine's receive inbox.
// The inbox is the one the engine reports in its snapshot, so the folder
// measured is the folder the engine really writes to.
class AppMaintenanceService {
  public:
    // Files ending in one of these (case-sensitive) are resume state of a
    // download, never a finished received file.
    static bool isTemporaryInboxEntry(const QString& path);

    // Log folder bytes plus the temporary inbox entries below inboxDir.
    static QFuture<qint64> cacheBytes(const QString& inboxDir);
    // Deletes the temporary inbox entries, then empties the logs through the
    // logger's own queue (so no line being written is lost); answers how many
    // inbox entries were deleted. A failure while deleting reaches the caller.
    static QFuture<qint64> clearLogsAndTemporaryFiles(const QString& inboxDir);
};

}  // namespace crvn::ui
