#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

#include "core/engine/mock_engine.h"
#include "core/services/inbound_prompt_host.h"
#include "corvane/app/ui_module.h"
#include "devices_rig.h"
#include "home_controller.h"
#include "quick_test_guard.h"

namespace crvn::ui::devices::testing {

// The in-memory engine with what the other device and the engine library
// add around it: a pairing request a peer started, the peer's user
// confirming our code, and the library's code check (three wrong codes in a
// row lock code entry for 30 seconds). Connections can be held back.
class ScenarioEngine final : public EngineApi {
    Q_OBJECT
  public:
    explicit ScenarioEngine(std::function<qint64()> clock)
        : clock_(clock), mock_(std::make_unique<MockEngine>(clock)) {}

    QStringList calls;
    QString inboundId, inboundName, inboundSas, inboundExpected, cancelledBy, rejectedBy;
    int mismatches = 0;
    qint64 lockedUntil = 0;  // micros
    bool holdConnect = false;
    std::shared_ptr<QPromise<DeviceInfo>> heldConnect;
    // Non-empty: forget and revoke fail with this code and change nothing,
    // as the library does when its trust file cannot be written.
    QString trustError;

    MockEngine& mock() { return *mock_; }
    void reset() {
        mock_ = std::make_unique<MockEngine>(clock_);
        calls.clear();
        inboundId.clear();
        inboundName.clear();
        inboundSas.clear();
        inboundExpected.clear();
        cancelledBy.clear();
        rejectedBy.clear();
        mismatches = 0;
        lockedUntil = 0;
        holdConnect = false;
        heldConnect.reset();
        trustError.clear();
    }

    QFuture<void> setDataDir(const QString& d) override { return mock_->setDataDir(d); }
    QFuture<void> setDisplayName(const QString& n) override {
        calls << QStringLiteral("setDisplayName");
        return mock_->setDisplayName(n);
    }
    QFuture<void> setDeviceOs(const QString& o) override { return mock_->setDeviceOs(o); }
    QFuture<void> setConnected(const ConnectedSettings& s) override {
        return mock_->setConnected(s);
    }
    QFuture<void> setRelayEndpoint(const QString& e) override { return mock_->setRelayEndpoint(e); }
    QFuture<void> setStunEndpoint(const QString& e) override { return mock_->setStunEndpoint(e); }
    QFuture<void> startDiscovery() override {
        calls << QStringLiteral("startDiscovery");
        return mock_->startDiscovery();
    }
    QFuture<void> stopDiscovery() override {
        calls << QStringLiteral("stopDiscovery");
        return mock_->stopDiscovery();
    }
    QFuture<EngineStatus> status() override {
        EngineStatus s = mock_->status().result();
        s.inboundPairingId = inboundId;
        s.inboundPairingName = inboundName;
        s.inboundPairingSas = inboundSas;
        s.inboundPairingCancelledBy = cancelledBy;
        if (!rejectedBy.isEmpty())
            s.outboundPairingRejectedBy = rejectedBy;
        return QtFuture::makeReadyFuture(s);
    }
    QFuture<QList<DeviceInfo>> listDevices() override { return mock_->listDevices(); }
    QFuture<TransferSnapshot> transferSnapshot() override { return mock_->transferSnapshot(); }
    QFuture<QString> exportDiagnostics() override { return mock_->exportDiagnostics(); }
    QFuture<void> noteDiscoveredPeer(const QString& id, const QString& name, const QString& host,
                                     int port, const QString& fp, const QString& os) override {
        return mock_->noteDiscoveredPeer(id, name, host, port, fp, os);
    }
    QFuture<void> noteXferInvite(const QString& a, const QString& b, int c, const QString& d,
                                 qint64 e, qint64 f) override {
        return mock_->noteXferInvite(a, b, c, d, e, f);
    }
    QFuture<DeviceInfo> connectManual(const QString& host, int port) override {
        calls << QStringLiteral("connectManual:%1:%2").arg(host).arg(port);
        if (holdConnect) {
            heldConnect = std::make_shared<QPromise<DeviceInfo>>();
            heldConnect->start();
            return heldConnect->future();
        }
        return mock_->connectManual(host, port);
    }
    QFuture<void> beginPairing(const QString& id) override {
        calls << QStringLiteral("beginPairing:") + id;
        return mock_->beginPairing(id);
    }
    QFuture<bool> confirmSas(const QString& code) override {
        calls << QStringLiteral("confirmSas");
        if (clock_() < lockedUntil)
            return failedFuture<bool>(QStringLiteral("E_PAIRING_LOCKED"));
        bool ok = false;
        if (!inboundId.isEmpty()) {
            ok = code.trimmed() == inboundExpected;
            if (ok) {
                // The request's peer becomes trusted, as the library records it.
                mock_->noteDiscoveredPeer(inboundId, inboundName, {}, 0, QStringLiteral("0000"),
                                          {});
                mock_->beginPairing(inboundId);
                mock_->confirmSas(mock_->status().result().pairingSas);
                inboundId.clear();
                inboundName.clear();
                inboundSas.clear();
            }
        } else {
            ok = mock_->confirmSas(code).result();
        }
        if (ok) {
            mismatches = 0;
            return QtFuture::makeReadyFuture(true);
        }
        if (++mismatches >= 3) {
            mismatches = 0;
            lockedUntil = clock_() + 30'000'000;
            return failedFuture<bool>(QStringLiteral("E_PAIRING_LOCKED"));
        }
        return QtFuture::makeReadyFuture(false);
    }
    QFuture<void> cancelPairing() override {
        calls << QStringLiteral("cancelPairing");
        inboundId.clear();
        inboundName.clear();
        inboundSas.clear();
        return mock_->cancelPairing();
    }
    QFuture<QString> exportQrPayload() override { return mock_->exportQrPayload(); }
    QFuture<CrossnetQrExport> exportCrossnetQr() override { return mock_->exportCrossnetQr(); }
    QFuture<void> importQrPayload(const QString& t) override { return mock_->importQrPayload(t); }
    QFuture<QList<DeviceInfo>> listTrusted() override { return mock_->listTrusted(); }
    QFuture<bool> forgetDevice(const QString& id) override {
        if (!trustError.isEmpty())
            return failedFuture<bool>(trustError);
        return mock_->forgetDevice(id);
    }
    QFuture<void> revokeDevice(const QString& id) override {
        if (!trustError.isEmpty())
            return failedFuture<void>(trustError);
        return mock_->revokeDevice(id);
    }
    QFuture<QString> exportTrustVault(const QString& p) override {
        return mock_->exportTrustVault(p);
    }
    QFuture<qint64> importTrustVault(const QString& v, const QString& p) override {
        return mock_->importTrustVault(v, p);
    }
    QFuture<void> sendFilesNamed(const QList<SendFileItem>& items,
                                 const std::optional<QString>& peerId) override {
        return mock_->sendFilesNamed(items, peerId);
    }
    QFuture<void> acceptTransfer() override { return mock_->acceptTransfer(); }
    QFuture<void> rejectTransfer() override { return mock_->rejectTransfer(); }
    QFuture<void> pauseTransfer() override { return mock_->pauseTransfer(); }
    QFuture<void> resumeTransfer() override { return mock_->resumeTransfer(); }
    QFuture<void> cancelTransfer() override { return mock_->cancelTransfer(); }

