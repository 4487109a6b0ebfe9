#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QVariantList>
#include <optional>

#include "core/engine/engine_records.h"

namespace crvn::ui {

class AppContext;

// The settings screen: device name, permission summary, connected options,
// language and theme, trusted devices and the vault, receive folder and cache.
class SettingsController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* context MEMBER context_ NOTIFY changed)
    Q_PROPERTY(QString defaultDeviceName READ defaultDeviceName NOTIFY changed)
    Q_PROPERTY(QString deviceNameText READ deviceNameText NOTIFY deviceNameLoaded)
    Q_PROPERTY(bool permissionsLoaded READ permissionsLoaded NOTIFY changed)
    Q_PROPERTY(int missingPermissionCount READ missingPermissionCount NOTIFY changed)
    Q_PROPERTY(QString receiveDirectoryPath READ receiveDirectoryPath NOTIFY changed)
    Q_PROPERTY(QString receiveDirectoryDisplay READ receiveDirectoryDisplay NOTIFY changed)
    Q_PROPERTY(bool customReceiveDirectory READ customReceiveDirectory NOTIFY changed)
    Q_PROPERTY(QString cacheSizeLabel READ cacheSizeLabel NOTIFY changed)
    Q_PROPERTY(bool localMode READ localMode NOTIFY changed)
    Q_PROPERTY(bool applying READ applying NOTIFY changed)
    Q_PROPERTY(QVariantList trustedDevices READ trustedDevices NOTIFY changed)
  public:
    explicit SettingsController(QObject* parent = nullptr);

    QString defaultDeviceName() const { return defaultName_; }
    QString deviceNameText() const { return nameText_; }
    bool permissionsLoaded() const { return permissionsLoaded_; }
    int missingPermissionCount() const { return missingPermissions_; }
    QString receiveDirectoryPath() const { return receiveDir_; }
    QString receiveDirectoryDisplay() const;
    bool customReceiveDirectory() const;
    QString cacheSizeLabel() const;
    // What the engine really runs: local mode only while it has neither
    // cross-network path switched on.
    bool localMode() const { return !(engineState_.nat || engineState_.relay); }
    bool applying() const { return applying_; }
    QVariantList trustedDevices() const;

    static QString formatCacheSize(qint64 bytes);
    // The machine's host name, "linux" when it has none worth showing.
    static QString defaultDeviceNameForHost(const QString& host);

    // The loads the screen runs when it opens.
    Q_INVOKABLE void start();
    Q_INVOKABLE void reloadPermissions();
    Q_INVOKABLE void reloadTrusted();
    Q_INVOKABLE void reloadCacheSize();
    Q_INVOKABLE void saveDeviceName(const QString& text);
    // which: "update", "crash", "analytics" or "crossNet".
    Q_INVOKABLE void setConnectedSwitch(const QString& which, bool on);
    Q_INVOKABLE void cycleLanguage();
    Q_INVOKABLE void cycleTheme();
    Q_INVOKABLE QString defaultReceiveDirectory() const;
    Q_INVOKABLE void chooseReceiveDirectory(const QString& path);
    Q_INVOKABLE void receivePickerOpened();
    Q_INVOKABLE void receivePickerCanceled();
    // The folder dialog could not be shown: told as a failed choice.
    Q_INVOKABLE void receivePickerFailed();
    Q_INVOKABLE void resetReceiveDirectory();
    // The first check of a clear; asks for confirmation through the signal.
    Q_INVOKABLE void requestClearCache();
    Q_INVOKABLE void confirmClearCache();
    Q_INVOKABLE void forget(const QString& id, const QString& name);
    Q_INVOKABLE void exportVault(const QString& passphrase);
    Q_INVOKABLE void importVault(const QString& vault, const QString& passphrase);
    Q_INVOKABLE static bool passphraseAcceptable(const QString& passphrase);

  Q_SIGNALS:
    void changed();
    void deviceNameLoaded();
    void toast(const QString& message, const QString& haptic);
    void clearCacheConfirmationNeeded();

  private:
    AppContext* ctx() const;
    QString inboxDir() const;
    void pushConnected(const ConnectedSettings& before);

    QObject* context_ = nullptr;
    QString defaultName_;
    QString nameText_;
    bool permissionsLoaded_ = false;
    int missingPermissions_ = 0;
    QString receiveDir_;
    std::optional<qint64> cacheBytes_;
    ConnectedSettings engineState_;
    bool applying_ = false;
    int applyGeneration_ = 0;
};

}  // namespace crvn::ui
