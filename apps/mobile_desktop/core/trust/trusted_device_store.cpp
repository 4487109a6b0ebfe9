/*
 * Keeps the trusted devices in memory and passes them on to a data store when one is bound. A sync
 * filters the engine's list, replaces the rows, notifies, and only then writes. Trust checks
 * compare ids against whatever rows the caller supplies.
 */
#include "trusted_device_store.h"

#include "../db/app_data_store.h"

namespace crvn::ui {

bool fingerprintKnown(const QString& suffix) {
    return !suffix.isEmpty() && suffix != QLatin1String("0000");
}

TrustedDeviceRecord TrustedDeviceRecord::fromEngine(const DeviceInfo& d) {
    return {d.id, d.name, d.fingerprintSuffix, d.os};
}

// A record holds no trust flags or route, so they are set here: trusted is true for every row,
// remoteTrusted false and via empty.
DeviceInfo TrustedDeviceRecord::toDeviceInfo() const {
    DeviceInfo d;
    d.id = id;
    d.name = name;
    d.fingerprintSuffix = fingerprintSuffix;
    d.trusted = true;
    d.remoteTrusted = false;
    d.os = os;
    d.via = QString();
    return d;
}

TrustedDeviceStore::TrustedDeviceStore(std::shared_ptr<AppDataStore> data, QObject* parent)
    : QObject(parent), data_(std::move(data)) {}

QFuture<void> TrustedDeviceStore::syncFromEngine(const QList<DeviceInfo>& list) {
    QList<TrustedDeviceRecord> rows;
    QList<TrustedDeviceRow> stored;
    for (const DeviceInfo& d : list) {
        // A device without a known fingerprint is left out, which also drops any row it had from
        // an earlier sync.
        if (!fingerprintKnown(d.fingerprintSuffix))
            continue;
        rows << TrustedDeviceRecord::fromEngine(d);
        // The stored row has no optional os; a missing one is written as empty text, while rows_
        // keeps the difference.
        stored << TrustedDeviceRow{d.id, d.name, d.fingerprintSuffix, d.os.value_or(QString())};
    }
    // Assigned before the signal so that listeners calling rows() see the new list.
    rows_ = rows;
    Q_EMIT changed();
    if (!data_)
        return QtFuture::makeReadyFuture();
    return data_->syncTrustedFromEngine(stored);
}

QList<DeviceInfo> TrustedDeviceStore::asDeviceInfo() const {
    QList<DeviceInfo> out;
    for (const TrustedDeviceRecord& r : rows_)
        out << r.toDeviceInfo();
    return out;
}

bool deviceIsTrusted(const DeviceInfo& device, const QList<TrustedDeviceRecord>& rows) {
    // Without this, an empty id would match a row whose id is empty too.
    if (device.id.isEmpty())
        return false;
    return std::any_of(rows.begin(), rows.end(),
                       [&](const TrustedDeviceRecord& r) { return r.id == device.id; });
}

}  // namespace crvn::ui
