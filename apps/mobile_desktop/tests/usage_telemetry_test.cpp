/*
 * Checks usage reporting, the local event log and the completion notice, first on their own and
 * then wired into an EngineSession. Reports go over real HTTP to a loopback server in the test
 * process, so requests are recorded only while the test thread runs its event loop. The heartbeat,
 * the session's polling and its clock are replaced by pieces that the tests drive by hand. One
 * notice test talks to a fake daemon on a private D-Bus and is skipped when dbus-daemon cannot be
 * started; the session tests count notices in a fake instead.
 */
#include "core/services/usage_telemetry.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "core/history/transfer_history.h"
#include "core/services/completion_notifier.h"
#include "core/session/engine_session.h"
#include "core/settings/app_settings.h"
#include "core/trust/trusted_device_store.h"
#include "scripted_engine.h"
#include "settle.h"

using namespace crvn::ui;

namespace {

using crvn::ui::test::settle;

// A loopback HTTP server that records every POST and answers each path with
// the status the test chose (200 by default).
class ReportServer : public QObject {
  public:
    struct Request {
        QString path;
        QString contentType;
        QJsonObject body;
    };
    QList<Request> requests;
    QHash<QString, int> statusFor;

    ReportServer() {
        // Port 0 lets the system pick a free port, which base() reads back.
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                // One buffer per connection, kept alive by the lambda, because a request may
                // arrive in several pieces.
                auto buffer = std::make_shared<QByteArray>();
                connect(s, &QTcpSocket::readyRead, this, [this, s, buffer] {
                    *buffer += s->readAll();
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    const QList<QByteArray> lines = buffer->left(end).split('\n');
                    qsizetype length = 0;
                    QString type;
                    for (const QByteArray& l : lines) {
                        // Header names are matched in lower case, and 15 and 13 are the lengths of
                        // the two prefixes with their colons. The type itself is taken from the
                        // untouched line, so its case survives.
                        const QByteArray lower = l.trimmed().toLower();
                        if (lower.startsWith("content-length:"))
                            length = lower.mid(15).trimmed().toLongLong();
                        if (lower.startsWith("content-type:"))
                            type = QString::fromLatin1(l.trimmed().mid(13).trimmed());
                    }
                    // The body starts 4 bytes after end, past the blank line: with end 100 and
                    // length 50 the request is complete at 154 bytes.
                    if (buffer->size() < end + 4 + length)
                        return;
                    Request r;
                    r.path = QString::fromLatin1(lines.first().split(' ').value(1));
                    r.contentType = type;
                    r.body = QJsonDocument::fromJson(buffer->mid(end + 4, length)).object();
                    requests << r;
                    const int status = statusFor.value(r.path, 200);
                    s->write("HTTP/1.1 " + QByteArray::number(status) +
                             " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    s->disconnectFromHost();
                });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    QUrl base() const {
        // The /svc prefix shows up in the recorded paths, which proves that the client appends to
        // the base path instead of replacing it.
        return QUrl(QStringLiteral("http://127.0.0.1:%1/svc").arg(server_.serverPort()));
    }
    QStringList paths() const {
        QStringList out;
        for (const Request& r : requests)
            out << r.path;
        return out;
    }

  private:
    QTcpServer server_;
};

// Stores the callback in the caller's slot instead of waiting, so a test fires it by calling the
// slot. An empty slot means the timer is not running.
class HandTimer final : public PollTimer {
  public:
    explicit HandTimer(std::function<void()>* slot) : slot_(slot) {}
    void start(std::chrono::milliseconds period, std::function<void()> fire) override {
        // 21,600,000 ms is 6 hours.
        EXPECT_EQ(period, std::chrono::milliseconds(21'600'000));
        *slot_ = std::move(fire);
    }
    void stop() override { *slot_ = {}; }

  private:
    std::function<void()>* slot_;
};

// Member order matters: client is destroyed first, while the server and the heartbeat slot its
// timer points to still exist.
struct Client {
    ReportServer server;
    std::function<void()> heartbeat;
    std::unique_ptr<TelemetryClient> client;
    Client() {
        TelemetryClient::Options o;
        o.baseUrl = server.base();
        o.osVersion = "Debian 12";
        o.heartbeatTimer = [this] { return std::make_unique<HandTimer>(&heartbeat); };
        client = std::make_unique<TelemetryClient>(std::move(o));
    }
    // n is the total since construction, not a number of new requests. There is no time limit, so
    // a request that never comes hangs the test.
    void waitFor(qsizetype n) {
        while (server.requests.size() < n)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
};

EngineStatus status(const QString& id) {
    EngineStatus s;
    s.localId = id;
    s.localName = "desk";
    s.version = "1.2.3";
    return s;
}

}  // namespace

TEST(UsageReports, RegisterHeartbeatAndBatchReportReachTheService) {
    Client c;
    settle(c.client->start(status("dev-1")));
    ASSERT_EQ(c.server.paths(), QStringList{"/svc/api/v1/devices/register"});
    const QJsonObject device = c.server.requests.first().body;
    EXPECT_EQ(device.value("id").toString(), "dev-1");
    EXPECT_EQ(device.value("name").toString(), "desk");
    EXPECT_EQ(device.value("app_version").toString(), "1.2.3");
    EXPECT_EQ(device.value("os_version").toString(), "Debian 12");
    EXPECT_TRUE(c.server.requests.first().contentType.startsWith("application/json"));
    ASSERT_TRUE(c.heartbeat);

    c.heartbeat();
    c.waitFor(2);
    EXPECT_EQ(c.server.requests.at(1).path, "/svc/api/v1/devices/heartbeat");
    EXPECT_EQ(c.server.requests.at(1).body, device);

    // 12,900 ms is reported as 12 whole seconds, cut off and not rounded to 13.
    settle(c.client->transferEvent("send", std::chrono::milliseconds(12'900), 3, true, 1'048'576));
    ASSERT_EQ(c.server.requests.size(), 3);
    const QJsonObject log = c.server.requests.at(2).body;
    EXPECT_EQ(c.server.requests.at(2).path, "/svc/api/v1/logs");
    EXPECT_EQ(log.value("device_id").toString(), "dev-1");
    EXPECT_EQ(log.value("message").toString(), "batch send ok 1048576B 12s");
    // The payload is JSON text inside a string field, so it has to be parsed a second time.
    const QJsonObject payload =
        QJsonDocument::fromJson(log.value("payload").toString().toUtf8()).object();
    EXPECT_EQ(payload.value("kind").toString(), "transfer_batch");
    EXPECT_EQ(payload.value("seconds").toInt(), 12);
    EXPECT_EQ(payload.value("files").toInt(), 3);
    EXPECT_FALSE(c.client->disabled());
}

// Covers a refused registration (401 and 403) and a refused log (403) after the registration was
// accepted. Either must end reporting for this client.
TEST(UsageReports, UnauthorizedAnswersEndReportingForTheRun) {
    struct Case {
        const char* path;
        int status;
    };
    for (const Case& k :
         {Case{"/svc/api/v1/devices/register", 401}, Case{"/svc/api/v1/devices/register", 403},
          Case{"/svc/api/v1/logs", 403}}) {
        SCOPED_TRACE(std::string(k.path) + " " + std::to_string(k.status));
        Client c;
        c.server.statusFor.insert(k.path, k.status);
        settle(c.client->start(status("dev-1")));
        settle(c.client->transferEvent("receive", std::chrono::seconds(1), 1, true, 10));
        // Counted after the refusal, so the later check is that the number stays put, whatever it
        // was.
        const qsizetype sent = c.server.requests.size();
        EXPECT_TRUE(c.client->disabled());
        // Nothing more goes out, also after the switch went off and on.
        settle(c.client->transferEvent("receive", std::chrono::seconds(1), 1, true, 10));
        settle(c.client->stop());
        settle(c.client->start(status("dev-1")));
        settle(c.client->transferEvent("send", std::chrono::seconds(1), 1, false, 10));
        // The slot may be empty or still armed here; if armed, firing it must send nothing.
        if (c.heartbeat)
            c.heartbeat();
        QCoreApplication::processEvents();
        EXPECT_EQ(c.server.requests.size(), sent);
    }
}

TEST(UsageReports, NothingIsSentWithoutAnIdAfterStopOrWithoutASafeAddress) {
    Client c;
    // An empty id must hold back the registration, the later event and the heartbeat alike.
    settle(c.client->start(status("")));
    settle(c.client->transferEvent("send", std::chrono::seconds(1), 1, true, 1));
    EXPECT_TRUE(c.server.requests.isEmpty());
    EXPECT_FALSE(c.heartbeat);

    settle(c.client->start(status("dev-2")));
    settle(c.client->stop());
    EXPECT_FALSE(c.heartbeat);  // the heartbeat is cancelled
    settle(c.client->transferEvent("send", std::chrono::seconds(1), 1, true, 1));
    // Still just the registration from before stop(): the event after it was dropped.
    EXPECT_EQ(c.server.paths(), QStringList{"/svc/api/v1/devices/register"});

    // Refused are plain http to a host that is not loopback, another scheme even on loopback, an
    // empty address and https without a host.
    for (const char* url : {"http://example.org/api", "ftp://127.0.0.1/", "", "https://"})
        EXPECT_FALSE(TelemetryClient::acceptableBaseUrl(QUrl(url))) << url;
    for (const char* url :
         {"https://reports.example.org", "http://127.0.0.1:8080", "http://[::1]:1"})
        EXPECT_TRUE(TelemetryClient::acceptableBaseUrl(QUrl(url))) << url;
}

TEST(LocalTelemetry, TheLogKeeps128EventsOnDiskAndCutsLongMessages) {
    QTemporaryDir dir;
    {
        Telemetry t(dir.path());
        // 129 transfers and 2 errors make 131 events, so peers 0, 1 and 2 fall out and "3" comes
        // first.
        for (int i = 0; i < 129; ++i)
            t.recordTransfer(i, std::nullopt, 1, true, QString::number(i), "success");
        // 401 characters are cut to 400 plus an ellipsis, while exactly 400 stay as they are,
        // which pins the limit on both sides.
        t.recordError("wisp", QString(401, u'x'));
        t.recordError("platform", QString(400, u'y'));
        settle(t.flush());
    }
    QFile f(dir.path() + "/telemetry.json");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QJsonArray onDisk = QJsonDocument::fromJson(f.readAll()).array();
    ASSERT_EQ(onDisk.size(), 128);
    EXPECT_EQ(onDisk.first().toObject().value("peer").toString(), "3");  // oldest three dropped
    EXPECT_EQ(onDisk.at(126).toObject().value("msg").toString(), QString(400, u'x') + "…");
    EXPECT_EQ(onDisk.at(127).toObject().value("msg").toString(), QString(400, u'y'));

    Telemetry reloaded(dir.path());
    EXPECT_EQ(reloaded.events(), onDisk);
}

TEST(LocalTelemetry, SummaryCountsInOrderOfFirstAppearance) {
    QTemporaryDir dir;
    {
        QFile f(dir.path() + "/telemetry.json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Valid JSON of the wrong shape: it must load as an empty log.
        f.write(R"({"not": "a list"})");
    }
    Telemetry t(dir.path());
    const QJsonObject empty = QJsonDocument::fromJson(t.summaryJson().toUtf8()).object();
    EXPECT_EQ(empty.value("events").toInt(), 0);
    EXPECT_EQ(empty.value("transfers").toObject().value("total").toInt(), 0);
    EXPECT_TRUE(empty.value("transfers").toObject().value("byStatus").toObject().isEmpty());
    EXPECT_EQ(empty.value("errors").toObject().value("total").toInt(), 0);
    EXPECT_TRUE(empty.value("recent").toArray().isEmpty());

    t.recordTransfer(100, QString("E_PARTIAL_BATCH"), 2, false, "a", "success");
    t.recordTransfer(50, QString("E_TRANSFER_FAILED"), 1, true, "b", "failed");
    t.recordTransfer(7, std::nullopt, 1, true, "c", "success");
    t.recordError("wisp", "boom");
    const QString text = t.summaryJson();
    const QJsonObject s = QJsonDocument::fromJson(text.toUtf8()).object();
    EXPECT_EQ(s.value("events").toInt(), 4);
    const QJsonObject tr = s.value("transfers").toObject();
    EXPECT_EQ(tr.value("total").toInt(), 3);
    // 100 + 50 + 7; the error entry adds to events but not to bytes.
    EXPECT_EQ(tr.value("bytes").toInt(), 157);
    EXPECT_EQ(tr.value("byStatus").toObject().value("success").toInt(), 2);
    // Order is checked on the raw text because QJsonObject sorts its keys. Sorted output would put
    // "failed" before "success", so this line tells the two orders apart.
    EXPECT_LT(text.indexOf("\"success\""), text.indexOf("\"failed\""));
    EXPECT_LT(text.indexOf("\"E_PARTIAL_BATCH\""), text.indexOf("\"E_TRANSFER_FAILED\""));
    EXPECT_EQ(s.value("errors").toObject().value("total").toInt(), 1);
    EXPECT_EQ(s.value("recent").toArray().first().toObject().value("t").toString(), "err");
    EXPECT_TRUE(text.startsWith("{\n  \"events\": 4,"));
}

TEST(CompletionNotice, WithoutABusOrDaemonItIsAQuietNoOp) {
    // No connection was opened under this name, so the notifier has no bus to talk to; each future
    // must still finish.
    DesktopNotifier n([] { return DesktopNotifier::bodyText(true); }, "crvn-no-such-bus");
    settle(n.done());
    settle(n.start());
    settle(n.stop());
}

namespace {

// Stands in for the notification daemon on a private bus.
class FakeDaemon : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
  public:
    QStringList summaries, bodies;
    QList<QStringList> actions;
  Q_SIGNALS:
    // Exported on the bus, so emitting it reaches the notifier as a D-Bus signal.
    void ActionInvoked(uint id, const QString& action);
  public Q_SLOTS:
    // The class info names the interface, which is how calls to the standard one land in this
    // slot. The returned count doubles as the id: the first notification gets 1.
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body,
                const QStringList& acts, const QVariantMap&, int) {
        summaries << summary;
        bodies << body;
        actions << acts;
        return uint(summaries.size());
    }
};

}  // namespace

TEST(CompletionNotice, ACompletedBatchReachesTheNotificationService) {
    QProcess bus;
    // --nofork keeps the daemon as this QProcess, so terminate() reaches it; --print-address=1
    // writes the bus address to standard output, where it is read below.
    bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (!bus.waitForStarted())
        GTEST_SKIP() << "dbus-daemon not available";
    while (!bus.canReadLine())
        ASSERT_TRUE(bus.waitForReadyRead(-1));
    const QString address = QString::fromUtf8(bus.readLine()).trimmed();
    const QString name = "crvn-notify-" + QString::number(QCoreApplication::applicationPid());
    const QString appName = name + "-app";
    {
        // The inner scope ends the notifier, the daemon object and this handle before the
        // connections are closed by name.
        QDBusConnection conn = QDBusConnection::connectToBus(address, name);
        ASSERT_TRUE(conn.isConnected());
        FakeDaemon daemon;
        ASSERT_TRUE(conn.registerObject(
            DesktopNotifier::kPath, &daemon,
            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        ASSERT_TRUE(conn.registerService(DesktopNotifier::kService));
        // The program's own connection, as a second client of the bus.
        ASSERT_TRUE(QDBusConnection::connectToBus(address, appName).isConnected());
        DesktopNotifier n([] { return QStringLiteral("line one\nline two"); }, appName);
        QSignalSpy activated(&n, &TransferForeground::activated);
        settle(n.done());
        EXPECT_EQ(daemon.summaries, QStringList{"Corvane"});
        EXPECT_EQ(daemon.bodies, QStringList{"line one line two"});
        // The click the body promises has an action to run.
        ASSERT_EQ(daemon.actions.size(), 1);
        // Actions come as key and label pairs, so two entries describe one action. The newline of
        // the body text has become a space in both places.
        EXPECT_EQ(daemon.actions[0], QStringList({"default", "line one line two"}));

        // Another program's notification, or another action, is not ours.
        Q_EMIT daemon.ActionInvoked(7, "default");
        Q_EMIT daemon.ActionInvoked(1, "other");
        // A click on ours opens the transfer centre, once.
        Q_EMIT daemon.ActionInvoked(1, "default");
        ASSERT_TRUE(activated.wait(5000));
        Q_EMIT daemon.ActionInvoked(1, "default");
        // Settling another done() gives the repeated click time to arrive before the count is
        // checked.
        settle(n.done());
        EXPECT_EQ(activated.size(), 1);
    }
    QDBusConnection::disconnectFromBus(appName);
    QDBusConnection::disconnectFromBus(name);
    bus.terminate();
    bus.waitForFinished(-1);
}

namespace {

// Returns finished futures, so the session never has to wait on the notice.
class CountingForeground final : public TransferForeground {
  public:
    int starts = 0, stops = 0, dones = 0;
    QFuture<void> start() override {
        ++starts;
        return QtFuture::makeReadyFuture();
    }
    QFuture<void> stop() override {
        ++stops;
        return QtFuture::makeReadyFuture();
    }
    QFuture<void> done() override {
        ++dones;
        return QtFuture::makeReadyFuture();
    }
};

// Never fires, so the session advances only when a test ticks it.
class NoTimer final : public PollTimer {
  public:
    void start(std::chrono::milliseconds, std::function<void()>) override {}
    void stop() override {}
};

// session comes last so that it is destroyed first, as it was given references to the engine and
// stores and pointers to the services above it.
struct SessionRig {
    crvn::ui::testing::ScriptedEngine engine;
    TransferHistoryStore history{nullptr};
    AppSettings settings{nullptr};
    TrustedDeviceStore trusted{nullptr};
    Client reports;
    Telemetry local;
    CountingForeground foreground;
    qint64 clock = 1'700'000'000'000'000;
    std::unique_ptr<EngineSession> session;
    SessionRig() {
        engine.statusValue.localId = "self";
        EngineSession::Seams seams;
        seams.timer = std::make_unique<NoTimer>();
        seams.clockMicros = [this] { return clock; };
        seams.services = {&local, reports.client.get(), &foreground};
        session = std::make_unique<EngineSession>(engine, nullptr, history, settings, trusted,
                                                  std::move(seams));
    }
    // Sets the phase first so the tick sees it, then moves the clock on by 1,000,000 microseconds,
    // so successive polls are one second apart.
    void poll(TransferPhase phase) {
        engine.snapshotValue.phase = phase;
        settle(session->tick());
        clock += 1'000'000;
    }
    QStringList posted() {
        QCoreApplication::processEvents();
        return reports.server.paths();
    }
};

}  // namespace

TEST(SessionServices, BatchesReportAndNotifyByHowTheyEnd) {
    using P = TransferPhase;
    struct Case {
        const char* name;
        std::vector<P> phases;
        int logs;
        int notices;
        int stops;
    };
    // The repeated completed phase must not report twice, and paused still counts as part of the
    // running batch. A canceled batch is neither logged nor announced but stops the foreground,
    // and a completed phase with no active one before it does nothing.
    const std::vector<Case> cases{
        {"completed", {P::preparing, P::transferring, P::completed, P::completed}, 1, 1, 0},
        {"failed", {P::transferring, P::paused, P::failed}, 1, 0, 1},
        {"canceled", {P::transferring, P::canceled}, 0, 0, 1},
        {"never seen active", {P::idle, P::completed}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRig rig;
        rig.settings.setConnectedAnalytics(true);
        for (P p : c.phases)
            rig.poll(p);
        // One registration plus the expected logs: 2 requests for completed and failed, 1 for the
        // others.
        rig.reports.waitFor(1 + c.logs);
        const QStringList paths = rig.posted();
        EXPECT_EQ(paths.count("/svc/api/v1/devices/register"), 1);
        EXPECT_EQ(paths.count("/svc/api/v1/logs"), c.logs);
        EXPECT_EQ(rig.foreground.dones, c.notices);
        EXPECT_EQ(rig.foreground.stops, c.stops);
        // A case that logs or stops something had an active batch and so exactly one start:
        // "failed" sums to 2 and expects 1, "never seen active" sums to 0 and expects 0.
        EXPECT_EQ(rig.foreground.starts, c.logs + c.stops > 0 ? 1 : 0);
        // Every recorded batch is also in the local log.
        EXPECT_EQ(rig.local.events().size(), rig.history.items().size());
    }
}

TEST(SessionServices, ReportingWaitsForAnIdAndStopsWithTheSwitch) {
    SessionRig rig;
    rig.settings.setConnectedAnalytics(true);
    rig.engine.statusValue.localId = "";
    rig.poll(TransferPhase::idle);
    EXPECT_TRUE(rig.posted().isEmpty());
    rig.engine.statusValue.localId = "self";
    rig.poll(TransferPhase::idle);
    rig.reports.waitFor(1);
    // A further poll with the id in place must not register again.
    rig.poll(TransferPhase::idle);
    EXPECT_EQ(rig.posted(), QStringList{"/svc/api/v1/devices/register"});  // started once

    // Switching off must take hold by the next poll: a whole batch then adds no request, and the
    // heartbeat slot is empty.
    rig.settings.setConnectedAnalytics(false);
    rig.poll(TransferPhase::transferring);
    rig.poll(TransferPhase::completed);
    EXPECT_EQ(rig.posted(), QStringList{"/svc/api/v1/devices/register"});
    EXPECT_FALSE(rig.reports.heartbeat);
}

TEST(SessionServices, WithAnalyticsOffNothingIsEverPosted) {
    // The switch is left at its default, so this also checks that reporting is off until someone
    // turns it on.
    SessionRig rig;
    for (TransferPhase p : {TransferPhase::transferring, TransferPhase::completed})
        rig.poll(p);
    EXPECT_TRUE(rig.posted().isEmpty());
    EXPECT_EQ(rig.foreground.dones, 1);  // the notification does not depend on the switch
}

#include "usage_telemetry_test.moc"
