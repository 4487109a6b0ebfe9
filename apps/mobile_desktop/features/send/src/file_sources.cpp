/*
 * Fills the send screen's file list from the file picker, a picked folder, recent media with
 * dropped paths, and the clipboard. Picker and folder results arrive in callbacks and end in
 * addAndPick, as does clipboard text once it is staged as a file. The two pickers share the
 * picking_ flag, so one blocks the other while it is open. The media load instead replaces files_
 * and both pick containers, then lays the dropped paths over the fresh list. Folder walks and
 * dropped-path scans run on pool threads, and their callbacks change the controller's state.
 */
#include <QClipboard>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QGuiApplication>
#include <QtConcurrent/QtConcurrentRun>

#include "clipboard_staging.h"
#include "core/common/future_util.h"
#include "core/log/crvn_log.h"
#include "core/services/platform_services.h"
#include "corvane/l10n/app_localizations.h"
#include "file_select_controller.h"
#include "file_select_util.h"

namespace crvn::ui {

namespace {

using file_select::nullable;

// Result of one folder walk, built on a pool thread and handed back whole, so the walk never
// touches the controller's own lists.
struct FolderWalk {
    QList<FileEntry> entries;
    // Last-modified times keyed by full path, the same key as in times_, into which pickFolder
    // merges them.
    QHash<QString, QDateTime> times;
    // True only if a further non-empty file turned up after the limit was reached.
    bool cut = false;
};

// Walks a picked folder without following links; stops at the limit and
// says so, so the user is never left thinking the whole folder went.
FolderWalk walkFolder(const QString& folder, int limit) {
    FolderWalk walk;
    // The folder's own name leads each entry name, so the tree keeps its top level: picking
    // /home/u/Trip with day1/a.jpg inside gives "Trip/day1/a.jpg".
    const QString base = QFileInfo(folder).fileName();
    const QDir root(folder);
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // The iterator does not descend into linked folders by default, but it still reports links
        // to files, so those are dropped here.
        if (info.isSymLink())
            continue;
        const qint64 size = info.size();
        if (size < 1)
            continue;
        // Tested after the link and size checks, so skipped files neither use up the limit nor
        // mark the walk as cut. With a limit of 3, a folder of three filled files and two empty
        // ones ends with cut still false; a fourth filled file sets it.
        if (walk.entries.size() >= limit) {
            walk.cut = true;
            break;
        }
        QString rel = root.relativeFilePath(path);
        // Entry names use forward slashes whatever separator the path came with.
        rel.replace(QLatin1Char('\\'), QLatin1Char('/'));
        const QString name = base + QLatin1Char('/') + rel;
        walk.entries << FileEntry{
            path, name, name, extLabel(info.fileName()), size, kindFor(info.fileName())};
        walk.times.insert(path, info.lastModified());
    }
    return walk;
}

QString pickerFailedText() {
    return T("Couldn't open the file picker", "无法打开文件选择器");
}

}  // namespace

// Ignores a second call while a picker is open. The flag is set before the request starts and
// cleared first thing in the callback, so success, failure and cancelling all free it.
void FileSelectController::pickFiles() {
    if (picking_)
        return;
    picking_ = true;
    Q_EMIT stateChanged();
    CrvnLog::files(QStringLiteral("pickFiles start peer=") + nullable(peerId_));
    whenDone(FilePickService::instance()->pickFiles(QelPickType::any), this,
             [this](QFuture<QList<QelPickedFile>> f) {
                 picking_ = false;
                 QList<QelPickedFile> picked;
                 try {
                     // Reading the result rethrows an exception stored in the future, so this call
                     // has to sit inside the try.
                     picked = f.result();
                 } catch (const QException& e) {
                     CrvnLog::files(QStringLiteral("pickFiles error: ") +
                                    QString::fromUtf8(e.what()) + QLatin1Char('\n'));
                     Q_EMIT stateChanged();
                     Q_EMIT toast(pickerFailedText(), QStringLiteral("error"));
                     return;
                 }
                 CrvnLog::files(QStringLiteral("pickFiles result count=") +
                                QString::number(picked.size()));
                 // Picking nothing is not an error: listeners learn that the picker has closed,
                 // and no toast is shown.
                 if (picked.isEmpty()) {
                     Q_EMIT stateChanged();
                     return;
                 }
                 QList<FileEntry> added;
                 for (const QelPickedFile& p : picked)
                     added << FileEntry{p.path,    p.name,
                                        QString(), p.extension.value_or(QString()).toUpper(),
                                        p.size,    kindFor(p.name)};
                 addAndPick(added);
                 CrvnLog::files(QStringLiteral("pickFiles added=") + QString::number(added.size()) +
                                QStringLiteral(" picked=") + QString::number(pickedOrder_.size()) +
                                QStringLiteral(" bytes=") + QString::number(pickedBytes()));
             });
}

