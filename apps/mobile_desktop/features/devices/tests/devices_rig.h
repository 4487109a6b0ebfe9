#pragma once

#include <QCoreApplication>
#include <QPromise>
#include <map>
#include <memory>

#include "core/engine/engine_api.h"
#include "core/engine/engine_error.h"
#include "core/history/transfer_history.h"
#include "core/session/engine_session.h"
#include "core/settings/app_settings.h"
#include "core/trust/trusted_device_store.h"
#include "device_helpers.h"

namespace crvn::ui::devices::testing {

// A future that has already failed with an engine error. The promise is finished before it goes
// out of scope, because an unfinished QPromise cancels its future on destruction and the caller
// would see a cancellation in place of the error.
template <typename T>
QFuture<T> failedFuture(const QString& text) {
    QPromise<T> p;
    p.start();
    p.setException(EngineError::state(text));
    p.finish();
    return p.future();
}

// An engine whose answers the test sets and whose calls it counts.
class DevicesEngine final : public EngineApi {
  public:
    // Answered by status() as a copy, so a change reaches the code under test only with its next
    // status call. Starting or stopping discovery and beginning a pairing change it too.
    EngineStatus statusValue;
    QList<DeviceInfo> deviceList;
    // Independent of deviceList and not touched by forgetDevice or revokeDevice. A test that
    // expects a device to vanish has to remove it here.
    QList<DeviceInfo> trustedList;
    QString diagnostics;
    QString qrPayload;
    CrossnetQrExport crossnet;
    // Counts more than the log does: status, the list calls and the exports of QR and diagnostics
    // are counted but not logged, so they do not clutter the order of the commands.
    std::map<QString, int> calls;
    QStringList log;  // "beginPairing:<id>", "setDisplayName:<n>" ...
    // With this default confirmSas completes without an error but answers false, which is a
    // different case from failConfirm, where the future fails.
    bool confirmAnswer = false;
    bool failConfirm = false, failCancel = false, failImport = false, failRevoke = false;
    QString confirmError = QStringLiteral("E_PAIRING_LOCKED");
    bool forgetAnswer = true;
    QString forgetError;  // non-empty: forgetDevice fails with it
    QString revokeError = QStringLiteral("trust store locked");  // with failRevoke
    QString importError = QStringLiteral("E_QR_REFUSED");
    // Held calls: the test finishes them.
    bool holdConnect = false, holdQr = false;
    // Only the latest held connect is kept, while heldQr collects all held exports in call order.
    // Finish an older connect before the next one starts.
    std::shared_ptr<QPromise<DeviceInfo>> heldConnect;
    QList<std::shared_ptr<QPromise<QString>>> heldQr;
    // While unset, connectManual fails with E_NET, as if nobody listened at the address.
    std::optional<DeviceInfo> manualAnswer;

    // Looks up without inserting, so a name that was not called gives 0. The names are the ones
    // passed to note, and some are shorter than the method: setRelayEndpoint counts as relay,
    // sendFilesNamed as send.
    int count(const char* name) const {
        auto it = calls.find(QString::fromLatin1(name));
        return it == calls.end() ? 0 : it->second;
    }

    QFuture<void> note(const QString& name, const QString& arg = {}) {
        ++calls[name];
        // An omitted argument is a null string and logs the bare name; otherwise the entry is
        // name:argument, as in beginPairing:p9.
        log << (arg.isNull() ? name : name + QLatin1Char(':') + arg);
        return QtFuture::makeReadyFuture();
    }

