#pragma once

#include <QDateTime>
#include <QFuture>
#include <QList>
#include <QObject>
#include <QStringList>
#include <memory>
#include <optional>

namespace crvn::ui {

class AppDataStore;

enum class HistoryRowStatus { success, failed, canceled };
QString toString(HistoryRowStatus status);

enum class HistoryFileKind { image, video, audio, document, mixed };
QString toString(HistoryFileKind kind);

enum class ReceiveFileKind { image, video, audio, document, other };
ReceiveFileKind receiveFileKindForName(const QString& name);

// One finished transfer batch.
struct TransferHistoryEntry {
    QString peerName;
    std::optional<QString> deviceId;
    bool outgoing = true;
    qint64 totalBytes = 0;
    HistoryRowStatus status = HistoryRowStatus::success;
    QDateTime time;
    std::optional<QString> errorCode;
    qint64 fileCount = 1;
    HistoryFileKind kind = HistoryFileKind::mixed;
    QString title;
    QStringList fileNames;
    QStringList paths;

    QString sizeLabel() const;
    // now: the local time "today" is taken from; the current time when invalid.
    QString timeLabel(const QDateTime& now = {}) const;

    QByteArray toJson() const;
    static std::optional<TransferHistoryEntry> fromJson(const QByteArray& text);

    bool operator==(const TransferHistoryEntry&) const = default;
};

HistoryFileKind historyFileKindFromNames(const QStringList& names);
std::optional<QString> historyPrimaryFileName(const QString& offerName,
                                              const QString& lastReceivePath,
                                              const QString& packName);
QString outboundXferPackDisplayName(const QString& pack);

// The finished batches, newest first, at most kMaxEntries. A bound store
// mirrors every change into the data store.
class TransferHistoryStore : public QObject {
    Q_OBJECT
  public:
    static constexpr int kMaxEntries = 100;

    explicit TransferHistoryStore(std::shared_ptr<AppDataStore> data, QObject* parent = nullptr);
    static std::unique_ptr<TransferHistoryStore> unbound();

    // Completes once the data store has the entry; the list has it at once.
    virtual QFuture<void> add(const TransferHistoryEntry& entry);
    QFuture<void> clear();
    QFuture<void> load();
    QList<TransferHistoryEntry> items() const { return entries_; }

  Q_SIGNALS:
    void changed();

  private:
    std::shared_ptr<AppDataStore> data_;
    QList<TransferHistoryEntry> entries_;
};

}  // namespace crvn::ui
