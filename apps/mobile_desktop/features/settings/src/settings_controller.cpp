/*
 * Backs the settings screen: cached fields mirror what the stores and the engine report, and user
 * actions are carried to the settings, the engine or the maintenance service. start() fills those
 * fields, and saveDeviceName relies on the default name it sets. Slow calls go through deliver,
 * whose callbacks update a field, emit changed or report the outcome as a toast. The context is
 * looked up by each method that needs it, because it and its parts may be null. Error callbacks
 * take no argument: they read the failure with std::current_exception(), so that call must stay
 * directly inside them.
 */
#include "settings_controller.h"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSysInfo>
#include <cmath>

#include "app_context.h"
#include "core/common/future_util.h"
#include "core/engine/engine_api.h"
#include "core/log/crvn_log.h"
#include "core/services/app_maintenance.h"
#include "core/services/app_permissions.h"
#include "core/services/receive_location.h"
#include "core/session/engine_session.h"
#include "core/settings/app_settings.h"
#include "core/trust/trusted_device_store.h"
#include "corvane/l10n/app_localizations.h"
#include "core/common/deliver.h"
#include "screen_support.h"

namespace crvn::ui {
namespace {

// What a refused vault export or import says: the engine's code in words,
// the code itself kept at the end for a report.
QString vaultFailureText(const std::exception_ptr& error) {
    const QString why = failureMessage(error);
    // Searches the whole message, so a code with more text around it is still recognised.
    const auto has = [&](const char* code) { return why.contains(QLatin1String(code)); };
    QString text;
    if (has("E_VAULT_BADSIG")) {
        text = T("Wrong passphrase, or the vault was altered", "口令错误，或信任库被改动");
    } else if (has("E_VAULT_FORMAT")) {
        text = T("This is not a complete CRVNV1 vault: copy all of it",
                 "内容不是完整的 CRVNV1 信任库：请完整复制");
    } else if (has("E_VAULT_WEAK_PASSPHRASE")) {
        text = T("Passphrase must be at least 6 characters", "口令至少 6 位");
    } else if (has("E_VAULT_ENCRYPT")) {
        text = T("The vault could not be sealed", "无法加密信任库");
    }
    // An error that matches none of the codes is shown as it came. A known one reads "Wrong
    // passphrase, or the vault was altered (E_VAULT_BADSIG)".
    if (text.isEmpty())
        return why;
    return text + QStringLiteral(" (") + why + u')';
}

// Paused counts as active, so both steps of a cache clear are refused while a transfer is merely
// suspended.
bool activePhase(TransferPhase p) {
    return p == TransferPhase::preparing || p == TransferPhase::transferring ||
           p == TransferPhase::paused;
}

QString onOff(bool b) {
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

// Half away from zero, with a point in both languages.
QString fixed(double value, int decimals) {
    // 1280 bytes are 1.25 KB: times 10 is 12.5, round gives 13, and the text is "1.3".
    // QString::number ignores the locale, which keeps the point.
    const double scale = std::pow(10.0, decimals);
    return QString::number(std::round(value * scale) / scale, 'f', decimals);
}

}  // namespace

// Nothing is loaded here: QML assigns the context property after construction, so the loads wait
// for start().
SettingsController::SettingsController(QObject* parent) : QObject(parent) {}

// Resolved on each call instead of being kept, so a context set late is picked up. One set through
// the property wins over the published one.
AppContext* SettingsController::ctx() const {
    return contextFor(this, context_);
}

QString SettingsController::defaultDeviceNameForHost(const QString& host) {
    // Trimmed first, so a host of blanks also gives "linux". The comparison is case sensitive:
    // only the exact lower-case "localhost" is replaced.
    const QString h = host.trimmed();
    if (h.isEmpty() || h == QLatin1String("localhost"))
        return QStringLiteral("linux");
    return h;
}

QString SettingsController::formatCacheSize(qint64 n) {
    // The unit is chosen from the exact byte count, before any rounding. 1023 stays "1023 B", and
    // 1536 becomes "1.5 KB".
    if (n < 1024)
        return QString::number(n) + QStringLiteral(" B");
    if (n < 1048576)
        return fixed(n / 1024.0, 1) + QStringLiteral(" KB");
    if (n < 1073741824)
        return fixed(n / 1048576.0, 1) + QStringLiteral(" MB");
    // Gigabytes get a second decimal, since one tenth here is already about 100 MB: 1610612736
    // prints "1.50 GB".
    return fixed(n / 1073741824.0, 2) + QStringLiteral(" GB");
}

QString SettingsController::receiveDirectoryDisplay() const {
    return ReceiveLocationService::displayPath(receiveDir_);
}

bool SettingsController::customReceiveDirectory() const {
    AppContext* c = ctx();
    // Asks the store and not receiveDir_, because receiveDir_ also holds the platform default when
    // nothing is stored.
    return c && c->settings() && !c->settings()->receiveDirectory().trimmed().isEmpty();
}

QString SettingsController::cacheSizeLabel() const {
    // An empty label means that no measurement has arrived yet. A measured empty cache is
    // different and shows "0 B".
    if (!cacheBytes_)
        return {};
    return T("Cached files: ", "缓存文件总大小：") + formatCacheSize(*cacheBytes_);
}

QVariantList SettingsController::trustedDevices() const {
    QVariantList out;
    AppContext* c = ctx();
    if (!c || !c->trusted())
        return out;
    // Without a session there are no seen devices, so every trusted device is listed as offline.
    const QList<DeviceInfo> seen = c->session() ? c->session()->devices() : QList<DeviceInfo>{};
    for (const DeviceInfo& d : c->trusted()->asDeviceInfo()) {
        bool online = false;
        for (const DeviceInfo& s : seen) {
            // Either the id or the fingerprint suffix is enough, so a trusted device seen under
            // another id still shows as online. A suffix that fingerprintKnown rejects is not
            // compared at all.
            if (s.id == d.id || (fingerprintKnown(d.fingerprintSuffix) &&
                                 s.fingerprintSuffix == d.fingerprintSuffix))
                online = true;
        }
        out.append(QVariantMap{{QStringLiteral("id"), d.id},
                               {QStringLiteral("name"), d.name},
                               {QStringLiteral("online"), online}});
    }
    return out;
}

QString SettingsController::inboxDir() const {
    AppContext* c = ctx();
    // The folder the engine reports comes first; the one derived below serves only until a
    // snapshot names one.
    if (c && c->session() && c->session()->snapshot()) {
        const QString dir = c->session()->snapshot()->receiveInboxDir.trimmed();
        if (!dir.isEmpty())
            return dir;
    }
    const QString logs = CrvnLog::logDir();
    // absolutePath() drops the last part of the log path, which makes the inbox a sibling of the
    // logs: "/data/app/logs" gives "/data/app/inbox". With no log folder the result is empty.
    return logs.isEmpty() ? QString()
                          : QDir(QFileInfo(logs).absolutePath()).filePath(QStringLiteral("inbox"));
}

void SettingsController::start() {
    AppContext* c = ctx();
    if (c) {
        // The three stores are handled as plain QObjects, so their changed signal has to be
        // connected by name: QObject itself declares no such member to point to.
        for (QObject* o : {c->settings() ? static_cast<QObject*>(c->settings()) : nullptr,
                           c->trusted() ? static_cast<QObject*>(c->trusted()) : nullptr,
                           c->session() ? static_cast<QObject*>(c->session()) : nullptr}) {
            // UniqueConnection lets start() run again without each store change being forwarded
            // twice.
            if (o)
                connect(o, SIGNAL(changed()), this, SIGNAL(changed()), Qt::UniqueConnection);
        }
        // Until a switch is applied, localMode() answers from the stored switches.
        if (c->settings())
            engineState_ = c->settings()->connectedSettings();
    }
    // Both of these emit changed again when their answers arrive, so the screen fills in step by
    // step.
    reloadTrusted();
    reloadPermissions();
    // Device name.
    defaultName_ = defaultDeviceNameForHost(QSysInfo::machineHostName());
    // An empty stored name means that the default is in use; saveDeviceName writes it that way.
    const QString custom =
        c && c->settings() ? c->settings()->deviceDisplayName().trimmed() : QString();
    nameText_ = custom.isEmpty() ? defaultName_ : custom;
    // deviceNameText notifies through this signal alone, so the later changed signals do not make
    // the view read the name again.
    Q_EMIT deviceNameLoaded();
    // Receive folder.
    const QString stored =
        c && c->settings() ? c->settings()->receiveDirectory().trimmed() : QString();
    // A failure here must not stop the cache load below, so it is logged and the folder is left
    // empty. A stored folder is taken as it is; validateWritable runs only when one is chosen.
    try {
        receiveDir_ = stored.isEmpty() ? ReceiveLocationService::defaultDirectory() : stored;
        CrvnLog::settings(
            QStringLiteral("receive directory loaded source=") +
            (stored.isEmpty() ? QStringLiteral("platform-default") : QStringLiteral("custom")));
    } catch (...) {
        CrvnLog::settings(failureLine(QStringLiteral("receive directory load failed: "),
                                      std::current_exception()));
        receiveDir_.clear();
    }
    reloadCacheSize();
    Q_EMIT changed();
}

void SettingsController::reloadPermissions() {
    deliver(this, AppPermissions::snapshot(AppPermissions::platformKeys()),
            [this](const QList<std::pair<QString, bool>>& snap) {
                int missing = 0;
                for (const auto& [key, granted] : snap)
                    missing += granted ? 0 : 1;
                // permissionsLoaded_ is set together with the count, so a view can tell "none
                // missing" from "not asked yet", where the count is 0 as well.
                missingPermissions_ = missing;
                permissionsLoaded_ = true;
                Q_EMIT changed();
            });
}

void SettingsController::reloadTrusted() {
    AppContext* c = ctx();
    if (!c || !c->engine() || !c->trusted())
        return;
    // deliver watches over this controller, not over the store, so the callback needs its own
    // guard in case the store is destroyed before the engine answers.
    QPointer<TrustedDeviceStore> store = c->trusted();
    deliver(this, c->engine()->listTrusted(), [this, store](const QList<DeviceInfo>& list) {
        if (store)
            store->syncFromEngine(list);
        Q_EMIT changed();
    });
}

void SettingsController::reloadCacheSize() {
    deliver(
        this, AppMaintenanceService::cacheBytes(inboxDir()),
        [this](qint64 bytes) {
            cacheBytes_ = bytes;
            Q_EMIT changed();
        },
        [] {
            // Logged without a toast. cacheBytes_ is left alone, so the label keeps its last
            // value, or stays empty if there was none.
            CrvnLog::settings(
                failureLine(QStringLiteral("cache size load failed: "), std::current_exception()));
        });
}

void SettingsController::saveDeviceName(const QString& text) {
    // A name of nothing but blanks is ignored, and the stored name stays as it was.
    const QString name = text.trimmed();
    if (name.isEmpty())
        return;
    AppContext* c = ctx();
    if (!c || !c->settings())
        return;
    CrvnLog::settings(QStringLiteral("device display name updated"));
    // The default is stored as empty, so the device goes on following its host name. With the
    // default "desk", typing " desk " stores "" while the engine below is still given "desk".
    c->settings()->setDeviceDisplayName(name == defaultName_.trimmed() ? QString() : name);
    if (c->engine())
        c->engine()->setDisplayName(name);
}

void SettingsController::setConnectedSwitch(const QString& which, bool on) {
    AppContext* c = ctx();
    if (!c || !c->settings())
        return;
    AppSettings* s = c->settings();
    // Copied before any setter runs, because this is the state pushConnected goes back to when the
    // engine refuses.
    const ConnectedSettings before = s->connectedSettings();
    if (which == QLatin1String("update")) {
        CrvnLog::settings(QStringLiteral("connected updates opt-in=") + onOff(on));
        s->setConnectedUpdate(on);
    } else if (which == QLatin1String("crash")) {
        CrvnLog::settings(QStringLiteral("connected crash reports opt-in=") + onOff(on));
        s->setConnectedCrash(on);
    } else if (which == QLatin1String("analytics")) {
        CrvnLog::settings(QStringLiteral("connected analytics opt-in=") + onOff(on));
        s->setConnectedAnalytics(on);
    } else if (which == QLatin1String("crossNet")) {
        // One switch moves both paths, and they must stay together: localMode() is true only while
        // both are off.
        CrvnLog::settings(QStringLiteral("connected NAT opt-in=") + onOff(on));
        s->setConnectedNat(on);
        s->setConnectedRelay(on);
    } else {
        // An unknown name changes nothing and must not reach the engine either, so this leaves
        // before the push.
        return;
    }
    pushConnected(before);
}

// The switch moves at once; when the engine refuses, the settings go back
// to what the engine still runs and the user is told, so the screen never
// shows a state the engine does not have.
void SettingsController::pushConnected(const ConnectedSettings& before) {
    AppContext* c = ctx();
    if (!c || !c->engine())
        return;
    AppSettings* s = c->settings();
    // Numbers the applies so that only the newest one ends the busy state. Two quick taps get 1
    // and 2: the answer to 1 leaves applying_ set, the answer to 2 clears it.
    const int gen = ++applyGeneration_;
    applying_ = true;
    // Emitted before the engine is asked, so the view shows the busy state during the wait.
    Q_EMIT changed();
    QPointer<AppSettings> settings = s;
    deliver(
        this, s->applyConnectedToEngine(*c->engine()),
        [this, gen, settings] {
            // Only a successful apply moves engineState_ forward, which keeps localMode() from
            // running ahead of the engine.
            if (settings)
                engineState_ = settings->connectedSettings();
            if (gen == applyGeneration_)
                applying_ = false;
            Q_EMIT changed();
        },
        [this, gen, settings, before] {
            const QString why = failureMessage(std::current_exception());
            CrvnLog::e(QStringLiteral("settings"),
                       failureLine(QStringLiteral("connected settings apply failed: "),
                                   std::current_exception()));
            // All five values are put back from the copy, whichever switch was moved. The settings
            // may be gone by now, hence the guard.
            if (settings) {
                settings->setConnectedUpdate(before.update);
                settings->setConnectedCrash(before.crash);
                settings->setConnectedAnalytics(before.analytics);
                settings->setConnectedNat(before.nat);
                settings->setConnectedRelay(before.relay);
            }
            // The engine may have taken the switches before a later step
            // failed; hand it the previous ones again.
            AppContext* c2 = ctx();
            if (c2 && c2->engine())
                c2->engine()->setConnected(before);
            // localMode() reads this field, so it has to go back along with the switches.
            engineState_ = before;
            if (gen == applyGeneration_)
                applying_ = false;
            Q_EMIT changed();
            Q_EMIT toast(T("Couldn't apply the setting, it was switched back: ",
                           "无法应用该设置，已恢复原值：") +
                             why,
                         QStringLiteral("error"));
        });
}

void SettingsController::cycleLanguage() {
    AppContext* c = ctx();
    if (!c || !c->settings())
        return;
    // The round is empty, "zh", "en", empty. The prefix test takes "zh-Hans" on to "en" as well,
    // and a tag outside the round returns to empty.
    const QString tag = c->settings()->localeTag();
    if (tag.isEmpty())
        c->settings()->setLocaleTag(QStringLiteral("zh"));
    else if (tag.startsWith(QLatin1String("zh")))
        c->settings()->setLocaleTag(QStringLiteral("en"));
    else
        c->settings()->setLocaleTag(QString());
}

void SettingsController::cycleTheme() {
    AppContext* c = ctx();
    if (!c || !c->settings())
        return;
    // The round is system, dark, light and back to system.
    const ThemeMode m = c->settings()->themeMode();
    c->settings()->setThemeMode(m == ThemeMode::system ? ThemeMode::dark
                                : m == ThemeMode::dark ? ThemeMode::light
                                                       : ThemeMode::system);
}

QString SettingsController::defaultReceiveDirectory() const {
    // The loaded folder comes first, then the platform default. Finding the default can throw, and
    // an exception must not leave a method that QML calls, so a failure becomes an empty string.
    try {
        return receiveDir_.isEmpty() ? ReceiveLocationService::defaultDirectory() : receiveDir_;
    } catch (...) {
        return {};
    }
}

void SettingsController::receivePickerOpened() {
    CrvnLog::settings(QStringLiteral("receive directory picker opened"));
}

void SettingsController::receivePickerCanceled() {
    CrvnLog::settings(QStringLiteral("receive directory picker canceled"));
}

void SettingsController::receivePickerFailed() {
    CrvnLog::settings(
        QStringLiteral("receive directory selection failed: the folder dialog could not open\n"));
    Q_EMIT toast(T("Can't use that folder. Choose a writable location. (The folder dialog could not open.)",
                   "无法使用所选目录，请选择可写目录（无法打开选择文件夹的窗口）"),
                 QStringLiteral("error"));
}

void SettingsController::chooseReceiveDirectory(const QString& path) {
    AppContext* c = ctx();
    try {
        // Checked before anything is stored: a refused folder throws here and leaves both the
        // setting and receiveDir_ as they were.
        ReceiveLocationService::validateWritable(path);
        // Thrown rather than returned, so a missing store reaches the same log line and toast as a
        // refused folder.
        if (!c || !c->settings())
            throw std::runtime_error("settings unavailable");
        c->settings()->setReceiveDirectory(path);
        receiveDir_ = path.trimmed();
        Q_EMIT changed();
        CrvnLog::settings(QStringLiteral("receive directory selected"));
        // Told once the store has it, or that it holds for this run only.
        awaitResult(
            this, c->settings()->lastWrite(),
            [this] {
                Q_EMIT toast(T("Receive location updated", "接收位置已更新"),
                             QStringLiteral("success"));
            },
            [this](const QString&) {
                Q_EMIT toast(T("Receive location changed, but it could not be saved: it holds until Corvane quits.",
                               "接收位置已更改，但无法保存：退出鸦帆前有效。"),
                             QStringLiteral("error"));
            });
    } catch (...) {
        const QString why = failureMessage(std::current_exception());
        CrvnLog::settings(failureLine(QStringLiteral("receive directory selection failed: "),
                                      std::current_exception()));
        Q_EMIT toast(T("Can't use that folder. Choose a writable location.",
                       "无法使用所选目录，请选择可写目录") +
                         QStringLiteral(" (") + why + QLatin1Char(')'),
                     QStringLiteral("error"));
    }
}

void SettingsController::resetReceiveDirectory() {
    AppContext* c = ctx();
    try {
        // Looked up before the setting is cleared. If it throws, the stored folder and receiveDir_
        // are both still the old ones.
        const QString def = ReceiveLocationService::defaultDirectory();
        // An empty stored folder stands for the platform default; customReceiveDirectory() turns
        // false with it.
        if (c && c->settings())
            c->settings()->setReceiveDirectory(QString());
        receiveDir_ = def;
        Q_EMIT changed();
        CrvnLog::settings(QStringLiteral("receive directory reset to platform default"));
    } catch (...) {
        CrvnLog::settings(failureLine(QStringLiteral("receive directory reset failed: "),
                                      std::current_exception()));
        Q_EMIT toast(T("Can't use that folder. Choose a writable location.",
                       "无法使用所选目录，请选择可写目录"),
                     QStringLiteral("error"));
    }
}

void SettingsController::requestClearCache() {
    AppContext* c = ctx();
    if (!c || !c->engine())
        return;
    // Nothing is deleted in this step. It only decides whether the user is asked at all; the
    // deletion belongs to confirmClearCache().
    deliver(
        this, c->engine()->transferSnapshot(),
        [this](const TransferSnapshot& snap) {
            if (activePhase(snap.phase)) {
                Q_EMIT toast(T("A transfer is active. Clear the cache after it finishes.",
                               "传输进行中，完成后再清理缓存"),
                             QStringLiteral("warning"));
                return;
            }
            Q_EMIT clearCacheConfirmationNeeded();
        },
        [this] {
            CrvnLog::settings(
                failureLine(QStringLiteral("cache clear transfer-state check failed: "),
                            std::current_exception()));
            Q_EMIT toast(T("Couldn't clear the cache. Check the diagnostic logs.",
                           "无法清除缓存，请查看诊断日志"),
                         QStringLiteral("error"));
        });
}

void SettingsController::confirmClearCache() {
    AppContext* c = ctx();
    if (!c || !c->engine())
        return;
    // Shared by the state check and the clear itself, so either failure ends in the same log line
    // and toast. The inner callback takes its own copy.
    auto fail = [this] {
        CrvnLog::settings(
            failureLine(QStringLiteral("clear cache failed: "), std::current_exception()));
        Q_EMIT toast(T("Couldn't clear the cache. Check the diagnostic logs.",
                       "无法清除缓存，请查看诊断日志"),
                     QStringLiteral("error"));
    };
    deliver(
        this, c->engine()->transferSnapshot(),
        [this, fail](const TransferSnapshot& snap) {
            // Checked again because a transfer may have started while the user was being asked.
            if (activePhase(snap.phase)) {
                Q_EMIT toast(T("A transfer is active. Clear the cache after it finishes.",
                               "传输进行中，完成后再清理缓存"),
                             QStringLiteral("warning"));
                return;
            }
            // The engine's own inbox, as its snapshot names it.
            QString inbox = snap.receiveInboxDir.trimmed();
            // inboxDir() is also the folder that reloadCacheSize() measures.
            if (inbox.isEmpty())
                inbox = inboxDir();
            CrvnLog::settings(QStringLiteral("clear logs and temporary files requested"));
            deliver(
                this, AppMaintenanceService::clearLogsAndTemporaryFiles(inbox),
                [this](qint64 n) {
                    Q_EMIT toast(T("Cache cleared (", "缓存已清理（") + QString::number(n) +
                                     T(" temporary items)", " 项临时文件）"),
                                 QStringLiteral("success"));
                    // The label still holds the size from before the clear, so it is measured
                    // again.
                    reloadCacheSize();
                },
                fail);
        },
        fail);
}

void SettingsController::forget(const QString& id, const QString& name) {
    AppContext* c = ctx();
    if (!c || !c->engine())
        return;
    CrvnLog::settings(QStringLiteral("forget trusted device requested"));
    QPointer<EngineApi> engine = c->engine();
    deliver(
        this, c->engine()->forgetDevice(id),
        [this, name](bool removed) {
            // false is an answer and not an error: the engine had no such device to remove.
            if (removed)
                Q_EMIT toast(T("Forgot ", "已遗忘 ") + name, QStringLiteral("success"));
            else
                Q_EMIT toast(name + T(" was no longer trusted", " 已不在信任列表中"),
                             QStringLiteral("warning"));
            // The list is read back from the engine rather than the row being removed here, so it
            // shows what the engine holds. The failure branch does the same.
            reloadTrusted();
        },
        [this, name] {
            const QString why = failureMessage(std::current_exception());
            CrvnLog::e(QStringLiteral("settings"),
                       failureLine(QStringLiteral("forget failed: "), std::current_exception()));
            // The row stays as the engine lists it.
            if (isTrustStoreFailure(why))
                Q_EMIT toast(T("Couldn't forget %1: the change could not be saved to disk",
                               "无法遗忘 %1：更改未能保存到磁盘")
                                 .arg(name),
                             QStringLiteral("error"));
            else
                Q_EMIT toast(T("Couldn't forget ", "无法遗忘 ") + name + QStringLiteral(": ") + why,
                             QStringLiteral("error"));
            reloadTrusted();
        });
}

bool SettingsController::passphraseAcceptable(const QString& passphrase) {
    // Counted after trimming, in UTF-16 units: " 12345 " has five and is refused. exportVault and
    // importVault repeat the limit, so the three have to change together.
    return passphrase.trimmed().size() >= 6;
}

void SettingsController::exportVault(const QString& passphrase) {
    // Trimmed here and in importVault alike. If only one of them did it, a vault sealed with "
    // secret1 " could not be opened by typing the same text.
    const QString pass = passphrase.trimmed();
    if (pass.size() < 6) {
        Q_EMIT toast(T("Passphrase must be at least 6 characters", "口令至少 6 位"),
                     QStringLiteral("none"));
        return;
    }
    AppContext* c = ctx();
    if (!c || !c->engine())
        return;
    deliver(
        this, c->engine()->exportTrustVault(pass),
        [this](const QString& vault) {
            // The vault text is handed over through the clipboard alone, and it replaces what was
            // there.
            QGuiApplication::clipboard()->setText(vault);
            Q_EMIT toast(T("Encrypted vault copied to clipboard", "已复制加密包到剪贴板"),
                         QStringLiteral("success"));
        },
        [this] {
            Q_EMIT toast(vaultFailureText(std::current_exception()), QStringLiteral("none"));
        });
}

void SettingsController::importVault(const QString& vault, const QString& passphrase) {
    const QString pass = passphrase.trimmed();
    if (pass.size() < 6) {
        Q_EMIT toast(T("Passphrase must be at least 6 characters", "口令至少 6 位"),
                     QStringLiteral("none"));
        return;
    }
    AppContext* c = ctx();
    if (!c || !c->engine())
        return;
    // Both are used again inside the first answer, to read the list after the merge, and either
    // may have been destroyed by then.
    QPointer<EngineApi> engine = c->engine();
    QPointer<TrustedDeviceStore> store = c->trusted();
    // The vault text is trimmed because a paste easily brings blanks or a line feed along.
    deliver(
        this, c->engine()->importTrustVault(vault.trimmed(), pass),
        [this, engine, store](qint64 merged) {
            // The merge happened; a failing refresh is reported as such,
            // not as a failed import.
            Q_EMIT toast(T("Merged ", "已合并 ") + QString::number(merged) +
                             (merged == 1 ? T(" device", " 台设备") : T(" devices", " 台设备")),
                         QStringLiteral("success"));
            // The merge stands and has been told; without an engine or a store there is just no
            // list to refresh.
            if (!engine || !store)
                return;
            // Asked directly instead of through reloadTrusted(), which has no failure callback and
            // could not give the warning below.
            deliver(
                this, engine->listTrusted(),
                [this, store](const QList<DeviceInfo>& list) {
                    if (store)
                        store->syncFromEngine(list);
                    Q_EMIT changed();
                },
                [this] {
                    Q_EMIT toast(T("Devices merged, but the trusted list could not be refreshed: ",
                                   "设备已合并，但无法刷新信任列表：") +
                                     failureMessage(std::current_exception()),
                                 QStringLiteral("warning"));
                });
        },
        [this] {
            Q_EMIT toast(vaultFailureText(std::current_exception()), QStringLiteral("none"));
        });
}

}  // namespace crvn::ui
