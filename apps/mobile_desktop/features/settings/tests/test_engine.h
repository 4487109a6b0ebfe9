/*
 * A scripted engine: tests set its public fields, and its methods answer from them with futures
 * that are already finished. A method that records its call does so before it looks at the failure
 * fields, so failed calls are seen as well. Fields are read at the time of the call, so a change
 * applies from the next call on.
 */
#pragma once

#include <QPromise>
#include <functional>

#include "tests/idle_engine.h"

namespace crvn::ui::testing {

// An engine for the screens' tests: every answer is a field, and the calls
// a screen makes are recorded.
class TestEngine final : public IdleEngine {
  public:
    bool failStatus = false;
    bool failSetConnected = false;
    bool failStun = false;
    bool failSnapshot = false;
    bool failSend = false;
    // Used only while failSend is set.
    QString sendError = QStringLiteral("trusted peer address missing");
    TransferSnapshot snapshotValue;
    // Returned by listTrusted and shortened by a successful forgetDevice, so a screen that lists
    // again sees the device gone.
    QList<DeviceInfo> trustedList;
    QList<DeviceInfo> deviceList;
    int forgetAnswer = 1;  // 1 removed, 0 not found, -1 failure
    QString forgetError = QStringLiteral("forgetDevice error");  // the failure's code
    // Returned for any passphrase; importTrustVault does not compare its input with it.
    QString vaultText = QStringLiteral("CRVNV1:abc");
    qint64 importAnswer = 2;
    QString importError;  // non-empty: the import fails with it
    QString diagnostics = QStringLiteral("engine diagnostics");

    QList<ConnectedSettings> connectedCalls;
    QStringList displayNames;
    QStringList forgotten;
    QStringList exportPassphrases;
    QList<std::pair<QString, QString>> imports;
    // The peer stays optional, so a send without a peer differs from one to an empty id.
    QList<std::pair<QList<SendFileItem>, std::optional<QString>>> sends;
    int statusCalls = 0;
    int snapshotCalls = 0;
    // Runs before each snapshot answer; lets a test change the phase between reads.
    std::function<void(int)> onSnapshot;

    QFuture<EngineStatus> status() override {
        ++statusCalls;
        if (failStatus)
            return failed<EngineStatus>(QStringLiteral("status document missing"));
        return QtFuture::makeReadyFuture(EngineStatus{});
    }
    QFuture<TransferSnapshot> transferSnapshot() override {
        ++snapshotCalls;
        // The hook gets the number of this read, starting at 1, and runs before the fields below
        // are used. If it sets failSnapshot at 2, the first read succeeds and the second already
        // fails.
        if (onSnapshot)
            onSnapshot(snapshotCalls);
        if (failSnapshot)
            return failed<TransferSnapshot>(QStringLiteral("snapshot unreadable"));
        return QtFuture::makeReadyFuture(snapshotValue);
    }
    QFuture<void> setConnected(const ConnectedSettings& s) override {
        connectedCalls.append(s);
        if (failSetConnected)
            return failed<void>(QStringLiteral("native setConnected failed (-1): E_RELAY"));
        return ok();
    }
    // The endpoint is not recorded; a test can only choose whether the call fails.
    QFuture<void> setStunEndpoint(const QString&) override {
        if (failStun)
            return failed<void>(
                QStringLiteral("native setStunEndpoint failed (-1): E_STUN_ENDPOINT"));
        return ok();
    }
    QFuture<void> setDisplayName(const QString& n) override {
        displayNames.append(n);
        return ok();
    }
    QFuture<QList<DeviceInfo>> listTrusted() override {
        return QtFuture::makeReadyFuture(trustedList);
    }
    QFuture<QList<DeviceInfo>> listDevices() override {
        return QtFuture::makeReadyFuture(deviceList);
    }
    QFuture<bool> forgetDevice(const QString& id) override {
        forgotten.append(id);
        if (forgetAnswer < 0)
            return failed<bool>(forgetError);
        // With 1 the result is true even for an id that is not in the list; with 0 the list stays
        // and the result is false.
        if (forgetAnswer == 1)
            trustedList.removeIf([&](const DeviceInfo& d) { return d.id == id; });
        return QtFuture::makeReadyFuture(forgetAnswer == 1);
    }
    QFuture<QString> exportTrustVault(const QString& p) override {
        exportPassphrases.append(p);
        return QtFuture::makeReadyFuture(vaultText);
    }
    QFuture<qint64> importTrustVault(const QString& v, const QString& p) override {
        imports.append({v, p});
        if (!importError.isEmpty())
            return failed<qint64>(importError);
        return QtFuture::makeReadyFuture(importAnswer);
    }
    QFuture<void> sendFilesNamed(const QList<SendFileItem>& items,
                                 const std::optional<QString>& peer) override {
        // Recorded before the failure check, so a refused send still shows up in the kit's sentTo.
        sends.append({items, peer});
        if (failSend)
            return failed<void>(sendError);
        return ok();
    }
    QFuture<QString> exportDiagnostics() override { return QtFuture::makeReadyFuture(diagnostics); }
};

}  // namespace crvn::ui::testing
