/*
 * Declares the QML-facing controllers for the list of all devices and for the list of trusted
 * ones. Both hold guarded pointers to objects owned elsewhere, take them through `attach()` or
 * from the app context in `start()`, and announce all property updates through a single
 * `changed()` signal. List properties are worked out on each read, so a change in the session, the
 * store or a filter needs nothing but that signal.
 */
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QVariant>

#include "core/engine/engine_api.h"
#include "core/history/transfer_history.h"
#include "core/settings/app_settings.h"
#include "device_helpers.h"

namespace crvn::ui {
class EngineApi;
}

namespace crvn::ui::devices {

// The all-devices list: search and filters over the session's devices,
// split into trusted and unverified.
class AllDevicesController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY changed)
    Q_PROPERTY(int trustFilter READ trustFilter WRITE setTrustFilter NOTIFY changed)
    Q_PROPERTY(QVariant platformFilter READ platformFilter WRITE setPlatformFilter NOTIFY changed)
    Q_PROPERTY(QVariant sourceFilter READ sourceFilter WRITE setSourceFilter NOTIFY changed)
    Q_PROPERTY(QVariantList trustedDevices READ trustedDevices NOTIFY changed)
    Q_PROPERTY(QVariantList unverifiedDevices READ unverifiedDevices NOTIFY changed)
    Q_PROPERTY(QStringList platforms READ platforms NOTIFY changed)
    Q_PROPERTY(QStringList sources READ sources NOTIFY changed)
    Q_PROPERTY(bool anyFilter READ anyFilter NOTIFY changed)
  public:
    explicit AllDevicesController(QObject* parent = nullptr);
    void attach(EngineSession* session, TrustedDeviceStore* trusted);
    // Call after `attach()` when objects are handed in. Until it runs, changes in the session and
    // the store are not forwarded.
    Q_INVOKABLE void start();

    QString search() const { return search_; }
    void setSearch(const QString& s);
    int trustFilter() const { return trust_; }
    void setTrustFilter(int t);
    // An invalid variant, undefined in QML, stands for no filter, which sets it apart from a
    // filter on an empty string.
    QVariant platformFilter() const { return platform_ ? QVariant(*platform_) : QVariant(); }
    void setPlatformFilter(const QVariant& v);
    QVariant sourceFilter() const { return source_ ? QVariant(*source_) : QVariant(); }
    void setSourceFilter(const QVariant& v);
    // The search text does not count, so this stays false while only a search narrows the list.
    bool anyFilter() const { return trust_ != 0 || platform_ || source_; }

    // Both halves run the whole filter again on each read; nothing is cached that could go stale.
    QVariantList trustedDevices() const { return split(true); }
    QVariantList unverifiedDevices() const { return split(false); }
    QStringList platforms() const;
    QStringList sources() const;

  Q_SIGNALS:
    // Shared by all properties, so one emission makes QML bindings read each of them again.
    void changed();

  private:
    QList<DeviceInfo> filtered() const;
    QVariantList split(bool trusted) const;
    QList<DeviceInfo> all() const;
    QList<TrustedDeviceRecord> rows() const;
    // QPointer turns null when its object is destroyed; the reading methods then return empty
    // lists.
    QPointer<EngineSession> session_;
    QPointer<TrustedDeviceStore> trusted_;
    QString search_;
    // Stays within 0 to 2 because the setter clamps it.
    int trust_ = 0;
    // No value means no filter.
    std::optional<QString> platform_, source_;
};

// The trusted-devices list with online state, revoke and forget.
class TrustedController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  public:
    explicit TrustedController(QObject* parent = nullptr);
    void attach(EngineApi* engine, EngineSession* session, TrustedDeviceStore* trusted);
    Q_INVOKABLE void start();
    // Each entry is the device map with an added "online" flag.
    QVariantList rows() const;

    // Each ends in finished(action, outcome, name): outcome "done",
    // "unknown" (the engine knew no such device), "unsaved" (the engine
    // could not write its trust file; the rows are reloaded as it lists
    // them) or "failed".
    Q_INVOKABLE void revoke(const QString& id, const QString& name);
    Q_INVOKABLE void forget(const QString& id, const QString& name);

  Q_SIGNALS:
    void changed();
    // Emitted after the reload where one is made, so a handler that reads the rows sees the store
    // as the reload left it.
    void finished(const QString& action, const QString& outcome, const QString& name);

  private:
    // Brings the store in line with the engine, then emits `finished()` with the values given
    // here.
    void reload(const QString& action, const QString& outcome, const QString& name);
    // Picks "unsaved" with a reload when the trust file could not be written, and "failed" without
    // one otherwise.
    void failed(const QString& action, const QString& name, const QString& error);
    QPointer<EngineApi> engine_;
    QPointer<EngineSession> session_;
    QPointer<TrustedDeviceStore> trusted_;
};

}  // namespace crvn::ui::devices