// Runs in two stages, the folder dialog and then the walk. picking_ stays set through both, so no
// other pick can start while a large folder is still being read.
void FileSelectController::pickFolder() {
    if (picking_)
        return;
    picking_ = true;
    Q_EMIT stateChanged();
    CrvnLog::files(QStringLiteral("pickFolder start peer=") + nullable(peerId_));
    // Shared by each way out of both stages; a path that skipped it would leave picking_ set and
    // block later picks.
    const auto done = [this] {
        picking_ = false;
        Q_EMIT stateChanged();
    };
    whenDone(FilePickService::instance()->pickDirectory(), this,
             [this, done](QFuture<std::optional<QString>> f) {
                 std::optional<QString> folder;
                 try {
                     folder = f.result();
                 } catch (const QException& e) {
                     CrvnLog::files(QStringLiteral("pickFolder error: ") +
                                    QString::fromUtf8(e.what()) + QLatin1Char('\n'));
                     done();
                     Q_EMIT toast(pickerFailedText(), QStringLiteral("error"));
                     return;
                 }
                 // Covers a dismissed dialog, an empty path, and a path that is no folder or has
                 // gone since it was chosen.
                 if (!folder || folder->isEmpty() || !QFileInfo(*folder).isDir()) {
                     done();
                     return;
                 }
                 // The arguments are copied into the task, so the walk does not depend on the
                 // local folder variable, which is gone by the time it runs on.
                 whenDone(QtConcurrent::run(walkFolder, *folder, kFolderPickLimit), this,
                          [this, done](QFuture<FolderWalk> f) {
                              done();
                              const FolderWalk walk = f.result();
                              if (walk.entries.isEmpty()) {
                                  CrvnLog::files(QStringLiteral("pickFolder: empty"));
                                  return;
                              }
                              // The times go in before the entries are added, so they are already
                              // known when addAndPick runs.
                              for (auto t = walk.times.cbegin(); t != walk.times.cend(); ++t)
                                  times_.insert(t.key(), t.value());
                              addAndPick(walk.entries);
                              CrvnLog::files(QStringLiteral("pickFolder added=") +
                                             QString::number(walk.entries.size()));
                              if (walk.cut)
                                  Q_EMIT toast(
                                      T("Only the first 500 files of this folder were added",
                                        "仅添加了该文件夹中的前 500 个文件"),
                                      QStringLiteral("warning"));
                          });
             });
}

// Loads recent media first, then scans the dropped paths, and only then replaces the list. The old
// files and picks therefore stay in place until both reads have finished.
void FileSelectController::loadAlbum() {
    whenDone(
        MediaLibraryService::instance()->loadRecent(), this, [this](QFuture<QList<MediaItem>> f) {
            const QList<MediaItem> items = f.result();
            // The dropped paths are read off the UI thread, then applied with the items.
            whenDone(QtConcurrent::run(scanDroppedPaths, droppedPaths_), this,
                     [this, items](QFuture<DroppedScan> scan) {
                         files_.clear();
                         for (const MediaItem& m : items) {
                             QString ext = extLabel(m.name);
                             // A name without a dot yields no usable extension, so a label is
                             // chosen by kind: "clip" becomes MOV if it is a video and JPG
                             // otherwise.
                             if (!m.name.contains(QLatin1Char('.')))
                                 ext = m.isVideo ? QStringLiteral("MOV") : QStringLiteral("JPG");
                             files_ << FileEntry{
                                 m.path, m.name,  QString(),
                                 ext,    m.bytes, m.isVideo ? FileKind::video : FileKind::image};
                         }
                         // Old picks are dropped before applyDropped runs, because it picks the
                         // dropped files anew; clearing afterwards would lose them.
                         picked_.clear();
                         pickedOrder_.clear();
                         // Needs files_ to hold the media already, since it matches dropped paths
                         // against that list.
                         applyDropped(scan.result());
                         rebuild();
                         CrvnLog::files(QStringLiteral("loadAlbum media=") +
                                        QString::number(files_.size()));
                     });
        });
}