  private:
    std::function<qint64()> clock_;
    std::unique_ptr<MockEngine> mock_;
};

// What the scene tests reach from QML: the engine, a session and a prompt
// host that move only when the test polls, the screens' timers fired by
// hand, one clock for all of them and the UI log.
class DevicesScenario : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* engine READ engineObject CONSTANT)
    Q_PROPERTY(QObject* session READ sessionObject NOTIFY rebuilt)
    Q_PROPERTY(QObject* settings READ settingsObject NOTIFY rebuilt)
    Q_PROPERTY(QObject* history READ historyObject NOTIFY rebuilt)
    Q_PROPERTY(QObject* trusted READ trustedObject NOTIFY rebuilt)
    Q_PROPERTY(QObject* promptHost READ hostObject NOTIFY rebuilt)
    Q_PROPERTY(bool holdConnect READ holdConnect WRITE setHoldConnect)
    // Where the scenes are saved as pictures to be looked at; empty: nowhere.
    Q_PROPERTY(QString shotDir READ shotDir CONSTANT)
  public:
    DevicesScenario() : engine_([this] { return micros_; }) {
        setClockForTests([this] { return micros_ / 1'000'000; });
        reset();
    }
    ~DevicesScenario() override { setClockForTests({}); }

    QObject* engineObject() { return &engine_; }
    QObject* sessionObject() { return rig().session.get(); }
    QObject* settingsObject() { return rig().settings.get(); }
    QObject* historyObject() { return rig().history.get(); }
    QObject* trustedObject() { return rig().trusted.get(); }
    QObject* hostObject() { return rig().host.get(); }
    bool holdConnect() const { return engine_.holdConnect; }
    QString shotDir() const { return qEnvironmentVariable("CRVN_SHOT_DIR"); }
    void setHoldConnect(bool on) { engine_.holdConnect = on; }

    // A fresh engine, session and prompt host; the old ones stay alive until
    // the end, since scenes of earlier tests may still hold them.
    Q_INVOKABLE void reset() {
        engine_.reset();
        HomeController::resetBootstrapForTests();
        auto r = std::make_unique<Rig>();
        r->history = std::make_unique<TransferHistoryStore>(nullptr);
        r->settings = std::make_unique<AppSettings>(nullptr);
        r->settings->completeOnboarding(false);
        r->trusted = std::make_unique<TrustedDeviceStore>(nullptr);
        EngineSession::Seams seams;
        seams.timer = std::make_unique<NoPollTimer>();
        seams.clockMicros = [this] { return micros_; };
        r->session = std::make_unique<EngineSession>(engine_, nullptr, *r->history, *r->settings,
                                                     *r->trusted, std::move(seams));
        r->host =
            std::make_unique<InboundPromptHost>(*r->session, engine_, [this] { return micros_; });
        rigs_.push_back(std::move(r));
        logs_.reset();  // one capture at a time: the old one closes the log
        logs_ = std::make_unique<LogCapture>();
        Q_EMIT rebuilt();
    }

    // One poll of the session, as its 1-second timer would run it.
    Q_INVOKABLE void poll() {
        rig().session->tick().waitForFinished();
        settle();
    }
    Q_INVOKABLE void advance(double seconds) { micros_ += qint64(seconds * 1e6); }
    // Fires every running screen timer of this period once; answers how many.
    Q_INVOKABLE int fire(int ms) { return timers_.fire(std::chrono::milliseconds(ms)); }
    Q_INVOKABLE int running(int ms) const { return timers_.running(std::chrono::milliseconds(ms)); }
    Q_INVOKABLE QStringList calls() const { return engine_.calls; }
    Q_INVOKABLE QString log() const { return logs_->text(); }

    Q_INVOKABLE void addPeer(const QString& id, const QString& name, const QString& fp,
                             const QString& os) {
        engine_.mock().noteDiscoveredPeer(id, name, QStringLiteral("10.0.0.9"), 39551, fp, os);
    }
    // The engine's current outbound code, as the peer shows it.
    Q_INVOKABLE QString outboundCode() { return engine_.mock().status().result().pairingSas; }
    // The peer's user confirmed our code on the other device.
    Q_INVOKABLE bool peerConfirms() { return engine_.mock().confirmSas(outboundCode()).result(); }
    // A peer asks to pair, showing `sas`; the library expects `expected`.
    Q_INVOKABLE void peerAsks(const QString& id, const QString& name, const QString& sas,
                              const QString& expected) {
        engine_.inboundId = id;
        engine_.inboundName = name;
        engine_.inboundSas = sas;
        engine_.inboundExpected = expected;
    }
    Q_INVOKABLE bool inboundPending() const { return !engine_.inboundId.isEmpty(); }
    // The asking device cancels its pairing: its request is withdrawn.
    Q_INVOKABLE void peerCancels() {
        engine_.cancelledBy = engine_.inboundId;
        engine_.inboundId.clear();
    }
    // The asked device's user turned our pairing request away.
    Q_INVOKABLE void peerDeclines(const QString& id) { engine_.rejectedBy = id; }
    Q_INVOKABLE bool isTrusted(const QString& id) {
        const auto list = engine_.mock().listTrusted().result();
        return std::any_of(list.begin(), list.end(),
                           [&](const DeviceInfo& d) { return d.id == id; });
    }
    // The engine trusts `id` (paired as its library would record it), and
    // the trusted list shows it.
    Q_INVOKABLE void trustPeer(const QString& id) {
        engine_.mock().startDiscovery();  // the simulated peer is found
        engine_.mock().beginPairing(id);
        engine_.mock().confirmSas(outboundCode());
        rig().trusted->syncFromEngine(engine_.mock().listTrusted().result()).waitForFinished();
        settle();
    }
    // Forget and revoke fail with `code` from now on ("" lets them work).
    Q_INVOKABLE void failTrustChanges(const QString& code) { engine_.trustError = code; }
    // Lets the held connection attempt succeed now.
    Q_INVOKABLE void releaseConnect(const QString& host, int port) {
        if (!engine_.heldConnect)
            return;
        DeviceInfo d;
        d.id = QStringLiteral("manual-%1-%2").arg(host).arg(port);
        d.name = QStringLiteral("%1:%2").arg(host).arg(port);
        d.fingerprintSuffix = MockEngine::manualFingerprint(host);
        engine_.heldConnect->addResult(d);
        engine_.heldConnect->finish();
        engine_.heldConnect.reset();
        settle();
    }

  Q_SIGNALS:
    void rebuilt();

  private:
    struct Rig {
        std::unique_ptr<TransferHistoryStore> history;
        std::unique_ptr<AppSettings> settings;
        std::unique_ptr<TrustedDeviceStore> trusted;
        std::unique_ptr<EngineSession> session;
        std::unique_ptr<InboundPromptHost> host;
    };
    Rig& rig() const { return *rigs_.back(); }

    qint64 micros_ = 1'765'800'000'123'456;
    ScenarioEngine engine_;
    TimerBank timers_;
    std::vector<std::unique_ptr<Rig>> rigs_;
    std::unique_ptr<LogCapture> logs_;
};

}  // namespace crvn::ui::devices::testing

class Setup : public QObject {
    Q_OBJECT
  public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine* engine) {
        corvane::app::prepareEngine(*engine);
        // Made once the application exists: the session and the log need it.
        scenario_ = std::make_unique<crvn::ui::devices::testing::DevicesScenario>();
        engine->rootContext()->setContextProperty(QStringLiteral("devicesTest"), scenario_.get());
    }
    // Gone before the application is: the session and the log need it.
    void cleanupTestCase() { scenario_.reset(); }

  private:
    std::unique_ptr<crvn::ui::devices::testing::DevicesScenario> scenario_;
};

CRVN_QUICK_TEST_MAIN_WITH_SETUP(corvane_device_screens, Setup)
#include "tst_devices_qml.moc"
