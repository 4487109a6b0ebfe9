/*
 * Turns the controller's state into the rows, crumbs and labels that the views show. Row builders
 * take a flat index and resolve it against the roots, then the folders, then the files, so their
 * boundaries must agree with the row counts given to the models. The crumb trail and its tap
 * handler split the open folder with the same helper, which keeps a crumb's position and its
 * action in step. Apart from the crumb tap, which starts navigation, the methods here only read
 * state, and modification times come from the cache rather than the disk.
 */
#include <QDir>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

#include "clipboard_staging.h"
#include "core/common/future_util.h"
#include "core/context/app_context.h"
#include "core/log/crvn_log.h"
#include "core/services/platform_services.h"
#include "core/session/engine_session.h"
#include "core/trust/trusted_device_store.h"
#include "file_select_controller.h"
#include "file_select_util.h"

namespace crvn::ui {

using namespace file_select;

// visibleDirIdx_ holds positions in dirs_, so the two must be updated together; a stale position
// would name another folder or run past the end.
QList<LocalDirEntry> FileSelectController::visibleDirs() const {
    QList<LocalDirEntry> out;
    for (int i : visibleDirIdx_)
        out << dirs_[i];
    return out;
}

// Roots appear as entries only in the grid at the top of this device, before a folder is open.
// With 3 roots there, entries 0 to 2 are roots and entry 3 is the first visible folder; in other
// states the offset is 0.
int FileSelectController::leadingRootCount() const {
    return viewMode_ == FileViewMode::grid && loc_ == kPlaceThisDevice && !machineDir_
               ? int(machineRoots_.size())
               : 0;
}

QString FileSelectController::rootLabel(const MachineRoot& r) const {
    switch (r.kind) {
        case MachineRootKind::desktop:
            return T("Desktop", "桌面");
        case MachineRootKind::documents:
            return T("Documents", "文档");
        case MachineRootKind::downloads:
            return T("Downloads", "下载");
        case MachineRootKind::applications:
            return T("Applications", "应用程序");
        case MachineRootKind::pictures:
            return T("Pictures", "图片");
        case MachineRootKind::music:
            return T("Music", "音乐");
        case MachineRootKind::movies:
            return T("Videos", "视频");
        // Drives and volumes have no fixed name, so they leave the switch and show the label they
        // carry. The switch has no default, which lets a compiler that checks enum switches point
        // out a new kind.
        case MachineRootKind::drive:
        case MachineRootKind::volume:
            break;
    }
    return r.label;
}

QString FileSelectController::placeLabel(int id) const {
    switch (id) {
        case 0:
            return T("Recents", "最近使用");
        case 1:
            return T("Downloads", "下载");
        case 2:
            return T("Desktop", "桌面");
        case 3:
            return T("Documents", "文档");
        case 4:
            return T("Projects", "项目资料");
        case 5:
            return T("External storage", "外接存储");
        case 6:
            return T("Photos", "相册");
        case 7:
            return T("Recents", "最近项目");
        // Id 8, this device, has no case of its own and gets its label here, as would an unknown
        // id.
        default:
            break;
    }
    return T("This PC", "此电脑");
}

namespace {

QString placeIcon(int id) {
    switch (id) {
        case 1:
            return QStringLiteral("downloads");
        case 2:
        case 8:
            return QStringLiteral("desktop");
        case 3:
            return QStringLiteral("documents");
        case 4:
            return QStringLiteral("projects");
        case 5:
            return QStringLiteral("external");
        case 6:
            return QStringLiteral("album");
        // Ids 0 and 7 share this icon with unknown ids.
        default:
            break;
    }
    return QStringLiteral("recents");
}

QString placeIconForRoot(MachineRootKind kind) {
    switch (kind) {
        case MachineRootKind::desktop:
            return QStringLiteral("desktop");
        case MachineRootKind::downloads:
            return QStringLiteral("downloads");
        case MachineRootKind::applications:
            return QStringLiteral("projects");
        case MachineRootKind::pictures:
            return QStringLiteral("album");
        case MachineRootKind::drive:
        case MachineRootKind::volume:
            return QStringLiteral("external");
        // Documents, music and movies have no icon of their own here and use the documents one.
        default:
            break;
    }
    return QStringLiteral("documents");
}

QString rootSubtitle(MachineRootKind kind) {
    if (kind == MachineRootKind::drive)
        return T("Local disk", "本地磁盘");
    if (kind == MachineRootKind::volume)
        return T("Disk", "磁盘");
    return T("Folder", "文件夹");
}

QString rootAsset(MachineRootKind kind) {
    return kind == MachineRootKind::drive || kind == MachineRootKind::volume
               ? QStringLiteral("assets/icons/filetype/disk-image.svg")
               : QStringLiteral("assets/icons/filetype/folder.svg");
}

}  // namespace

// The index runs over roots, visible folders and visible files in that order and must be below
// their sum. With 0 roots, 2 folders and 3 files, index 3 gives d = 3 and the file at visible
// position 1.
QVariantMap FileSelectController::browseEntry(int index) const {
    const int leading = leadingRootCount();
    QVariantMap m;
    if (index < leading) {
        const MachineRoot& r = machineRoots_[index];
        m[QStringLiteral("name")] = rootLabel(r);
        m[QStringLiteral("isDir")] = true;
        m[QStringLiteral("iconAsset")] = rootAsset(r.kind);
        m[QStringLiteral("sizeText")] = QString();
        m[QStringLiteral("modifiedText")] = QString();
        m[QStringLiteral("selected")] = false;
        return m;
    }
    const int d = index - leading;
    if (d < visibleDirIdx_.size()) {
        const LocalDirEntry& e = dirs_[visibleDirIdx_[d]];
        m[QStringLiteral("name")] = e.name;
        m[QStringLiteral("isDir")] = true;
        m[QStringLiteral("iconAsset")] = QStringLiteral("assets/icons/filetype/folder.svg");
        m[QStringLiteral("sizeText")] = QString();
        m[QStringLiteral("modifiedText")] = browseModifiedText(e.modified, now(), zh());
        m[QStringLiteral("selected")] = false;
        return m;
    }
    const FileEntry& f = files_[visibleFileIdx_[d - visibleDirIdx_.size()]];
    m[QStringLiteral("name")] = f.name;
    m[QStringLiteral("isDir")] = false;
    m[QStringLiteral("glyph")] = kindGlyph(f.kind);
    m[QStringLiteral("sizeText")] = browseSizeText(f.bytes);
    // A missing time has not been read yet and an invalid one cannot be read; both show as blank
    // text, and no disk access happens while a row is built.
    const auto t = times_.constFind(f.path);
    m[QStringLiteral("modifiedText")] =
        t == times_.cend() || !t->isValid() ? QString() : browseModifiedText(*t, now(), zh());
    // Selection is looked up by path, not by row, so sorting or filtering does not move the mark
    // to another file.
    m[QStringLiteral("selected")] = picked_.contains(f.path);
    return m;
}

// This list ignores the search filter: it indexes dirs_ and files_ directly. With 2 folders and 3
// files, rows 0 and 1 are folders, row 2 is the heading and rows 3 to 5 are files 0 to 2.
QVariantMap FileSelectController::narrowRow(int index) const {
    const int nd = loc_ == kPlaceThisDevice ? int(dirs_.size()) : 0;
    if (index < nd) {
        const LocalDirEntry& d = dirs_[index];
        return {{QStringLiteral("kind"), QStringLiteral("dir")},
                {QStringLiteral("name"), d.name},
                {QStringLiteral("path"), d.path}};
    }
    // The heading keeps its row even without files, so the row count is folders + 1 + files;
    // "empty" tells the view which case it is.
    if (index == nd)
        return {{QStringLiteral("kind"), QStringLiteral("filesHead")},
                {QStringLiteral("empty"), files_.isEmpty()}};
    const int i = index - nd - 1;
    const FileEntry& f = files_[i];
    // A time still being read shows once it is known.
    const std::optional<QDateTime> m = knownTime(f.path);
    QString details = kindLabel(f.kind) + QStringLiteral(" · ") + f.ext;
    if (m)
        details += QStringLiteral(" · ") + fileTimeLabel(m, now(), zh());
    return {{QStringLiteral("kind"), QStringLiteral("file")},
            {QStringLiteral("index"), i},
            {QStringLiteral("name"), f.name},
            {QStringLiteral("details"), details},
            {QStringLiteral("sizeText"), formatSelectSize(f.bytes)},
            {QStringLiteral("glyph"), kindGlyph(f.kind)},
            {QStringLiteral("selected"), picked_.contains(f.path)}};
}

QVariantMap FileSelectController::pickedRow(int index) const {
    // In a const method the hash's operator[] returns a copy, which this reference keeps alive
    // until the return. A path missing from picked_ would give a default entry instead of being
    // inserted.
    const FileEntry& f = picked_[pickedOrder_[index]];
    return {{QStringLiteral("name"), f.name},
            {QStringLiteral("sizeText"), formatSelectSize(f.bytes)},
            {QStringLiteral("glyph"), kindGlyph(f.kind)}};
}

QVariantList FileSelectController::pickedList() const {
    QVariantList out;
    for (int i = 0; i < pickedOrder_.size(); ++i)
        out << pickedRow(i);
    return out;
}

QVariantList FileSelectController::rootRows() const {
    QVariantList out;
    // Unlike the leading grid entries, these rows do not depend on the view mode or on whether a
    // folder is open.
    if (loc_ != kPlaceThisDevice)
        return out;
    for (int i = 0; i < machineRoots_.size(); ++i) {
        const MachineRoot& r = machineRoots_[i];
        out << QVariantMap{{QStringLiteral("index"), i},
                           {QStringLiteral("title"), rootLabel(r)},
                           {QStringLiteral("subtitle"), rootSubtitle(r.kind)},
                           {QStringLiteral("icon"), rootAsset(r.kind)}};
    }
    return out;
}

// "id" has two meanings: a location id in a "place" row and a position in machineRoots_ in a
// "root" row. Readers must check "kind" first, since the numbers can overlap.
QVariantList FileSelectController::places() const {
    QVariantList out;
    for (int id : LocalFileBrowser::locationIdsForPlatform())
        out << QVariantMap{{QStringLiteral("kind"), QStringLiteral("place")},
                           {QStringLiteral("id"), id},
                           {QStringLiteral("label"), placeLabel(id)},
                           {QStringLiteral("icon"), placeIcon(id)},
                           {QStringLiteral("selected"), loc_ == id}};
    for (int i = 0; i < machineRoots_.size(); ++i) {
        const MachineRoot& r = machineRoots_[i];
        out << QVariantMap{{QStringLiteral("kind"), QStringLiteral("root")},
                           {QStringLiteral("id"), i},
                           {QStringLiteral("label"), rootLabel(r)},
                           {QStringLiteral("icon"), placeIconForRoot(r.kind)},
                           {QStringLiteral("selected"), loc_ == kPlaceThisDevice && machineRoot_ &&
                                                            machineRoot_->path == r.path}};
    }
    return out;
}

namespace {

// Segments of `dir` below `root`, or none when `dir` lies outside it.
std::optional<QStringList> relativeSegments(const QString& root, const QString& dir) {
    // Cleaning both paths first keeps a trailing slash or a ".." from spoiling the text
    // comparison.
    const QString r = QDir::cleanPath(root), d = QDir::cleanPath(dir);
    // An empty list means the root itself is open, which callers tell apart from no value, meaning
    // outside the root.
    if (d == r)
        return QStringList{};
    // The closing slash keeps "/home/ab" from counting as a parent of "/home/abc". A root such as
    // "/" already ends in one and must not get a second.
    const QString prefix = r.endsWith(QLatin1Char('/')) ? r : r + QLatin1Char('/');
    if (!d.startsWith(prefix))
        return std::nullopt;
    return d.mid(prefix.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

}  // namespace

// A crumb's position is the index tapCrumb expects: 0 is the device, 1 the root, 2 and up the
// folders below it. With root "/r" and folder "/r/a/b" the trail is device, root, a, b, and only b
// is disabled, being the open folder.
QVariantList FileSelectController::crumbs() const {
    QVariantList out;
    // Mirrors the actions tapCrumb runs.
    const QString device = T("This device", "本机");
    if (loc_ != kPlaceThisDevice) {
        out << QVariantMap{{QStringLiteral("label"), device}, {QStringLiteral("enabled"), false}};
        out << QVariantMap{{QStringLiteral("label"), placeLabel(loc_)},
                           {QStringLiteral("enabled"), false}};
        return out;
    }
    if (!machineDir_) {
        out << QVariantMap{{QStringLiteral("label"), device}, {QStringLiteral("enabled"), false}};
        return out;
    }
    out << QVariantMap{{QStringLiteral("label"), device}, {QStringLiteral("enabled"), true}};
    const std::optional<QStringList> rel =
        machineRoot_ ? relativeSegments(machineRoot_->path, *machineDir_) : std::nullopt;
    if (!rel) {
        // A history step can land outside the root: show the folder alone.
        out << QVariantMap{{QStringLiteral("label"), lastPathSegment(*machineDir_)},
                           {QStringLiteral("enabled"), false}};
        return out;
    }
    out << QVariantMap{{QStringLiteral("label"), rootLabel(*machineRoot_)},
                       {QStringLiteral("enabled"), !rel->isEmpty()}};
    for (int i = 0; i < rel->size(); ++i)
        out << QVariantMap{{QStringLiteral("label"), rel->at(i)},
                           {QStringLiteral("enabled"), i + 1 < rel->size()}};
    return out;
}

// Taps do nothing outside this device or at its top level, matching the disabled crumbs there.
void FileSelectController::tapCrumb(int index) {
    if (loc_ != kPlaceThisDevice || !machineDir_ || index < 0)
        return;
    if (index == 0) {
        openMachineRoots();
        return;
    }
    const std::optional<QStringList> rel =
        machineRoot_ ? relativeSegments(machineRoot_->path, *machineDir_) : std::nullopt;
    // Outside the root only the device crumb leads anywhere, because there is no path from the
    // root to rebuild.
    if (!rel)
        return;
    if (index == 1) {
        if (!rel->isEmpty())
            openDir(machineRoot_->path, true, std::nullopt);
        return;
    }
    // Crumb 2 stands for the first segment, so upto is how many segments to append. With segments
    // a and b, index 2 opens root/a, index 3 opens root/a/b, and index 4 gives 3 > 2 and is
    // ignored.
    const int upto = index - 1;
    if (upto > rel->size())
        return;
    QString path = QDir::cleanPath(machineRoot_->path);
    // The slash is added only when missing, so a root of "/" gives "/a" and not "//a".
    for (int i = 0; i < upto; ++i)
        path = (path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/')) + rel->at(i);
    openDir(path, true, std::nullopt);
}

// An empty string means there is no error to show; anything not marked as denied is reported as
// "other".
QString FileSelectController::browseErrorKind() const {
    if (!browseError_)
        return QString();
    return browseError_->denied ? QStringLiteral("denied") : QStringLiteral("other");
}

QString FileSelectController::browseErrorSegment() const {
    return browseError_ ? lastPathSegment(browseError_->path) : QString();
}

// Picks the wording only and does not check that the list is empty. The query is tested first, so
// a search without results says "noMatch" in any location.
QString FileSelectController::emptyKind() const {
    if (!query_.isEmpty())
        return QStringLiteral("noMatch");
    return loc_ == kPlaceThisDevice ? QStringLiteral("emptyFolder") : QStringLiteral("addOnly");
}

}  // namespace crvn::ui