    QFuture<void> setDataDir(const QString&) override { return note(QStringLiteral("setDataDir")); }
    QFuture<void> setDisplayName(const QString& n) override {
        return note(QStringLiteral("setDisplayName"), n);
    }
    QFuture<void> setDeviceOs(const QString& o) override {
        return note(QStringLiteral("setDeviceOs"), o);
    }
    QFuture<void> setConnected(const ConnectedSettings&) override {
        return note(QStringLiteral("setConnected"));
    }
    QFuture<void> setRelayEndpoint(const QString&) override {
        return note(QStringLiteral("relay"));
    }
    QFuture<void> setStunEndpoint(const QString&) override { return note(QStringLiteral("stun")); }
    QFuture<void> startDiscovery() override {
        statusValue.discoveryRunning = true;
        return note(QStringLiteral("startDiscovery"));
    }
    QFuture<void> stopDiscovery() override {
        statusValue.discoveryRunning = false;
        return note(QStringLiteral("stopDiscovery"));
    }
    QFuture<EngineStatus> status() override {
        ++calls[QStringLiteral("status")];
        return QtFuture::makeReadyFuture(statusValue);
    }
    QFuture<QList<DeviceInfo>> listDevices() override {
        ++calls[QStringLiteral("listDevices")];
        return QtFuture::makeReadyFuture(deviceList);
    }
    QFuture<TransferSnapshot> transferSnapshot() override {
        return QtFuture::makeReadyFuture(TransferSnapshot{});
    }
    QFuture<QString> exportDiagnostics() override {
        ++calls[QStringLiteral("exportDiagnostics")];
        return QtFuture::makeReadyFuture(diagnostics);
    }
    QFuture<void> noteDiscoveredPeer(const QString&, const QString&, const QString&, int,
                                     const QString&, const QString&) override {
        return note(QStringLiteral("noteDiscoveredPeer"));
    }
    QFuture<void> noteXferInvite(const QString&, const QString&, int, const QString&, qint64,
                                 qint64) override {
        return note(QStringLiteral("noteXferInvite"));
    }
    QFuture<DeviceInfo> connectManual(const QString& host, int port) override {
        // Recorded before the outcome is chosen, so held and failing calls are counted as well. A
        // hold takes precedence over manualAnswer.
        note(QStringLiteral("connectManual"), host + QLatin1Char(':') + QString::number(port));
        if (holdConnect) {
            heldConnect = std::make_shared<QPromise<DeviceInfo>>();
            heldConnect->start();
            return heldConnect->future();
        }
        if (!manualAnswer)
            return failedFuture<DeviceInfo>(QStringLiteral("E_NET"));
        return QtFuture::makeReadyFuture(*manualAnswer);
    }
    // The code shows only in a later status, as when a poll raced the begin.
    bool lateSas = false;
    QFuture<void> beginPairing(const QString& id) override {
        // The code is put in the status, not in the answer of this call, so the caller has to read
        // the status to learn it.
        if (!lateSas)
            statusValue.pairingSas = QStringLiteral("482913");
        return note(QStringLiteral("beginPairing"), id);
    }
    QFuture<bool> confirmSas(const QString& code) override {
        note(QStringLiteral("confirmSas"), code);
        if (failConfirm)
            return failedFuture<bool>(confirmError);
        return QtFuture::makeReadyFuture(confirmAnswer);
    }
    // Leaves pairingSas in the status as it was; a test that wants the slot empty after a cancel
    // clears it itself.
    QFuture<void> cancelPairing() override {
        note(QStringLiteral("cancelPairing"));
        if (failCancel)
            return failedFuture<void>(QStringLiteral("hub stopped"));
        return QtFuture::makeReadyFuture();
    }
    QFuture<QString> exportQrPayload() override {
        ++calls[QStringLiteral("exportQrPayload")];
        if (holdQr) {
            // Started but without a result, so the caller keeps waiting until the test calls
            // addResult and finish on the entry in heldQr.
            auto p = std::make_shared<QPromise<QString>>();
            p->start();
            heldQr << p;
            return p->future();
        }
        return QtFuture::makeReadyFuture(qrPayload);
    }
    QFuture<CrossnetQrExport> exportCrossnetQr() override {
        ++calls[QStringLiteral("exportCrossnetQr")];
        // The future succeeds even when crossnet.ok is false; this kind of failure is part of the
        // value.
        return QtFuture::makeReadyFuture(crossnet);
    }
    QFuture<void> importQrPayload(const QString& t) override {
        note(QStringLiteral("importQrPayload"), t);
        if (failImport)
            return failedFuture<void>(importError);
        return QtFuture::makeReadyFuture();
    }
    QFuture<QList<DeviceInfo>> listTrusted() override {
        ++calls[QStringLiteral("listTrusted")];
        return QtFuture::makeReadyFuture(trustedList);
    }
    QFuture<bool> forgetDevice(const QString& id) override {
        note(QStringLiteral("forgetDevice"), id);
        if (!forgetError.isEmpty())
            return failedFuture<bool>(forgetError);
        // A false answer is not an error: the call went through, but the engine did not know the
        // device.
        return QtFuture::makeReadyFuture(forgetAnswer);
    }
    QFuture<void> revokeDevice(const QString& id) override {
        note(QStringLiteral("revokeDevice"), id);
        if (failRevoke)
            return failedFuture<void>(revokeError);
        return QtFuture::makeReadyFuture();
    }
    QFuture<QString> exportTrustVault(const QString&) override {
        return QtFuture::makeReadyFuture(QString());
    }
    QFuture<qint64> importTrustVault(const QString&, const QString&) override {
        return QtFuture::makeReadyFuture(qint64(0));
    }
    QFuture<void> sendFilesNamed(const QList<SendFileItem>&,
                                 const std::optional<QString>&) override {
        return note(QStringLiteral("send"));
    }
    QFuture<void> acceptTransfer() override { return note(QStringLiteral("accept")); }
    QFuture<void> rejectTransfer() override { return note(QStringLiteral("reject")); }
    QFuture<void> pauseTransfer() override { return note(QStringLiteral("pause")); }
    QFuture<void> resumeTransfer() override { return note(QStringLiteral("resume")); }
    QFuture<void> cancelTransfer() override { return note(QStringLiteral("cancelTransfer")); }
};

// Every timer the screens make, fired by hand by period.
class TimerBank {
  public:
    // Stays on after it fires, so the same timer can fire again and again like a periodic one.
    // Code that wants a single shot has to stop it. A new start replaces both period and callback.
    struct Fake final : DeviceTimer {
        std::chrono::milliseconds period{0};
        std::function<void()> fire;
        bool on = false;
        void start(std::chrono::milliseconds p, std::function<void()> f) override {
            period = p;
            fire = std::move(f);
            on = true;
        }
        void stop() override { on = false; }
        bool active() const override { return on; }
    };
    // Weak, so that the bank does not keep a timer alive after its owner let go of it. Expired
    // entries stay in the list and are skipped by lock().
    std::vector<std::weak_ptr<Fake>> timers;

