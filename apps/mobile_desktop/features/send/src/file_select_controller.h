#pragma once

#include <QtQml/qqmlregistration.h>

#include <QAbstractItemModel>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QSet>
#include <QStringList>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>

#include "browser_model.h"
#include "core/common/browse_rows_model.h"
#include "dropped_paths.h"
#include "file_entry.h"
#include "local_file_browser.h"

namespace crvn::ui {

class EngineApi;
class EngineSession;
class PollTimer;
class TrustedDeviceStore;

// The state of the file select screen: places, the "This device" browser,
// the selection, the file sources and the send. QML lays it out and
// forwards the user's intent; a destroyed controller is a closed screen, so
// every late result is dropped with it. The file system is read off the UI
// thread only: listings, dropped paths and modification times.
class FileSelectController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString peerId READ peerId WRITE setPeerId NOTIFY stateChanged)
    Q_PROPERTY(QStringList droppedPaths READ droppedPaths WRITE setDroppedPaths NOTIFY stateChanged)
    Q_PROPERTY(int loc READ loc NOTIFY stateChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
    Q_PROPERTY(bool picking READ picking NOTIFY stateChanged)
    Q_PROPERTY(int viewMode READ viewMode NOTIFY stateChanged)
    Q_PROPERTY(int sortKey READ sortKey NOTIFY stateChanged)
    Q_PROPERTY(bool sortAsc READ sortAsc NOTIFY stateChanged)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY stateChanged)
    Q_PROPERTY(int focusIdx READ focusIdx NOTIFY focusIdxChanged)
    Q_PROPERTY(bool canGoBack READ canGoBack NOTIFY stateChanged)
    Q_PROPERTY(bool canGoForward READ canGoForward NOTIFY stateChanged)
    Q_PROPERTY(bool folderOpen READ folderOpen NOTIFY stateChanged)
    Q_PROPERTY(QString browseErrorKind READ browseErrorKind NOTIFY stateChanged)
    Q_PROPERTY(QString browseErrorSegment READ browseErrorSegment NOTIFY stateChanged)
    Q_PROPERTY(QString emptyKind READ emptyKind NOTIFY stateChanged)
    Q_PROPERTY(QVariantList crumbs READ crumbs NOTIFY stateChanged)
    Q_PROPERTY(QVariantList places READ places NOTIFY stateChanged)
    Q_PROPERTY(QVariantList rootRows READ rootRows NOTIFY stateChanged)
    // The rows of the grid and the detail list: roots shown as entries, the
    // visible folders, the visible files.
    Q_PROPERTY(QAbstractItemModel* entryModel READ entryModel CONSTANT)
    // The rows of the narrow form's list: the folders, a "Files" heading row,
    // then every file as listed.
    Q_PROPERTY(QAbstractItemModel* narrowModel READ narrowModel CONSTANT)
    Q_PROPERTY(QVariantList pickedList READ pickedList NOTIFY pickedChanged)
    // The same rows for the selected panel's list view.
    Q_PROPERTY(QAbstractItemModel* pickedModel READ pickedModel CONSTANT)
    Q_PROPERTY(int pickedCount READ pickedCount NOTIFY pickedChanged)
    Q_PROPERTY(QString pickedBytesText READ pickedBytesText NOTIFY pickedChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY canSendChanged)
    Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY canSendChanged)
    Q_PROPERTY(bool showCantReceive READ showCantReceive NOTIFY canSendChanged)

  public:
    static constexpr int kPlaceThisDevice = 8;
    static constexpr int kPlaceSystemPicker = 7;
    static constexpr int kPlaceAlbum = 6;
    static constexpr int kFolderPickLimit = 500;
    static constexpr qsizetype kClipboardMaxChars = 1'048'576;
    static constexpr int kPermPollTicks = 15;
    static constexpr std::chrono::milliseconds kPermPollPeriod{2000};

    explicit FileSelectController(QObject* parent = nullptr);
    ~FileSelectController() override;

    // Tests hand their objects in; otherwise they come from the QML context.
    struct Services {
        EngineApi* engine = nullptr;
        EngineSession* session = nullptr;
        TrustedDeviceStore* trusted = nullptr;
        std::function<std::unique_ptr<PollTimer>()> makeTimer;
        std::function<QDateTime()> now;
        // Roots of "This device"; the file system's by default.
        std::function<QList<MachineRoot>()> machineRoots;
        // The user's home folder; "HOME" by default.
        std::function<QString()> homeFolder;
        std::function<QString()> clipboardText;
    };
    void setServices(Services services);

    QString peerId() const { return peerId_; }
    void setPeerId(const QString& id);
    QStringList droppedPaths() const { return droppedPaths_; }
    void setDroppedPaths(const QStringList& paths);
    int loc() const { return loc_; }
    bool loading() const { return loading_; }
    bool picking() const { return picking_; }
    int viewMode() const { return int(viewMode_); }
    int sortKey() const { return int(sortKey_); }
    bool sortAsc() const { return sortAsc_; }
    QString query() const { return query_; }
    void setQuery(const QString& q);
    int focusIdx() const { return focusIdx_.value_or(-1); }
    bool canGoBack() const { return nav_.canGoBack(); }
    bool canGoForward() const { return nav_.canGoForward(); }
    bool folderOpen() const { return machineDir_.has_value(); }
    QString browseErrorKind() const;
    QString browseErrorSegment() const;
    QString emptyKind() const;
    QVariantList crumbs() const;
    QVariantList places() const;
    QVariantList rootRows() const;
    QAbstractItemModel* entryModel() const { return entryModel_; }
    QAbstractItemModel* narrowModel() const { return narrowModel_; }
    QAbstractItemModel* pickedModel() const { return pickedModel_; }
    // One row of each model, as the views read it.
    QVariantMap browseEntry(int index) const;
    QVariantMap narrowRow(int index) const;
    QVariantMap pickedRow(int index) const;
    QVariantList pickedList() const;
    int pickedCount() const { return int(pickedOrder_.size()); }
    QString pickedBytesText() const { return formatSelectSize(pickedBytes()); }
    bool canSend() const { return canSend_; }
    bool sendEnabled() const { return !pickedOrder_.isEmpty() && canSend_; }
    bool showCantReceive() const { return !pickedOrder_.isEmpty() && !canSend_; }

    // For C++ callers and tests.
    const QList<FileEntry>& files() const { return files_; }
    const QList<LocalDirEntry>& dirs() const { return dirs_; }
    QList<FileEntry> pickedEntries() const;
    qint64 pickedBytes() const;
    QList<int> visibleFileIdx() const { return visibleFileIdx_; }
    // The modification time known for a file; none until it has been read.
    std::optional<QDateTime> knownTime(const QString& path) const;
    QList<LocalDirEntry> visibleDirs() const;
    std::optional<QString> machineDir() const { return machineDir_; }
    std::optional<MachineRoot> machineRoot() const { return machineRoot_; }
    const QList<MachineRoot>& machineRoots() const { return machineRoots_; }
    const NavHistory& nav() const { return nav_; }
    // Adds entries and selects them, as a picker does.
    void addAndPick(const QList<FileEntry>& entries);

    Q_INVOKABLE void bootstrap();
    Q_INVOKABLE void selectLocation(int id);
    Q_INVOKABLE void reloadCurrent();
    Q_INVOKABLE void openDirPath(const QString& path);
    Q_INVOKABLE void openRoot(int rootIndex);
    Q_INVOKABLE void openMachineRoots();
    Q_INVOKABLE void selectMachineRoot(int rootIndex);
    Q_INVOKABLE void goBack();
    Q_INVOKABLE void goForward();
    Q_INVOKABLE void upOneLevel();
    Q_INVOKABLE void tapCrumb(int index);
    // modifiers: Qt::KeyboardModifiers as an int.
    Q_INVOKABLE void onGridTap(int index, int modifiers = 0);
    Q_INVOKABLE void onGridDoubleTap(int index);
    Q_INVOKABLE void openFocused();
    // The keyboard moves the focused entry (and the start of a Shift range)
    // to `index`, kept within the entries.
    Q_INVOKABLE void focusEntry(int index);
    Q_INVOKABLE void escapeBrowse();
    Q_INVOKABLE void setView(int mode);
    Q_INVOKABLE void onSortHeader(int key);
    Q_INVOKABLE void toggleFile(int index, bool selected);
    Q_INVOKABLE void selectAll();
    Q_INVOKABLE void selectAllVisible();
    Q_INVOKABLE void removeFocusedFromPick();
    Q_INVOKABLE void clearPicked();
    Q_INVOKABLE void pickFiles();
    Q_INVOKABLE void pickFolder();
    Q_INVOKABLE void sendClipboard();
    Q_INVOKABLE void sendAndGo();
    // The target picker's answer: a device id, or empty when dismissed.
    Q_INVOKABLE void chooseTarget(const QString& id);
    Q_INVOKABLE void permissionDialogAnswered(bool openSettings);
    // The answer of the screen's own file dialog: local file URLs, empty when cancelled.
    Q_INVOKABLE void dialogPicked(const QStringList& urls);
    // The dialog asked for could not be shown: the pick fails, and says so.
    Q_INVOKABLE void dialogFailed(const QString& reason);

  Q_SIGNALS:
    void stateChanged();
    void focusIdxChanged();
    void entriesChanged();
    void pickedChanged();
    void canSendChanged();
    // haptic: "none", "selection", "success", "warning", "error".
    void toast(const QString& message, const QString& haptic);
    void targetPickRequested(const QVariantList& candidates);
    void permissionDialogRequested(const QString& segment);
    // The send is queued: the screen moves to the transfer views.
    void sendStarted();
    void searchCleared();
    // No picker portal answered: the screen shows a dialog of its own.
    void dialogPickRequested(bool directory);

  private:
    struct BrowseError {
        bool denied = false;
        QString path;
        QString text;
    };
    struct PendingSend {
        QList<FileEntry> entries;
        QList<DeviceInfo> devices;
        QList<TrustedDeviceRecord> rows;
    };

    EngineApi* engine() const;
    EngineSession* session() const;
    TrustedDeviceStore* trusted() const;
    QDateTime now() const;
    void watchSources();
    void updateCanSend();
    void rebuild();
    void rebuildVisible();
    void emitAll();
    int leadingRootCount() const;
    void refreshModels();
    void readMissingTimes();
    void applyDropped(const DroppedScan& scan);
    void loadCurrentLocation();
    void loadMachine(bool promptDenied);
    void openDir(const QString& path, bool navigate, const std::optional<MachineRoot>& root);
    void openMachineRootsImpl(bool navigate);
    void applyNavLocation(const NavHistory::Location& loc);
    void pick(const FileEntry& e);
    void toggleEntry(const FileEntry& e);
    void loadAlbum();
    void startPermPoll(const QString& path);
    void stopPermPoll();
    void finishSend(const PendingSend& send, const QString& targetId);
    void failSend(const QString& error);
    QString rootLabel(const MachineRoot& r) const;
    QString placeLabel(int id) const;

    Services services_;
    QString peerId_;
    QStringList droppedPaths_;
    QList<FileEntry> files_;
    QList<LocalDirEntry> dirs_;
    // Modification times as listed or read in a pass off the UI thread; an
    // invalid time is one that cannot be read. The date sort and the views
    // read only these, so a rebuild never touches the file system.
    QHash<QString, QDateTime> times_;
    QSet<QString> timesPending_;
    // What the models showed last: the same rows only change their content.
    QStringList shownEntryKeys_;
    QStringList shownNarrowKeys_;
    BrowseRowsModel* entryModel_;
    BrowseRowsModel* narrowModel_;
    BrowseRowsModel* pickedModel_;
    QStringList shownPickedKeys_;
    bool droppedNoticeShown_ = false;
    QStringList pickedOrder_;
    QHash<QString, FileEntry> picked_;
    QList<MachineRoot> machineRoots_;
    std::optional<QString> machineDir_;
    std::optional<MachineRoot> machineRoot_;
    bool loading_ = false;
    std::optional<BrowseError> browseError_;
    int loadGen_ = 0;
    int placeGen_ = 0;
    int loc_ = kPlaceThisDevice;
    bool picking_ = false;
    NavHistory nav_;
    FileViewMode viewMode_ = defaultViewModeForPlatform();
    FileSortKey sortKey_ = FileSortKey::name;
    bool sortAsc_ = true;
    QString query_;
    std::optional<int> focusIdx_;
    std::optional<int> anchorIdx_;
    std::unique_ptr<PollTimer> permPoll_;
    int permTicks_ = 0;
    int permGen_ = 0;
    QList<int> visibleDirIdx_;
    QList<int> visibleFileIdx_;
    bool canSend_ = false;
    bool watching_ = false;
    std::optional<PendingSend> pendingSend_;
    QStringList stagedClipboard_;
    std::shared_ptr<QPromise<QStringList>> dialogPick_;
};

}  // namespace crvn::ui
