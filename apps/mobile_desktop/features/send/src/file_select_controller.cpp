#include "file_select_controller.h"

#include <QDir>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

#include "clipboard_staging.h"
#include "core/context/app_context.h"
#include "core/log/crvn_log.h"
#include "core/services/platform_services.h"
#include "core/session/engine_session.h"
#include "core/trust/trusted_device_store.h"
#include "corvane/l10n/app_localizations.h"
#include "core/common/future_util.h"

namespace crvn::ui {

namespace {

bool zh() {
    return corvane::l10n::activeLanguage() == QLatin1String("zh");
}

QString nullable(const QString& s) {
    return s.isEmpty() ? QStringLiteral("null") : s;
}

QString lastPathSegment(const QString& path) {
    const QStringList segs = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return segs.isEmpty() ? path : segs.last();
}

FileEntry entryFromLocal(const LocalDirEntry& e) {
    return FileEntry{e.path, e.name, QString(), extLabel(e.name), e.size, kindFor(e.name)};
}

struct Crumb {
    QString label;
    std::function<void()> action;
};

}  // namespace

FileSelectController::FileSelectController(QObject* parent) : QObject(parent) {
    // While this screen is open, a picker without a portal asks it for a dialog.
    QPointer<FileSelectController> self(this);
    SystemFilePickService::setDialogFallback([self](const PickRequest& r) {
        auto promise = std::make_shared<QPromise<QStringList>>();
        promise->start();
        if (!self) {
            promise->addResult(QStringList{});
            promise->finish();
            return promise->future();
        }
        if (self->dialogPick_) {
            self->dialogPick_->addResult(QStringList{});
            self->dialogPick_->finish();
        }
        self->dialogPick_ = promise;
        Q_EMIT self->dialogPickRequested(r.directory);
        return promise->future();
    });
}

void FileSelectController::dialogPicked(const QStringList& urls) {
    if (!dialogPick_)
        return;
    auto p = std::move(dialogPick_);
    p->addResult(urls);
    p->finish();
}

FileSelectController::~FileSelectController() {
    SystemFilePickService::setDialogFallback({});
    dialogPicked({});
    stopPermPoll();
    // Staged clipboard texts that were never handed to the engine go now.
    ClipboardStaging::instance().discard(stagedClipboard_);
}

void FileSelectController::setServices(Services services) {
    services_ = std::move(services);
    watching_ = false;
    watchSources();
}

EngineApi* FileSelectController::engine() const {
    if (services_.engine)
        return services_.engine;
    AppContext* c = AppContext::of(this);
    return c ? c->engine() : nullptr;
}
EngineSession* FileSelectController::session() const {
    if (services_.session)
        return services_.session;
    AppContext* c = AppContext::of(this);
    return c ? c->session() : nullptr;
}
TrustedDeviceStore* FileSelectController::trusted() const {
    if (services_.trusted)
        return services_.trusted;
    AppContext* c = AppContext::of(this);
    return c ? c->trusted() : nullptr;
}
QDateTime FileSelectController::now() const {
    return services_.now ? services_.now() : QDateTime::currentDateTime();
}

void FileSelectController::watchSources() {
    if (watching_)
        return;
    EngineSession* s = session();
    TrustedDeviceStore* t = trusted();
    if (!s && !t)
        return;
    watching_ = true;
    if (s)
        connect(s, &EngineSession::changed, this, &FileSelectController::updateCanSend);
    if (t)
        connect(t, &TrustedDeviceStore::changed, this, &FileSelectController::updateCanSend);
    updateCanSend();
}

void FileSelectController::updateCanSend() {
    EngineSession* s = session();
    TrustedDeviceStore* t = trusted();
    const std::optional<QString> peer =
        peerId_.isEmpty() ? std::nullopt : std::optional<QString>(peerId_);
    const bool v = canSendToPeer(peer, s ? s->devices() : QList<DeviceInfo>{},
                                 t ? t->rows() : QList<TrustedDeviceRecord>{});
    if (v != canSend_) {
        canSend_ = v;
        Q_EMIT canSendChanged();
    }
}

void FileSelectController::setPeerId(const QString& id) {
    if (id == peerId_)
        return;
    peerId_ = id;
    updateCanSend();
    Q_EMIT stateChanged();
}

void FileSelectController::setDroppedPaths(const QStringList& paths) {
    if (paths == droppedPaths_)
        return;
    droppedPaths_ = paths;
    Q_EMIT stateChanged();
}

void FileSelectController::setQuery(const QString& q) {
    if (q == query_)
        return;
    query_ = q;
    rebuild();
}

// ---- views of the state ----

void FileSelectController::emitAll() {
    Q_EMIT stateChanged();
    Q_EMIT entriesChanged();
    Q_EMIT pickedChanged();
    Q_EMIT canSendChanged();
}

void FileSelectController::rebuild() {
    rebuildVisible();
    emitAll();
}

void FileSelectController::rebuildVisible() {
    const QString filter = query_.trimmed().toLower();
    const auto passes = [&](const QString& name) {
        return filter.isEmpty() || name.toLower().contains(filter);
    };
    visibleDirIdx_.clear();
    for (int i = 0; i < dirs_.size(); ++i)
        if (passes(dirs_[i].name))
            visibleDirIdx_ << i;
    std::stable_sort(visibleDirIdx_.begin(), visibleDirIdx_.end(), [&](int a, int b) {
        return compareLocalEntries(dirs_[a], dirs_[b], sortKey_, sortAsc_) < 0;
    });
    visibleFileIdx_.clear();
    for (int i = 0; i < files_.size(); ++i)
        if (passes(files_[i].name))
            visibleFileIdx_ << i;
    const int sign = sortAsc_ ? 1 : -1;
    if (sortKey_ == FileSortKey::name) {
        std::stable_sort(visibleFileIdx_.begin(), visibleFileIdx_.end(), [&](int a, int b) {
            return sign * QString::compare(files_[a].name.toLower(), files_[b].name.toLower()) < 0;
        });
    } else if (sortKey_ == FileSortKey::size) {
        std::stable_sort(visibleFileIdx_.begin(), visibleFileIdx_.end(), [&](int a, int b) {
            return sortAsc_ ? files_[a].bytes < files_[b].bytes : files_[a].bytes > files_[b].bytes;
        });
    } else {
        // Modification times are read afresh, off the UI thread; a newer
        // rebuild wins over a slower older one.
        const int gen = ++viewGen_;
        QStringList paths;
        for (int i : visibleFileIdx_)
            paths << files_[i].path;
        const QList<int> order = visibleFileIdx_;
        auto times = QtConcurrent::run([paths] {
            QList<qint64> times;
            times.reserve(paths.size());
            for (const QString& p : paths) {
                const QFileInfo info(p);
                const QDateTime m = info.exists() ? info.lastModified() : QDateTime();
                times << (m.isValid() ? m.toMSecsSinceEpoch() : 0);
            }
            return times;
        });
        whenDone(times, this, [this, gen, order, asc = sortAsc_](QFuture<QList<qint64>> f) {
            if (gen != viewGen_)
                return;
            const QList<qint64> times = f.result();
            QList<int> pos(order.size());
            for (int i = 0; i < pos.size(); ++i)
                pos[i] = i;
            std::stable_sort(pos.begin(), pos.end(), [&](int a, int b) {
                return asc ? times[a] < times[b] : times[a] > times[b];
            });
            visibleFileIdx_.clear();
            for (int p : pos)
                visibleFileIdx_ << order[p];
            Q_EMIT entriesChanged();
        });
    }
    if (sortKey_ != FileSortKey::modified)
        ++viewGen_;
}

QList<LocalDirEntry> FileSelectController::visibleDirs() const {
    QList<LocalDirEntry> out;
    for (int i : visibleDirIdx_)
        out << dirs_[i];
    return out;
}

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
    const auto t = listedTimes_.constFind(f.path);
    m[QStringLiteral("modifiedText")] =
        t == listedTimes_.cend() ? QString() : browseModifiedText(*t, now(), zh());
    m[QStringLiteral("selected")] = picked_.contains(f.path);
    return m;
}