    TimerBank() {
        // The factory captures this, so the bank must outlive the code that creates timers through
        // it. Declaring it first in a test ensures that.
        setTimerFactoryForTests([this]() -> std::unique_ptr<DeviceTimer> {
            auto shared = std::make_shared<Fake>();
            timers.push_back(shared);
            // The owner holds the timer; the bank only watches it.
            struct Handle final : DeviceTimer {
                // The handle is what the factory gives away as a unique_ptr. It shares the Fake
                // behind it, which lets the bank watch the same timer with a weak_ptr.
                std::shared_ptr<Fake> f;
                void start(std::chrono::milliseconds p, std::function<void()> fn) override {
                    f->start(p, std::move(fn));
                }
                void stop() override { f->stop(); }
                bool active() const override { return f->active(); }
            };
            auto h = std::make_unique<Handle>();
            h->f = shared;
            return h;
        });
    }
    // Without this the factory would keep pointing at a destroyed bank and the next timer made
    // would use it.
    ~TimerBank() { setTimerFactoryForTests({}); }

    // Fires every running timer of this period once; answers how many.
    int fire(std::chrono::milliseconds period) {
        // Collected before the first callback runs, since a callback may create a timer and so
        // grow the vector being walked. The shared pointers also keep a Fake alive if a callback
        // destroys its owner.
        std::vector<std::shared_ptr<Fake>> due;
        for (auto& w : timers)
            if (auto t = w.lock(); t && t->on && t->period == period)
                due.push_back(t);
        // Checked again because an earlier callback in this round may have stopped the timer.
        for (auto& t : due)
            if (t->on && t->fire)
                t->fire();
        return int(due.size());
    }
    // Counts timers that are on with this period, without firing them.
    int running(std::chrono::milliseconds period) const {
        int n = 0;
        for (auto& w : timers)
            if (auto t = w.lock(); t && t->on && t->period == period)
                ++n;
        return n;
    }
};

// Drops the callback it is given, so the session does not poll on its own and a test sees new
// engine data only after SessionRig::poll.
class NoPollTimer final : public PollTimer {
  public:
    void start(std::chrono::milliseconds, std::function<void()>) override {}
    void stop() override {}
};

// A session over the test engine; its poll runs only when a test ticks it.
struct SessionRig {
    DevicesEngine engine;
    TransferHistoryStore history{nullptr};
    AppSettings settings{nullptr};
    TrustedDeviceStore trusted{nullptr};
    // Declared last and therefore destroyed first, before the engine and the stores it was built
    // with.
    std::unique_ptr<EngineSession> session;

