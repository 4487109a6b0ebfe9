#pragma once

#include <QFuture>
#include <QHash>
#include <QObject>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "../common/serial_executor.h"
#include "../engine/engine_records.h"
#include "../history/transfer_history.h"
#include "../session/engine_session.h"
#include "receive_location.h"

namespace crvn::ui {

class AppSettings;

// The first saved path, none when nothing was saved.
std::optional<QString> primaryOpenPath(const ReceiveExportResult& r);

// ReceiveFileKind and receiveFileKindForName live with the history.

// Why the copy to the chosen folder failed, in the active language, for the
// line under "Couldn't save to the selected folder"; empty when the disk
// gave no reason a user can act on.
QString receiveDestinationReason(ReceiveDestinationFailure failure);

struct ReceivePathDisplay {
    // The short text that tells the user where a received batch went.
    static QString label(bool exported, qint64 count, const QString& path, const QString& inbox);
};

// Copies the files of a finished inbound transfer from the engine's inbox
// into the receive folder, once per transfer, each under a name that was free
// when it was created. The copies run on a worker thread; callers asking for
// the same transfer share one export and its cached result.
class ReceiveExportService : public QObject {
    Q_OBJECT
  public:
    struct Seams {
        std::function<qint64()> clockMicros;                            // system clock when none
        std::function<QFuture<void>(std::chrono::milliseconds)> delay;  // a timer when none
        std::function<QString()> defaultDirectory;                      // the platform's when none
        std::function<MountTables()> mountTables;                       // this system's when none
    };
    static constexpr int kMaxExports = 3;
    static constexpr qsizetype kCompletedBound = 32;
    static constexpr qsizetype kAttemptBound = 64;
    static constexpr std::chrono::milliseconds kSecondLook{400};

    explicit ReceiveExportService(Seams seams = {}, QObject* parent = nullptr);
    ~ReceiveExportService() override;

    // The process-wide service the session and the progress screen share.
    static ReceiveExportService& instance();

    QFuture<ReceiveExportResult> afterTransferComplete(const AppSettings& settings,
                                                       const TransferSnapshot& snapshot,
                                                       bool force = false);
    QFuture<ReceiveExportResult> afterTransferComplete(const QString& receiveDirectory,
                                                       bool saveToGallery,
                                                       const TransferSnapshot& snapshot,
                                                       bool force = false);

    static QString exportKey(const TransferSnapshot& s, const QString& receiveDirectory,
                             bool saveToGallery);
    // The received files of this batch as the engine reports them: finished
    // files inside the inbox that exist, never resume side files and never
    // other files that happen to lie in the inbox.
    static QStringList pathsForSnapshot(const TransferSnapshot& s);
    // Copies source into folder under its own name or "stem (n).ext",
    // creating the target exclusively; the target's path. Throws the reason
    // (a CopyFailure when the disk refused the bytes).
    static QString copyToFreeName(const QString& source, const QString& folder);
    struct CopyFailure : std::runtime_error {
        CopyFailure(const QString& text, ReceiveDestinationFailure kind);
        ReceiveDestinationFailure kind;
    };

  private:
    struct Attempt {
        std::optional<QStringList> savedPaths;
        std::optional<QString> errorText;
        ReceiveDestinationFailure failure = ReceiveDestinationFailure::none;
        bool usedFallback = false;
        int count = 0;
        qint64 lastAtMicros = 0;
        std::optional<ReceiveExportResult> lastResult;
        qint64 nextBackoffMicros() const;
    };
    struct Pass {
        ReceiveExportResult result;
        bool placed = false;  // every file went through the copy step
    };

    QFuture<ReceiveExportResult> run(const QString& key, const TransferSnapshot& snapshot,
                                     const QString& receiveDirectory, bool force);
    QFuture<Pass> exportPass(std::shared_ptr<Attempt> attempt, const TransferSnapshot& snapshot,
                             const QString& receiveDirectory);
    Pass place(const QStringList& paths, const QString& receiveDirectory) const;
    void makeFinal(const QString& key, const ReceiveExportResult& r);
    qint64 now() const;
    QString defaultDirectory() const;
    // Makes the folder; throws when it cannot, or when its disk is not mounted.
    void ensureReceiveFolder(const QString& folder, const MountTables& tables) const;

    Seams seams_;
    SerialExecutor worker_{"crvn-recv-export"};
    QHash<QString, std::shared_ptr<Attempt>> attempts_;
    QStringList attemptOrder_;
    QHash<QString, QFuture<ReceiveExportResult>> inFlight_;
    QHash<QString, ReceiveExportResult> completed_;
    QStringList completedOrder_;
    // Inbox files already copied out, with the version copied and where it
    // went: a batch sent again after a failure lists the files it had
    // delivered once more, and they are never copied a second time. Touched
    // only on the worker thread.
    struct Placed {
        qint64 size = 0;
        qint64 modifiedMs = 0;
        QString target;
    };
    static constexpr int kPlacedBound = 10'000;
    mutable QHash<QString, Placed> placed_;
    mutable QStringList placedOrder_;
};

}  // namespace crvn::ui