QVariantList FileSelectController::entries() const {
    QVariantList out;
    const int n = leadingRootCount() + int(visibleDirIdx_.size() + visibleFileIdx_.size());
    out.reserve(n);
    for (int i = 0; i < n; ++i)
        out << browseEntry(i);
    return out;
}

QVariantList FileSelectController::narrowDirs() const {
    QVariantList out;
    for (const LocalDirEntry& d : dirs_)
        out << QVariantMap{{QStringLiteral("name"), d.name}, {QStringLiteral("path"), d.path}};
    return out;
}

QVariantList FileSelectController::narrowFiles() const {
    QVariantList out;
    const QDateTime n = now();
    for (int i = 0; i < files_.size(); ++i) {
        const FileEntry& f = files_[i];
        const QFileInfo info(f.path);
        const std::optional<QDateTime> m =
            info.exists() ? std::optional<QDateTime>(info.lastModified()) : std::nullopt;
        out << QVariantMap{
            {QStringLiteral("index"), i},
            {QStringLiteral("name"), f.name},
            {QStringLiteral("details"), kindLabel(f.kind) + QStringLiteral(" · ") + f.ext +
                                            QStringLiteral(" · ") + fileTimeLabel(m, n, zh())},
            {QStringLiteral("sizeText"), formatSelectSize(f.bytes)},
            {QStringLiteral("glyph"), kindGlyph(f.kind)},
            {QStringLiteral("selected"), picked_.contains(f.path)}};
    }
    return out;
}

