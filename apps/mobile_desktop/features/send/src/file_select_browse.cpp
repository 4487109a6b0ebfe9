/*
 * Loads the lists the select screen browses, from a fixed place or from a folder of this device,
 * and moves between folders. Listings run on a worker thread and come back through whenDone, where
 * a generation number taken at the start is compared with the current one, so a late answer to an
 * older request is dropped. placeGen_ guards places and loadGen_ guards folders. Folder moves pass
 * through openDir or openMachineRootsImpl, which do nothing while loading_ is set. A refused
 * folder can be polled until it becomes readable and is then loaded again.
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

// ---- places and folders ----

void FileSelectController::bootstrap() {
    watchSources();
    // Files already listed are kept, so a second call does not reload the screen.
    if (files_.isEmpty())
        loadCurrentLocation();
}

void FileSelectController::selectLocation(int id) {
    // Choosing the current place again does nothing, except for the system picker, which opens
    // anew each time.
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
        // Rows and picks survive a switch to the picker; any other place starts with neither.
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
    struct Listed {
        QList<LocalListedFile> files;
        QString error;
        DroppedScan dropped;
    };
    // The dropped paths are read with the listing, off the UI thread.
    auto listing = QtConcurrent::run([place, dropped = droppedPaths_] {
        Listed l;
        // The failure is kept as text instead of leaving the worker, so the dropped paths are
        // still scanned and applied when the place cannot be listed.
        try {
            l.files =
                LocalFileBrowser::listFromRootsSync(LocalFileBrowser::rootsForLocation(place));
        } catch (const QException& e) {
            l.error = QString::fromUtf8(e.what());
        }
        l.dropped = scanDroppedPaths(dropped);
        return l;
    });
    whenDone(listing, this, [this, gen, place](QFuture<Listed> f) {
        const Listed l = f.result();
        if (!l.error.isEmpty())
            CrvnLog::files(QStringLiteral("loadLocation failed: ") + l.error);
        // Both checks are needed: another load of the same place changes placeGen_, while a switch
        // to this device through selectLocation changes just loc_.
        if (gen != placeGen_ || loc_ != place)
            return;
        files_.clear();
        for (const LocalListedFile& e : l.files) {
            files_ << FileEntry{e.path,           e.name, QString(),
                                extLabel(e.name), e.size, kindFor(e.name)};
            times_.insert(e.path, e.modified);
        }
        picked_.clear();
        pickedOrder_.clear();
        applyDropped(l.dropped);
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
    // Without a folder, this picks one and calls openDir, which comes back here with machineDir_
    // set, so the recursion is one level deep.
    if (!machineDir_) {
        const QList<MachineRoot> roots =
            services_.machineRoots ? services_.machineRoots() : LocalFileBrowser::machineRoots();
        if (gen != loadGen_)
            return;
        machineRoots_ = roots;
        dirs_.clear();
        files_.clear();
        // Cleared before openDir, which would otherwise return at once.
        loading_ = false;
        rebuild();
        if (!machineRoots_.isEmpty()) {
            openDir(machineRoots_.first().path, true, machineRoots_.first());
        } else {
            // No user folder at all: the user's home, never the system's root.
            const QString home =
                services_.homeFolder ? services_.homeFolder() : LocalFileBrowser::homeFolder();
            if (!home.isEmpty() && QFileInfo(home).isDir())
                openDir(home, true, std::nullopt);
        }
        return;
    }
    const QString dir = *machineDir_;
    struct Listed {
        QList<LocalDirEntry> entries;
        DroppedScan dropped;
    };
    // The dropped paths are read with the listing, off the UI thread; a
    // refused or failed listing raises and applies none of them.
    auto listing = QtConcurrent::run([dir, dropped = droppedPaths_] {
        Listed l;
        l.entries = LocalFileBrowser::listDirectorySync(dir);
        l.dropped = scanDroppedPaths(dropped);
        return l;
    });
    whenDone(listing, this, [this, gen, dir, promptDenied](QFuture<Listed> f) {
        Listed listed;
        try {
            // result() raises again here what the worker threw. The access error is caught first,
            // since the QException handler below takes the rest.
            listed = f.result();
        } catch (const LocalFsAccessDenied& e) {
            CrvnLog::files(QStringLiteral("listDirectory denied: ") + e.text() + QLatin1Char('\n'));
            if (gen != loadGen_)
                return;
            loading_ = false;
            browseError_ = BrowseError{true, e.path(), e.text()};
            dirs_.clear();
            files_.clear();
            rebuild();
            // The poll's retry passes false, so a folder still refused does not bring the dialog
            // up a second time.
            if (promptDenied)
                Q_EMIT permissionDialogRequested(lastPathSegment(e.path()));
            return;
        } catch (const QException& e) {
            CrvnLog::files(QStringLiteral("listDirectory error: ") + QString::fromUtf8(e.what()) +
                           QLatin1Char('\n'));
            if (gen != loadGen_)
                return;
            loading_ = false;
            browseError_ = BrowseError{false, dir, QString::fromUtf8(e.what())};
            rebuild();
            return;
        }
        if (gen != loadGen_)
            return;
        // The picks are not cleared here, so files chosen in one folder stay chosen while another
        // is opened.
        dirs_.clear();
        files_.clear();
        for (const LocalDirEntry& e : std::as_const(listed.entries)) {
            if (e.isDir) {
                dirs_ << e;
            } else {
                files_ << entryFromLocal(e);
                times_.insert(e.path, e.modified);
            }
        }
        loading_ = false;
        applyDropped(listed.dropped);
        rebuild();
        CrvnLog::files(QStringLiteral("loadMachine dir=") + dir + QStringLiteral(" files=") +
                       QString::number(files_.size()) + QStringLiteral(" dirs=") +
                       QString::number(dirs_.size()));
    });
}

void FileSelectController::openDir(const QString& path, bool navigate,
                                   const std::optional<MachineRoot>& root) {
    if (loading_)
        return;
    machineDir_ = path;
    // Sub-folders are opened without a root, which keeps the last one; upOneLevel needs it to know
    // where the way up ends.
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
    // nullopt in the history stands for the list of roots; applyNavLocation turns it back.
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
        // The new placeGen_ makes a listing still running for the old place stale, and loading_ is
        // cleared so that openDir below accepts the call.
        ++placeGen_;
        picked_.clear();
        pickedOrder_.clear();
        loading_ = false;
    }
    openDir(root.path, true, root);
}

void FileSelectController::applyNavLocation(const NavHistory::Location& l) {
    // Both calls pass false, since pushing here would record the step back as a new visit.
    if (l)
        openDir(*l, false, std::nullopt);
    else
        openMachineRootsImpl(false);
}

void FileSelectController::goBack() {
    // loading_ is tested before the history is touched, because openDir would ignore the step.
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
    // cleanPath drops a trailing slash, so "/data/" and "/data" count as the same root.
    if (machineRoot_ && QDir::cleanPath(machineRoot_->path) == QDir::cleanPath(*machineDir_)) {
        openMachineRoots();
        return;
    }
    const QString dir = QDir::cleanPath(*machineDir_);
    // For "/data/a/b" the parent is "/data/a". The file system's root is its own parent, and from
    // there the list of roots opens.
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
    // Remembered so that the poll ends once any later folder load starts.
    permGen_ = loadGen_;
    permPoll_->start(kPermPollPeriod, [this, path] {
        if (permGen_ != loadGen_ || loc_ != kPlaceThisDevice) {
            stopPermPoll();
            return;
        }
        // With a limit of 3, ticks 0, 1 and 2 probe and the fourth stops the poll.
        const int n = permTicks_++;
        if (n >= kPermPollTicks) {
            stopPermPoll();
            return;
        }
        whenDone(
            QtConcurrent::run([path] { return LocalFileBrowser::probeDirAccess(path); }), this,
            [this](QFuture<bool> f) {
                // A probe may finish after the poll was stopped, or after an earlier probe already
                // succeeded, so the state is tested again before loading.
                if (!f.result() || !permPoll_ || permGen_ != loadGen_ || loc_ != kPlaceThisDevice)
                    return;
                stopPermPoll();
                loadMachine(false);
            });
    });
}

}  // namespace crvn::ui
