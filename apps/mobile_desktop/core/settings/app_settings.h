#pragma once

#include <QFuture>
#include <QObject>
#include <memory>

#include "../engine/engine_records.h"
#include "app_settings_values.h"

namespace crvn::ui {

class AppDataStore;
class EngineApi;

// The user's choices. Setters store, notify, then queue a write of the whole
// settings to the store; the store applies writes in the order they were made.
class AppSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString locale READ localeTag NOTIFY changed)
    Q_PROPERTY(QString themeMode READ themeModeName NOTIFY changed)
    Q_PROPERTY(bool onboardingCompleted READ onboardingCompleted NOTIFY changed)
    Q_PROPERTY(bool saveToGallery READ saveToGallery NOTIFY changed)
    Q_PROPERTY(bool connectedUpdate READ connectedUpdate WRITE setConnectedUpdate NOTIFY changed)
    Q_PROPERTY(bool connectedCrash READ connectedCrash WRITE setConnectedCrash NOTIFY changed)
    Q_PROPERTY(
        bool connectedAnalytics READ connectedAnalytics WRITE setConnectedAnalytics NOTIFY changed)
    Q_PROPERTY(bool connectedNat READ connectedNat WRITE setConnectedNat NOTIFY changed)
    Q_PROPERTY(bool connectedRelay READ connectedRelay WRITE setConnectedRelay NOTIFY changed)
    Q_PROPERTY(QString relayEndpoint READ relayEndpoint NOTIFY changed)
    Q_PROPERTY(QString stunEndpoint READ stunEndpoint NOTIFY changed)
    Q_PROPERTY(
        QString deviceDisplayName READ deviceDisplayName WRITE setDeviceDisplayName NOTIFY changed)
    Q_PROPERTY(
        QString receiveDirectory READ receiveDirectory WRITE setReceiveDirectory NOTIFY changed)
  public:
    // One default host for both servers; "" endpoints mean these.
    static constexpr const char* kDefaultEndpointHost = "relay.corvane.app";
    static QString defaultStunEndpoint();
    static QString defaultRelayEndpoint();

    explicit AppSettings(std::shared_ptr<AppDataStore> data, QObject* parent = nullptr);

    const AppSettingsValues& values() const { return v_; }
    // Takes every field from the store without writing back.
    void load(const AppSettingsValues& values);
    // Made before the store opened: from now on changes are written to data,
    // and values, read from it, replace the defaults without a write back.
    void bindStore(std::shared_ptr<AppDataStore> data, const AppSettingsValues& values);

    const std::optional<UiLocale>& locale() const { return v_.locale; }
    QString localeTag() const { return v_.locale ? v_.locale->toTag() : QString(); }
    ThemeMode themeMode() const { return v_.themeMode; }
    QString themeModeName() const { return toString(v_.themeMode); }
    bool onboardingCompleted() const { return v_.onboardingCompleted; }
    bool saveToGallery() const { return v_.saveToGallery; }
    bool connectedUpdate() const { return v_.connectedUpdate; }
    bool connectedCrash() const { return v_.connectedCrash; }
    bool connectedAnalytics() const { return v_.connectedAnalytics; }
    bool connectedNat() const { return v_.connectedNat; }
    bool connectedRelay() const { return v_.connectedRelay; }
    QString relayEndpoint() const { return v_.relayEndpoint; }
    QString stunEndpoint() const { return v_.stunEndpoint; }
    QString deviceDisplayName() const { return v_.deviceDisplayName; }
    QString receiveDirectory() const { return v_.receiveDirectory; }
    ConnectedSettings connectedSettings() const;

    void setLocale(const std::optional<UiLocale>& locale, bool persist = true);
    Q_INVOKABLE void setLocaleTag(const QString& tag) { setLocale(UiLocale::fromTag(tag)); }
    void setThemeMode(ThemeMode mode, bool persist = true);
    Q_INVOKABLE void setThemeModeName(const QString& mode) { setThemeMode(themeModeFrom(mode)); }
    Q_INVOKABLE void completeOnboarding(bool persist = true);
    void setConnectedUpdate(bool on, bool persist = true);
    void setConnectedCrash(bool on, bool persist = true);
    void setConnectedAnalytics(bool on, bool persist = true);
    void setConnectedNat(bool on, bool persist = true);
    void setConnectedRelay(bool on, bool persist = true);
    void setDeviceDisplayName(const QString& name, bool persist = true);
    void setReceiveDirectory(const QString& dir, bool persist = true);

    // The connected switches and both endpoints, in this order, each waiting
    // for the one before; every step runs, and the result fails with the
    // first refusal.
    QFuture<void> applyConnectedToEngine(EngineApi& engine);

    // The newest write queued by a setter (already finished when none).
    QFuture<void> lastWrite() const { return lastWrite_; }

  Q_SIGNALS:
    void changed();
    // A write queued by a setter failed: the value holds for this run only.
    void writeFailed(const QString& error);

  private:
    void commit(bool persist);
    bool setFlag(bool AppSettingsValues::*field, bool on, bool persist);

    std::shared_ptr<AppDataStore> data_;
    AppSettingsValues v_;
    QFuture<void> lastWrite_;
};

}  // namespace crvn::ui