QVariantList FileSelectController::pickedList() const {
    QVariantList out;
    for (const QString& p : pickedOrder_) {
        const FileEntry& f = picked_[p];
        out << QVariantMap{{QStringLiteral("name"), f.name},
                           {QStringLiteral("sizeText"), formatSelectSize(f.bytes)},
                           {QStringLiteral("glyph"), kindGlyph(f.kind)}};
    }
    return out;
}

QVariantList FileSelectController::rootRows() const {
    QVariantList out;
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
    const QString r = QDir::cleanPath(root), d = QDir::cleanPath(dir);
    if (d == r)
        return QStringList{};
    const QString prefix = r.endsWith(QLatin1Char('/')) ? r : r + QLatin1Char('/');
    if (!d.startsWith(prefix))
        return std::nullopt;
    return d.mid(prefix.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

}  // namespace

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

void FileSelectController::tapCrumb(int index) {
    if (loc_ != kPlaceThisDevice || !machineDir_ || index < 0)
        return;
    if (index == 0) {
        openMachineRoots();
        return;
    }
    const std::optional<QStringList> rel =
        machineRoot_ ? relativeSegments(machineRoot_->path, *machineDir_) : std::nullopt;
    if (!rel)
        return;
    if (index == 1) {
        if (!rel->isEmpty())
            openDir(machineRoot_->path, true, std::nullopt);
        return;
    }
    const int upto = index - 1;
    if (upto > rel->size())
        return;
    QString path = QDir::cleanPath(machineRoot_->path);
    for (int i = 0; i < upto; ++i)
        path = (path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/')) + rel->at(i);
    openDir(path, true, std::nullopt);
}

QString FileSelectController::browseErrorKind() const {
    if (!browseError_)
        return QString();
    return browseError_->denied ? QStringLiteral("denied") : QStringLiteral("other");
}

QString FileSelectController::browseErrorSegment() const {
    return browseError_ ? lastPathSegment(browseError_->path) : QString();
}

QString FileSelectController::emptyKind() const {
    if (!query_.isEmpty())
        return QStringLiteral("noMatch");
    return loc_ == kPlaceThisDevice ? QStringLiteral("emptyFolder") : QStringLiteral("addOnly");
}

// ---- selection ----

QList<FileEntry> FileSelectController::pickedEntries() const {
    QList<FileEntry> out;
    for (const QString& p : pickedOrder_)
        out << picked_[p];
    return out;
}

qint64 FileSelectController::pickedBytes() const {
    qint64 sum = 0;
    for (const FileEntry& f : picked_)
        sum += f.bytes;
    return sum;
}

void FileSelectController::pick(const FileEntry& e) {
    // A map keeps a re-inserted key at its first place.
    if (!picked_.contains(e.path))
        pickedOrder_ << e.path;
    picked_.insert(e.path, e);
}

void FileSelectController::toggleEntry(const FileEntry& e) {
    if (picked_.remove(e.path))
        pickedOrder_.removeAll(e.path);
    else
        pick(e);
}

void FileSelectController::addAndPick(const QList<FileEntry>& entries) {
    for (const FileEntry& e : entries) {
        files_ << e;
        pick(e);
    }
    rebuild();
}

void FileSelectController::toggleFile(int index, bool selected) {
    if (index < 0 || index >= files_.size())
        return;
    const FileEntry& e = files_[index];
    if (selected) {
        pick(e);
    } else if (picked_.remove(e.path)) {
        pickedOrder_.removeAll(e.path);
    }
    rebuild();
}

void FileSelectController::selectAll() {
    for (const FileEntry& e : files_)
        pick(e);
    rebuild();
}

void FileSelectController::selectAllVisible() {
    for (int i : visibleFileIdx_)
        pick(files_[i]);
    rebuild();
}

void FileSelectController::removeFocusedFromPick() {
    if (!focusIdx_)
        return;
    const int f = *focusIdx_ - leadingRootCount() - int(visibleDirIdx_.size());
    if (f < 0 || f >= visibleFileIdx_.size())
        return;
    const QString path = files_[visibleFileIdx_[f]].path;
    if (picked_.remove(path))
        pickedOrder_.removeAll(path);
    rebuild();
}

void FileSelectController::clearPicked() {
    picked_.clear();
    pickedOrder_.clear();
    rebuild();
}

// ---- taps, keys, view ----

void FileSelectController::onGridTap(int index, int modifiers) {
    const int leading = leadingRootCount();
    const int nd = int(visibleDirIdx_.size());
    const int total = leading + nd + int(visibleFileIdx_.size());
    if (index < 0 || index >= total)
        return;
    if (index < leading) {
        openDir(machineRoots_[index].path, true, machineRoots_[index]);
        return;
    }
    if (index < leading + nd) {
        openDir(dirs_[visibleDirIdx_[index - leading]].path, true, std::nullopt);
        return;
    }
    const auto mods = Qt::KeyboardModifiers(modifiers);
    if (mods.testFlag(Qt::ShiftModifier) && anchorIdx_) {
        const int lo = std::min(*anchorIdx_, index), hi = std::max(*anchorIdx_, index);
        for (int i = std::max(lo, leading + nd); i <= hi && i < total; ++i)
            pick(files_[visibleFileIdx_[i - leading - nd]]);
        focusIdx_ = index;
    } else {
        focusIdx_ = index;
        anchorIdx_ = index;
        // Meta stands where Windows has its logo key.
        if (mods.testFlag(Qt::ControlModifier) || mods.testFlag(Qt::MetaModifier))
            toggleEntry(files_[visibleFileIdx_[index - leading - nd]]);
    }
    rebuild();
}

void FileSelectController::onGridDoubleTap(int index) {
    const int leading = leadingRootCount();
    const int nd = int(visibleDirIdx_.size());
    const int total = leading + nd + int(visibleFileIdx_.size());
    if (index < 0 || index >= total)
        return;
    if (index < leading) {
        openDir(machineRoots_[index].path, true, machineRoots_[index]);
    } else if (index < leading + nd) {
        openDir(dirs_[visibleDirIdx_[index - leading]].path, true, std::nullopt);
    } else {
        toggleEntry(files_[visibleFileIdx_[index - leading - nd]]);
        rebuild();
    }
}

void FileSelectController::openFocused() {
    if (focusIdx_)
        onGridDoubleTap(*focusIdx_);
}

void FileSelectController::escapeBrowse() {
    if (!query_.isEmpty()) {
        query_.clear();
        Q_EMIT searchCleared();
        rebuild();
    } else if (focusIdx_) {
        focusIdx_.reset();
        rebuild();
    }
}

void FileSelectController::setView(int mode) {
    const auto m = mode == 0 ? FileViewMode::grid : FileViewMode::list;
    if (m == viewMode_)
        return;
    viewMode_ = m;
    rebuild();
}

void FileSelectController::onSortHeader(int key) {
    const auto k = FileSortKey(std::clamp(key, 0, 2));
    if (k == sortKey_) {
        sortAsc_ = !sortAsc_;
    } else {
        sortKey_ = k;
        sortAsc_ = true;
    }
    rebuild();
}

// ---- places and folders ----

void FileSelectController::bootstrap() {
    watchSources();
    if (files_.isEmpty())
        loadCurrentLocation();
}

void FileSelectController::selectLocation(int id) {
    if (id == loc_ && id != kPlaceSystemPicker)
        return;
    if (id != loc_) {
        loc_ = id;
        machineDir_.reset();
        machineRoot_.reset();
        browseError_.reset();
        focusIdx_.reset();
        anchorIdx_.reset();
        // A folder load still running belongs to the place just left.
        ++loadGen_;
        loading_ = false;
        stopPermPoll();
        if (id != kPlaceSystemPicker) {
            dirs_.clear();
            files_.clear();
            picked_.clear();
            pickedOrder_.clear();
        }
        rebuild();
    }
    loadCurrentLocation();
}

void FileSelectController::loadCurrentLocation() {
    CrvnLog::files(QStringLiteral("loadLocation peer=") + nullable(peerId_) +
                   QStringLiteral(" loc=") + QString::number(loc_));
    if (loc_ == kPlaceAlbum) {
        loadAlbum();
        return;
    }
    if (loc_ == kPlaceSystemPicker) {
        pickFiles();
        return;
    }
    if (loc_ == kPlaceThisDevice) {
        loadMachine(true);
        return;
    }
    const int gen = ++placeGen_;
    const int place = loc_;
    whenDone(
        LocalFileBrowser::listLocation(place), this,
        [this, gen, place](QFuture<QList<LocalListedFile>> f) {
            QList<LocalListedFile> listed;
            try {
                listed = f.result();
            } catch (const QException& e) {
                CrvnLog::files(QStringLiteral("loadLocation failed: ") +
                               QString::fromUtf8(e.what()));
            }
            if (gen != placeGen_ || loc_ != place)
                return;
            files_.clear();
            for (const LocalListedFile& l : listed)
                files_ << FileEntry{l.path,           l.name, QString(),
                                    extLabel(l.name), l.size, kindFor(l.name)};
            picked_.clear();
            pickedOrder_.clear();
            keepDroppedSelection();
            rebuild();
            CrvnLog::files(QStringLiteral("loadLocation listed=") + QString::number(files_.size()));
        });
}

void FileSelectController::reloadCurrent() {
    if (loc_ == kPlaceThisDevice)
        loadMachine(true);
    else
        loadCurrentLocation();
}

void FileSelectController::loadMachine(bool promptDenied) {
    const int gen = ++loadGen_;
    loading_ = true;
    browseError_.reset();
    rebuild();
    if (!machineDir_) {
        const QList<MachineRoot> roots =
            services_.machineRoots ? services_.machineRoots() : LocalFileBrowser::machineRoots();
        if (gen != loadGen_)
            return;
        machineRoots_ = roots;
        dirs_.clear();
        files_.clear();
        loading_ = false;
        rebuild();
        if (!machineRoots_.isEmpty())
            openDir(machineRoots_.first().path, true, machineRoots_.first());
        return;
    }
    const QString dir = *machineDir_;
    whenDone(LocalFileBrowser::listDirectory(dir), this,
             [this, gen, dir, promptDenied](QFuture<QList<LocalDirEntry>> f) {
                 QList<LocalDirEntry> listed;
                 try {
                     listed = f.result();
                 } catch (const LocalFsAccessDenied& e) {
                     CrvnLog::files(QStringLiteral("listDirectory denied: ") + e.text() +
                                    QLatin1Char('\n'));
                     if (gen != loadGen_)
                         return;
                     loading_ = false;
                     browseError_ = BrowseError{true, e.path(), e.text()};
                     dirs_.clear();
                     files_.clear();
                     rebuild();
                     if (promptDenied)
                         Q_EMIT permissionDialogRequested(lastPathSegment(e.path()));
                     return;
                 } catch (const QException& e) {
                     CrvnLog::files(QStringLiteral("listDirectory error: ") +
                                    QString::fromUtf8(e.what()) + QLatin1Char('\n'));
                     if (gen != loadGen_)
                         return;
                     loading_ = false;
                     browseError_ = BrowseError{false, dir, QString::fromUtf8(e.what())};
                     rebuild();
                     return;
                 }
                 if (gen != loadGen_)
                     return;
                 dirs_.clear();
                 files_.clear();
                 listedTimes_.clear();
                 for (const LocalDirEntry& e : listed) {
                     if (e.isDir) {
                         dirs_ << e;
                     } else {
                         files_ << entryFromLocal(e);
                         listedTimes_.insert(e.path, e.modified);
                     }
                 }
                 loading_ = false;
                 keepDroppedSelection();
                 rebuild();
                 CrvnLog::files(QStringLiteral("loadMachine dir=") + dir +
                                QStringLiteral(" files=") + QString::number(files_.size()) +
                                QStringLiteral(" dirs=") + QString::number(dirs_.size()));
             });
}

void FileSelectController::openDir(const QString& path, bool navigate,
                                   const std::optional<MachineRoot>& root) {
    if (loading_)
        return;
    machineDir_ = path;
    if (root)
        machineRoot_ = root;
    browseError_.reset();
    focusIdx_.reset();
    anchorIdx_.reset();
    if (navigate)
        nav_.push(path);
    loadMachine(true);
}

void FileSelectController::openDirPath(const QString& path) {
    openDir(path, true, std::nullopt);
}

void FileSelectController::openRoot(int rootIndex) {
    if (rootIndex >= 0 && rootIndex < machineRoots_.size())
        openDir(machineRoots_[rootIndex].path, true, machineRoots_[rootIndex]);
}

void FileSelectController::openMachineRootsImpl(bool navigate) {
    if (loading_)
        return;
    machineDir_.reset();
    machineRoot_.reset();
    browseError_.reset();
    focusIdx_.reset();
    anchorIdx_.reset();
    if (navigate)
        nav_.push(std::nullopt);
    loadMachine(true);
}

void FileSelectController::openMachineRoots() {
    openMachineRootsImpl(true);
}

void FileSelectController::selectMachineRoot(int rootIndex) {
    if (rootIndex < 0 || rootIndex >= machineRoots_.size())
        return;
    const MachineRoot root = machineRoots_[rootIndex];
    if (loc_ == kPlaceThisDevice && machineDir_ == root.path)
        return;
    if (loc_ != kPlaceThisDevice) {
        loc_ = kPlaceThisDevice;
        ++placeGen_;
        picked_.clear();
        pickedOrder_.clear();
        loading_ = false;
    }
    openDir(root.path, true, root);
}

void FileSelectController::applyNavLocation(const NavHistory::Location& l) {
    if (l)
        openDir(*l, false, std::nullopt);
    else
        openMachineRootsImpl(false);
}

void FileSelectController::goBack() {
    if (!nav_.canGoBack() || loading_)
        return;
    applyNavLocation(nav_.back());
}

void FileSelectController::goForward() {
    if (!nav_.canGoForward() || loading_)
        return;
    applyNavLocation(nav_.forward());
}

void FileSelectController::upOneLevel() {
    if (loc_ != kPlaceThisDevice || !machineDir_ || loading_)
        return;
    if (machineRoot_ && QDir::cleanPath(machineRoot_->path) == QDir::cleanPath(*machineDir_)) {
        openMachineRoots();
        return;
    }
    const QString dir = QDir::cleanPath(*machineDir_);
    const QString parent = QFileInfo(dir).absolutePath();
    if (parent != dir)
        openDir(parent, true, std::nullopt);
    else
        openMachineRoots();
}

// ---- refused folders ----

void FileSelectController::permissionDialogAnswered(bool watch) {
    if (!watch || !browseError_ || !browseError_->denied)
        return;
    startPermPoll(browseError_->path);
}

void FileSelectController::stopPermPoll() {
    if (permPoll_) {
        permPoll_->stop();
        permPoll_.reset();
    }
}

void FileSelectController::startPermPoll(const QString& path) {
    stopPermPoll();
    permPoll_ = services_.makeTimer ? services_.makeTimer() : makeQtPollTimer();
    permTicks_ = 0;
    permGen_ = loadGen_;
    permPoll_->start(kPermPollPeriod, [this, path] {
        if (permGen_ != loadGen_ || loc_ != kPlaceThisDevice) {
            stopPermPoll();
            return;
        }
        const int n = permTicks_++;
        if (n >= kPermPollTicks) {
            stopPermPoll();
            return;
        }
        whenDone(
            QtConcurrent::run([path] { return LocalFileBrowser::probeDirAccess(path); }), this,
            [this](QFuture<bool> f) {
                if (!f.result() || !permPoll_ || permGen_ != loadGen_ || loc_ != kPlaceThisDevice)
                    return;
                stopPermPoll();
                loadMachine(false);
            });
    });
}

}  // namespace crvn::ui