    SessionRig() {
        engine.statusValue.localId = QStringLiteral("self-id");
        engine.statusValue.localName = QStringLiteral("my-box");
        engine.statusValue.limitedDiscovery = false;
        EngineSession::Seams seams;
        seams.timer = std::make_unique<NoPollTimer>();
        // Fixed at 1700000000 seconds, written in microseconds, so times the session derives from
        // it are the same in each run.
        seams.clockMicros = [] { return qint64(1'700'000'000'000'000); };
        session = std::make_unique<EngineSession>(engine, nullptr, history, settings, trusted,
                                                  std::move(seams));
    }
    // Waits for the tick to end, so what a test put into the engine beforehand has been read when
    // this returns.
    void poll() { session->tick().waitForFinished(); }
};

inline DeviceInfo device(const QString& id, const QString& name, const QString& fp,
                         bool trusted = false, std::optional<QString> os = std::nullopt,
                         const QString& via = {}) {
    DeviceInfo d;
    d.id = id;
    d.name = name;
    d.fingerprintSuffix = fp;
    d.trusted = trusted;
    d.os = os;
    d.via = via;
    return d;
}

// Lets queued calls and finished futures deliver.
inline void settle() {
    // Several rounds, because a delivered result can queue a further call: a finished connect
    // leads to beginPairing, whose future has to be delivered in turn. A longer chain would need
    // more rounds.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

}  // namespace crvn::ui::devices::testing

#include <QFile>
#include <QTemporaryDir>

#include "core/log/crvn_log.h"

namespace crvn::ui::devices::testing {

// The UI log of one test, read back from its file.
struct LogCapture {
    QTemporaryDir dir;
    LogCapture() {
        // Reset first, so that a log set up earlier in the process does not keep its old
        // directory.
        CrvnLog::resetForTests();
        CrvnLog::initialize(dir.path());
    }
    // Runs before the members are destroyed, so the log is let go of before QTemporaryDir deletes
    // the directory.
    ~LogCapture() { CrvnLog::resetForTests(); }
    QString text() const {
        // Lines may still be on their way to the file; without waiting for the flush a test could
        // miss the one it looks for. A file that cannot be opened reads as empty text, so countOf
        // gives 0.
        CrvnLog::flush().waitForFinished();
        QFile f(CrvnLog::logDir() + QStringLiteral("/crvn.log"));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll());
    }
    int countOf(const QString& needle) const { return int(text().count(needle)); }
};

}  // namespace crvn::ui::devices::testing