// Merges scanned dropped files into files_ and picks them. A path that is already listed is picked
// in place, not added a second time.
void FileSelectController::applyDropped(const DroppedScan& found) {
    // A working copy, because the loop below raises its count of empty files, which the notice
    // then reports.
    DroppedScan scan = found;
    // Maps a path to its index in files_, sparing a search of the whole list for each dropped
    // file.
    QHash<QString, int> listed;
    listed.reserve(files_.size());
    for (int i = 0; i < files_.size(); ++i)
        listed.insert(files_[i].path, i);  // the first of a path listed twice
    for (const FileEntry& e : scan.files) {
        const auto at = listed.constFind(e.path);
        if (at != listed.cend()) {
            pick(files_[*at]);
            continue;
        }
        // Comes after the lookup, so only unlisted files are turned away for being empty.
        if (e.bytes <= 0) {
            ++scan.empty;
            continue;
        }
        // The index is taken before the append: with three files listed, the new one gets index 3.
        // Recording it also makes a repeat of the same path in this scan find the entry.
        listed.insert(e.path, int(files_.size()));
        files_ << e;
        pick(e);
    }
    for (auto it = scan.times.cbegin(); it != scan.times.cend(); ++it)
        times_.insert(it.key(), it.value());
    // Said once: every later listing applies the same paths again.
    if (scan.leftOutAny() && !droppedNoticeShown_) {
        droppedNoticeShown_ = true;
        Q_EMIT toast(droppedLeftOutText(scan), QStringLiteral("warning"));
    }
}

// Turns the clipboard text into a staged file, so that it travels through the same list and send
// path as other files.
void FileSelectController::sendClipboard() {
    // A clipboard reader supplied in services_ takes precedence over Qt's clipboard. With neither
    // present the text is empty and ends in the warning below.
    const QString text = services_.clipboardText        ? services_.clipboardText()
                         : QGuiApplication::clipboard() ? QGuiApplication::clipboard()->text()
                                                        : QString();
    if (text.isEmpty()) {
        Q_EMIT toast(T("The clipboard holds no text", "剪贴板中没有文本"),
                     QStringLiteral("warning"));
        return;
    }
    // The size counts UTF-16 units, so a character outside the basic plane, such as most emoji,
    // counts as two.
    if (text.size() > kClipboardMaxChars) {
        Q_EMIT toast(T("The clipboard text is too long to send (over 1,048,576 characters)",
                       "剪贴板文本过长，无法发送（超过 1,048,576 个字符）"),
                     QStringLiteral("error"));
        return;
    }
    // The millisecond stamp keeps the names of texts staged at different moments apart.
    const QString stamp = QString::number(now().toMSecsSinceEpoch());
    const QString fileName = QStringLiteral("clipboard_") + stamp + QStringLiteral(".txt");
    try {
        const QString path = ClipboardStaging::instance().stage(fileName, text);
        // Remembered so that finishSend can tell staged texts from the user's own files and hand
        // them over to the transfer.
        stagedClipboard_ << path;
        const QString name = QStringLiteral("clipboard/") + fileName;
        // The size is read back from the staged file, because the length of the text is not its
        // length in bytes.
        const FileEntry e{path,           name, name, QStringLiteral("TXT"), QFileInfo(path).size(),
                          FileKind::sheet};
        addAndPick({e});
        CrvnLog::files(QStringLiteral("clipboard staged bytes=") + QString::number(e.bytes));
    } catch (const QException& e) {
        CrvnLog::files(QStringLiteral("clipboard error: ") + QString::fromUtf8(e.what()) +
                       QLatin1Char('\n'));
        Q_EMIT toast(
            T("Couldn't prepare the clipboard text for sending", "无法准备要发送的剪贴板文本"),
            QStringLiteral("error"));
    }
}

}  // namespace crvn::ui
