#include "app_maintenance.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <stdexcept>

#include "../common/serial_executor.h"
#include "../log/crvn_log.h"

namespace crvn::ui {
namespace {

// Every temporary entry below the inbox, found without following links.
QStringList temporaryEntries(const QString& inboxDir) {
    QStringList out;
    if (inboxDir.isEmpty() || !QFileInfo(inboxDir).isDir())
        return out;
    QDirIterator it(inboxDir, QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (AppMaintenanceService::isTemporaryInboxEntry(path) && !it.fileInfo().isSymLink())
            out.append(path);
    }
    return out;
}

// File-system walks stay off the UI thread, one at a time.
SerialExecutor& worker() {
    static SerialExecutor w{"crvn-maintenance"};
    return w;
}

}  // namespace

bool AppMaintenanceService::isTemporaryInboxEntry(const QString& path) {
    return path.endsWith(QLatin1String(".crvn.partial")) ||
           path.endsWith(QLatin1String(".crvn.bitmap")) ||
           path.endsWith(QLatin1String(".crvn.resume"));
}

// No task of the worker waits on another queue's future: the steps are
// chained instead. A task still queued when the process ends runs while the
// worker is taken down after main has returned, and a wait on an unfinished
// future then reaches into the toolkit's thread pool, which is gone by then.
QFuture<qint64> AppMaintenanceService::cacheBytes(const QString& inboxDir) {
    // The log folder is measured on the logger's own queue, behind the
    // pending appends, so the size is the real one; then the inbox walk.
    return CrvnLog::persistedLogBytes()
        .then(QtFuture::Launch::Sync,
              [inboxDir](qint64 logBytes) {
                  return worker().run([inboxDir, logBytes]() -> qint64 {
                      qint64 total = logBytes;
                      for (const QString& path : temporaryEntries(inboxDir)) {
                          const QFileInfo fi(path);
                          if (fi.exists())
                              total += fi.size();
                      }
                      return total;
                  });
              })
        .unwrap();
}

QFuture<qint64> AppMaintenanceService::clearLogsAndTemporaryFiles(const QString& inboxDir) {
    return worker()
        .run([inboxDir]() -> qint64 {
            qint64 removed = 0;
            for (const QString& path : temporaryEntries(inboxDir)) {
                QFile f(path);
                if (!f.remove())
                    throw std::runtime_error((QStringLiteral("cannot delete ") +
                                              QFileInfo(path).fileName() + QStringLiteral(": ") +
                                              f.errorString())
                                                 .toStdString());
                ++removed;
            }
            CrvnLog::files(QStringLiteral("maintenance removed temporary receive inbox entries=") +
                           QString::number(removed));
            return removed;
        })
        .then(QtFuture::Launch::Sync,
              [](qint64 removed) {
                  // The logger deletes its files on its own queue, behind every
                  // line already handed to it; the next line starts a new file.
                  return CrvnLog::clearPersisted().then(QtFuture::Launch::Sync,
                                                        [removed] { return removed; });
              })
        .unwrap();
}

}  // namespace crvn::ui
