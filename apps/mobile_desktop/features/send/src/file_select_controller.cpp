/*
 * Keeps the state of the select screen and turns taps, keys and searches into changes of it.
 * files_ and dirs_ hold what was listed, the visible index lists hold the filtered and sorted view
 * of them, and picked_ with pickedOrder_ hold the selection. A changed list or selection goes
 * through rebuild, which computes the view, refreshes the three row models and then emits the
 * signals. Grid positions count leading roots first, then visible folders, then visible files, so
 * they must be converted before they index files_. The controller also answers dialog requests of
 * the picker service while it exists.
 */
#include "file_select_controller.h"

#include <QDir>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

#include "clipboard_staging.h"
#include "core/common/future_util.h"
#include "core/context/app_context.h"
#include "core/log/crvn_log.h"
#include "core/services/platform_services.h"
#include "core/services/portal_file_chooser.h"
#include "core/session/engine_session.h"
#include "core/trust/trusted_device_store.h"
#include "file_select_util.h"

namespace crvn::ui {

using namespace file_select;

FileSelectController::FileSelectController(QObject* parent)
    : QObject(parent),
      entryModel_(new BrowseRowsModel([this](int i) { return browseEntry(i); }, this)),
      narrowModel_(new BrowseRowsModel([this](int i) { return narrowRow(i); }, this)),
      pickedModel_(new BrowseRowsModel([this](int i) { return pickedRow(i); }, this)) {
    // While this screen is open, a picker without a portal asks it for a dialog.
    QPointer<FileSelectController> self(this);
    // The service may hold this callback longer than the controller lives, so it captures a
    // QPointer instead of `this`: with the controller gone, a request gets an empty list rather
    // than a future that never ends.
    SystemFilePickService::setDialogFallback([self](const PickRequest& r) {
        auto promise = std::make_shared<QPromise<QStringList>>();
        promise->start();
        if (!self) {
            promise->addResult(QStringList{});
            promise->finish();
            return promise->future();
        }
        // One dialog is tracked at a time. An older request still open is answered with no files
        // before its promise is replaced.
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

void FileSelectController::dialogFailed(const QString& reason) {
    if (!dialogPick_)
        return;
    auto p = std::move(dialogPick_);
    p->setException(std::make_exception_ptr(PickerFailed(reason)));
    p->finish();
}

FileSelectController::~FileSelectController() {
    // The fallback goes first, so no new dialog request reaches a controller being torn down; a
    // request still open then ends with an empty list.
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

// A service set through setServices wins over the one of the surrounding AppContext; with neither
// the answer is null, and callers must allow for that. session and trusted look up theirs the same
// way.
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
    // With nothing to watch yet, watching_ stays false, so a later call such as the one from
    // bootstrap tries again.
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
    // No peer becomes nullopt, which asks whether any discovered device is trusted. A missing
    // session or store counts as an empty list.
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
    // Only stored here: the paths are scanned along with the next place or folder listing.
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
    Q_EMIT focusIdxChanged();
    Q_EMIT entriesChanged();
    Q_EMIT pickedChanged();
    Q_EMIT canSendChanged();
}

void FileSelectController::rebuild() {
    // The order matters: refreshModels builds its keys from the visible indexes, and listeners of
    // the signals read the finished state.
    rebuildVisible();
    refreshModels();
    emitAll();
}

void FileSelectController::rebuildVisible() {
    const QString filter = query_.trimmed().toLower();
    // Lower-cased once per rebuild: the filter and the name sort share them.
    QStringList dirLower, fileLower;
    dirLower.reserve(dirs_.size());
    for (const LocalDirEntry& d : std::as_const(dirs_))
        dirLower << d.name.toLower();
    fileLower.reserve(files_.size());
    for (const FileEntry& f : std::as_const(files_))
        fileLower << f.name.toLower();
    const auto passes = [&](const QString& lower) {
        return filter.isEmpty() || lower.contains(filter);
    };
    const int sign = sortAsc_ ? 1 : -1;
    visibleDirIdx_.clear();
    for (int i = 0; i < dirs_.size(); ++i)
        if (passes(dirLower[i]))
            visibleDirIdx_ << i;
    if (sortKey_ == FileSortKey::name) {
        std::stable_sort(visibleDirIdx_.begin(), visibleDirIdx_.end(), [&](int a, int b) {
            // With sign -1 a comparison of "b" to "a" turns from positive to negative, which puts
            // "b" first. Equal names keep their listing order in both directions, because the sort
            // is stable.
            return sign * QString::compare(dirLower[a], dirLower[b]) < 0;
        });
    } else {
        std::stable_sort(visibleDirIdx_.begin(), visibleDirIdx_.end(), [&](int a, int b) {
            return compareLocalEntries(dirs_[a], dirs_[b], sortKey_, sortAsc_) < 0;
        });
    }
    visibleFileIdx_.clear();
    for (int i = 0; i < files_.size(); ++i)
        if (passes(fileLower[i]))
            visibleFileIdx_ << i;
    if (sortKey_ == FileSortKey::name) {
        std::stable_sort(visibleFileIdx_.begin(), visibleFileIdx_.end(), [&](int a, int b) {
            return sign * QString::compare(fileLower[a], fileLower[b]) < 0;
        });
    } else if (sortKey_ == FileSortKey::size) {
        std::stable_sort(visibleFileIdx_.begin(), visibleFileIdx_.end(), [&](int a, int b) {
            // Descending uses its own > instead of negating <, which would call equal sizes
            // smaller than each other and break the sort.
            return sortAsc_ ? files_[a].bytes < files_[b].bytes : files_[a].bytes > files_[b].bytes;
        });
    } else {
        // The known times, so the order holds through every rebuild; a time
        // not read yet (or unreadable) sorts as the oldest until its pass ends.
        QList<qint64> ms(files_.size(), 0);
        for (int i : std::as_const(visibleFileIdx_)) {
            const auto t = times_.constFind(files_[i].path);
            if (t != times_.cend() && t->isValid())
                ms[i] = t->toMSecsSinceEpoch();
        }
        std::stable_sort(visibleFileIdx_.begin(), visibleFileIdx_.end(),
                         [&](int a, int b) { return sortAsc_ ? ms[a] < ms[b] : ms[a] > ms[b]; });
    }
    readMissingTimes();
}

std::optional<QDateTime> FileSelectController::knownTime(const QString& path) const {
    // nullopt means the time was not read yet; an invalid QDateTime means it was read and the file
    // gave none.
    const auto t = times_.constFind(path);
    if (t == times_.cend())
        return std::nullopt;
    return *t;
}

void FileSelectController::readMissingTimes() {
    QStringList paths;
    // Paths already being read are left out; otherwise each rebuild during a slow read would start
    // it again.
    for (const FileEntry& f : std::as_const(files_))
        if (!times_.contains(f.path) && !timesPending_.contains(f.path))
            paths << f.path;
    if (paths.isEmpty())
        return;
    for (const QString& p : std::as_const(paths))
        timesPending_.insert(p);
    auto read = QtConcurrent::run([paths] {
        QHash<QString, QDateTime> out;
        for (const QString& p : paths) {
            const QFileInfo info(p);
            // A vanished file is recorded too, with an invalid time. Without that its path would
            // stay missing from times_, and the rebuild below would start the same read over and
            // over.
            out.insert(p, info.exists() ? info.lastModified() : QDateTime());
        }
        return out;
    });
    whenDone(read, this, [this](QFuture<QHash<QString, QDateTime>> f) {
        const QHash<QString, QDateTime> read = f.result();
        for (auto it = read.cbegin(); it != read.cend(); ++it) {
            timesPending_.remove(it.key());
            times_.insert(it.key(), it.value());
        }
        rebuild();
    });
}

void FileSelectController::refreshModels() {
    QStringList keys;
    const int leading = leadingRootCount();
    keys.reserve(leading + visibleDirIdx_.size() + visibleFileIdx_.size());
    // The prefix keeps a root's key apart from that of a folder row with the same path.
    for (int i = 0; i < leading; ++i)
        keys << QStringLiteral("root:") + machineRoots_[i].path;
    for (int i : std::as_const(visibleDirIdx_))
        keys << dirs_[i].path;
    for (int i : std::as_const(visibleFileIdx_))
        keys << files_[i].path;
    // Equal keys mean the same rows in the same order, so the model is told whether the rows
    // themselves changed or at most what they show.
    const bool entryRowsChanged = keys != shownEntryKeys_;
    shownEntryKeys_ = std::move(keys);
    entryModel_->refresh(int(shownEntryKeys_.size()), entryRowsChanged);

    QStringList narrow;
    // The narrow list takes dirs_ and files_ unfiltered and in listing order, with one extra row
    // for the heading: two folders and three files on this device make six rows.
    if (loc_ == kPlaceThisDevice)
        for (const LocalDirEntry& d : std::as_const(dirs_))
            narrow << d.path;
    narrow << QString();  // the "Files" heading
    for (const FileEntry& f : std::as_const(files_))
        narrow << f.path;
    const bool narrowRowsChanged = narrow != shownNarrowKeys_;
    shownNarrowKeys_ = std::move(narrow);
    narrowModel_->refresh(int(shownNarrowKeys_.size()), narrowRowsChanged);

    const bool pickedRowsChanged = pickedOrder_ != shownPickedKeys_;
    shownPickedKeys_ = pickedOrder_;
    pickedModel_->refresh(int(shownPickedKeys_.size()), pickedRowsChanged);
}

// ---- selection ----

QList<FileEntry> FileSelectController::pickedEntries() const {
    // pickedOrder_ and picked_ hold the same paths; a path only in the order list would add a
    // default entry here. Whoever changes one must change the other.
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

// Files hidden by the search are picked too. With five files of which two match, this picks five
// and selectAllVisible two; neither drops earlier picks.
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
    // With one root and two folders shown, focus 4 gives 1, the second visible file; a negative
    // result means a root or folder has the focus.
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
    // The range runs from the anchor, which stays put, so the next shift tap measures from the
    // same row. Earlier picks are not undone. Roots and folders inside the range are skipped: with
    // three of them in front, anchor 1 and a tap on 5 pick the files at 3, 4 and 5.
    if (mods.testFlag(Qt::ShiftModifier) && anchorIdx_) {
        const int lo = std::min(*anchorIdx_, index), hi = std::max(*anchorIdx_, index);
        // The anchor may lie past the end after a search shortened the list; `i < total` stops the
        // loop there.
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

void FileSelectController::focusEntry(int index) {
    const int total = leadingRootCount() + int(visibleDirIdx_.size() + visibleFileIdx_.size());
    // An empty grid must return before the clamp, whose upper bound would be -1, below its lower
    // one.
    if (total == 0)
        return;
    const int to = std::clamp(index, 0, total - 1);
    if (focusIdx_ == to && anchorIdx_ == to)
        return;
    focusIdx_ = to;
    anchorIdx_ = to;
    // Only the focus moves: the rows and their order stay as they are.
    Q_EMIT focusIdxChanged();
}

void FileSelectController::escapeBrowse() {
    // One call undoes one step: the search goes first, the focus only when no search is set. The
    // query is emptied before the signal, so a handler that calls setQuery with empty text changes
    // nothing.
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
    // Keys outside 0 to 2 are pulled to the nearest one, so 7 acts as 2. The same header again
    // flips the direction; another one starts ascending.
    const auto k = FileSortKey(std::clamp(key, 0, 2));
    if (k == sortKey_) {
        sortAsc_ = !sortAsc_;
    } else {
        sortKey_ = k;
        sortAsc_ = true;
    }
    rebuild();
}

}  // namespace crvn::ui
