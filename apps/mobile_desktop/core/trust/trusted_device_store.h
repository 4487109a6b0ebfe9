#pragma once

#include <QFuture>
#include <QList>
#include <QObject>
#include <memory>
#include <optional>

#include "../engine/engine_records.h"

namespace crvn::ui {

class AppDataStore;
class EngineApi;

struct TrustedDeviceRecord {
    QString id;
    QString name;
    QString fingerprintSuffix;
    std::optional<QString> os;

    static TrustedDeviceRecord fromEngine(const DeviceInfo& d);
    DeviceInfo toDeviceInfo() const;
    bool operator==(const TrustedDeviceRecord&) const = default;
};

// "0000" and the empty text both mean the fingerprint is not known.
bool fingerprintKnown(const QString& suffix);

// The UI's copy of the engine's trusted list, in the engine's order.
class TrustedDeviceStore : public QObject {
    Q_OBJECT
  public:
    explicit TrustedDeviceStore(std::shared_ptr<AppDataStore> data, QObject* parent = nullptr);
    // Made before the store opened: the next sync reaches it.
    void bindStore(std::shared_ptr<AppDataStore> data) { data_ = std::move(data); }

    // Takes over the rows with a known fingerprint, notifies, then lets a
    // bound data store catch up; its failure reaches the caller.
    virtual QFuture<void> syncFromEngine(const QList<DeviceInfo>& list);
    QList<TrustedDeviceRecord> rows() const { return rows_; }
    QList<DeviceInfo> asDeviceInfo() const;

  Q_SIGNALS:
    void changed();

  private:
    std::shared_ptr<AppDataStore> data_;
    QList<TrustedDeviceRecord> rows_;
};

// Trust follows the device id alone: a four-character fingerprint suffix is
// far too short to tell devices apart, so it never grants trust.
bool deviceIsTrusted(const DeviceInfo& device, const QList<TrustedDeviceRecord>& rows);

}  // namespace crvn::ui
