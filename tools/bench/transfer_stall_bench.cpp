// transfer_stall_bench [--files N[,N...]] [--seconds S] [--skip-start] [--shots DIR]
//
// The longest stall of the UI thread through the moments a user sees most:
// the start-up of the whole UI (the time before the first frame, then the
// splash giving way to the shell, the first polls), the pairing screen
// (code and QR shown, closed again), and for each batch size (100, 1,000 and
// 10,000 files by default) a send and a receive of that batch:
//
//   send:    the centre (the shell's tab), the progress screen and the file
//            queue open while the batch runs, then the history's batch page;
//   receive: the offer's request screen, the accept, the files landing in
//            the inbox while the centre, progress and queue screens follow,
//            the finished screen with its receive export, and "Open file".
//
// The engine is a stand-in for the engine library with its snapshot's shape:
// the headline and every session list each file of the batch (names from the
// start on the sending side, paths as files are reached), chunks move at
// every reading, received files land in the inbox as they arrive. As the
// library does, it writes the snapshot's JSON and the UI reads it on the
// engine's worker thread; the real session polls it once a second.
// A 5 ms timer beats on the UI thread; a stall is the longest gap between
// two beats. Prints key=value figures per step and per size and asserts
// nothing. Runs headless: QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software.
// --shots DIR saves the centre, progress and queue windows half way through
// each send, in English and Chinese, light and dark (outside the timed steps).
#include <QtQml/qqml.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJSValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>

#include "core/engine/mock_engine.h"
#include "core/history/transfer_history.h"
#include "core/services/inbound_prompt_host.h"
#include "core/session/engine_session.h"
#include "core/settings/app_settings.h"
#include "core/trust/trusted_device_store.h"
#include "corvane/app/ui_module.h"
#include "main/ui_root.h"
#include "main/ui_startup.h"
#include "stall_meter.h"

namespace {

using crvn::bench::runUntil;
using crvn::bench::StallMeter;
using namespace crvn::ui;

// Runs the steps that main lines up and keeps the worst stall seen so far. Each step performs an
// action, then waits until a condition on the session, a route or a screen holds. Those conditions
// come true because main hands a Batch to BatchEngine, whose snapshots readingOf derives from
// elapsed time alone. The steps depend on their order: each starts from the page, tab and batch
// state that the one before it left behind.
struct Steps {
    StallMeter meter;
    // Covers the whole run and is never reset, so it gives the start-up figure when printed early
    // and the overall figure at the end.
    qint64 worst = 0;
    // Worst stall within one batch size, with the step it fell in; main clears both before each
    // size.
    qint64 sizeWorst = 0;
    QString sizeWorstStep;
    // Names the current page for the printed line. It is empty until main has found a navigator,
    // and the route field is then blank.
    std::function<QString()> route;
    // The meter is reset before act runs, so the time act itself blocks the UI thread counts
    // towards the stall. A condition that always returns false turns the step into a fixed wait of
    // limitMs, which then prints done=no as a matter of course. A step that runs out of time does
    // not end the run.
    void step(const QString& name, const std::function<void()>& act,
              const std::function<bool()>& done, int limitMs = 20000) {
        meter.reset();
        QElapsedTimer t;
        t.start();
        act();
        const bool ok = runUntil(done, limitMs);
        // The time since the last beat is taken in too, because a gap still open when the wait
        // ends has no closing beat to record it.
        const qint64 stall = std::max(meter.longest(), meter.sinceLast());
        worst = std::max(worst, stall);
        // Strictly greater, so on a tie the earlier step keeps its name.
        if (stall > sizeWorst) {
            sizeWorst = stall;
            sizeWorstStep = name;
        }
        std::printf(
            "step=%s done=%s longest_stall_ms=%lld at_ms=%lld stalls_over_100ms=%d elapsed_ms=%lld "
            "route=%s\n",
            qPrintable(name), ok ? "yes" : "no", static_cast<long long>(stall),
            static_cast<long long>(meter.longestAt()), meter.over100(),
            static_cast<long long>(t.elapsed()), qPrintable(route ? route() : QString()));
        // Written out at once, so the finished steps can still be read if a later one hangs or
        // crashes.
        std::fflush(stdout);
    }
};

// ---- the engine stand-in ----------------------------------------------------

// One batch as the engine library reports it.
struct Batch {
    int files = 0;
    bool inbound = false;
    QString sourceDir;  // the sender's files
    QString inboxDir;   // where received files land
    QString id;
    qint64 fileBytes = 1000;
    // Counts 67,108,864 bytes in the reported figures only; the files written to disk are far
    // smaller.
    qint64 lastBytes = 64LL << 20;  // one larger file at the end
    int durationMs = 10000;
    // Started by BatchEngine::play and started afresh when an offer is accepted; progress is
    // worked out from it and from nothing else.
    QElapsedTimer clock;
    // A send has offered false and accepted true from the outset. A receive begins with offered
    // true and accepted false, and acceptTransfer then sets accepted while offered stays true, so
    // "waiting" is tested as offered and not accepted.
    bool offered = false;   // the offer waits for an answer
    bool accepted = false;  // running (or done)
    // Files written into the inbox so far (engine side).
    std::shared_ptr<std::atomic<int>> landed = std::make_shared<std::atomic<int>>(0);
    // Held by shared pointer, like the counter above, because each reading works on its own copy
    // of the Batch and the copies must still share one lock and one count.
    std::shared_ptr<QMutex> writing = std::make_shared<QMutex>();

    // Index files - 1 is the large file and the rest are photos padded to five digits: with 100
    // files, photo-00000.jpg to photo-00098.jpg and then archive.bin.
    QString name(int i) const {
        return i + 1 < files ? QStringLiteral("photo-%1.jpg").arg(i, 5, 10, QLatin1Char('0'))
                             : QStringLiteral("archive.bin");
    }
    qint64 bytesOf(int i) const { return i + 1 < files ? fileBytes : lastBytes; }
    // With 100 files this is 99 * 1000 + 67,108,864 = 67,207,864 bytes. The cast comes before the
    // multiplication, so a large file count is not multiplied as int.
    qint64 total() const { return qint64(files - 1) * fileBytes + lastBytes; }
};

QJsonArray texts(const QStringList& l) {
    QJsonArray a;
    for (const QString& s : l)
        a.append(s);
    return a;
}

// Runs on the engine's worker thread: what the engine would write, and the
// UI's reading of it.
TransferSnapshot readingOf(const Batch& b, qint64 elapsedMs) {
    // Stays "preparing" with progress 0 while an offer is unanswered, however much time has
    // passed.
    QString phase = QStringLiteral("preparing");
    double progress = 0;
    if (b.offered && !b.accepted) {
        phase = QStringLiteral("preparing");
    } else if (b.accepted) {
        // Linear in time: 5,000 ms into a 10,000 ms batch gives 0.5. The clamp holds it at 1.0
        // afterwards, which is what turns the phase to "completed" and keeps it there.
        progress = std::clamp(double(elapsedMs) / double(b.durationMs), 0.0, 1.0);
        phase = progress >= 1.0 ? QStringLiteral("completed") : QStringLiteral("transferring");
    }
    const qint64 total = b.total();
    // Bytes go file after file; the last file holds most of them.
    const qint64 done = qint64(progress * double(total));
    int reached = 0;
    qint64 acc = 0;
    // Counts the files begun once `done` bytes have gone, including the one in flight. With 100
    // files and done = 67,207, the sum passes it at 68,000, so 68 files are reached. With 10,000
    // files the photos make up 9,999,000 of 77,107,864 bytes, so they are through after about 13%
    // of the duration and the rest is the last file.
    while (reached < b.files && acc < done) {
        acc += b.bytesOf(reached);
        ++reached;
    }
    // Right after the start no bytes have gone and the loop above does not run, yet a running
    // batch must have a file in flight.
    if (b.accepted && reached == 0)
        reached = 1;
    if (phase == QLatin1String("completed"))
        reached = b.files;
    // Files before the one in flight have landed.
    const int whole = phase == QLatin1String("completed") ? b.files : std::max(0, reached - 1);
    if (b.inbound) {
        // Held over the whole loop, so that reading the count, writing the files and raising the
        // count stay one step for all copies of the batch.
        QMutexLocker lock(b.writing.get());
        // Goes on from where the last reading stopped, so no file is written twice and a late
        // reading catches up: with 40 landed and whole = 68 it writes indexes 40 to 67.
        for (int i = b.landed->load(); i < whole; ++i) {
            QFile f(b.inboxDir + u'/' + b.name(i));
            // At most 4,096 bytes go to disk: a photo has its full 1,000, while archive.bin is cut
            // to 4,096 although it is reported as 64 MiB.
            if (f.open(QIODevice::WriteOnly))
                f.write(QByteArray(int(std::min<qint64>(b.bytesOf(i), 4096)), 'r'));
            b.landed->store(i + 1);
        }
    }
    QStringList names, paths;
    // A receiver learns the names as files arrive, while a sender knows them all from the start,
    // so an outbound batch carries its full name list in every snapshot.
    const int named = b.inbound ? reached : b.files;
    for (int i = 0; i < named; ++i)
        names << b.name(i);
    for (int i = 0; i < reached; ++i)
        paths << (b.inbound ? b.inboxDir : b.sourceDir) + u'/' + b.name(i);
    // Rounds up to whole 64 KiB chunks: 67,207,864 bytes make 1,026, the last one only partly
    // filled.
    const qint64 chunksTotal = (total + 65535) / 65536;
    // The average over the whole batch, not a measured speed: 67,207,864 bytes in 10 s give
    // 6,720,786 a second. It is 0 while waiting and once completed.
    const qint64 rate = b.accepted && phase == QLatin1String("transferring")
                            ? qint64(double(total) / (double(b.durationMs) / 1000.0))
                            : 0;
    // The path lookup for the last received file stays in range, because whole is never more than
    // reached and paths holds one entry for each file reached.
    QJsonObject session{{QStringLiteral("bytesDone"), done},
                        {QStringLiteral("bytesPerSecond"), rate},
                        {QStringLiteral("chunksDone"), qint64(progress * double(chunksTotal))},
                        {QStringLiteral("chunksTotal"), chunksTotal},
                        {QStringLiteral("direction"),
                         b.inbound ? QStringLiteral("inbound") : QStringLiteral("outbound")},
                        {QStringLiteral("failedFileCount"), 0},
                        {QStringLiteral("fileCount"), b.files},
                        {QStringLiteral("id"), b.id},
                        {QStringLiteral("lastReceivePath"),
                         b.inbound && whole > 0 ? paths.value(whole - 1) : QString()},
                        {QStringLiteral("peerFingerprint"), QStringLiteral("C0DE")},
                        {QStringLiteral("peerId"), QStringLiteral("mock-1")},
                        {QStringLiteral("peerName"), QStringLiteral("Mock Peer")},
                        {QStringLiteral("phase"), phase},
                        {QStringLiteral("progress"), progress},
                        {QStringLiteral("queued"), false},
                        {QStringLiteral("sessionNames"), texts(names)},
                        {QStringLiteral("sessionPaths"), texts(paths)},
                        {QStringLiteral("totalBytes"), total}};
    // The headline starts as a copy of the session, so the name and path lists appear twice in the
    // JSON, here and again under "sessions". That makes the text to be parsed grow with twice the
    // batch size.
    QJsonObject head = session;
    head.remove(QStringLiteral("bytesDone"));
    head.remove(QStringLiteral("direction"));
    head.remove(QStringLiteral("id"));
    head.remove(QStringLiteral("peerId"));
    head.remove(QStringLiteral("queued"));
    head.insert(QStringLiteral("receiveInboxDir"), b.inboxDir);
    head.insert(QStringLiteral("queuedFileCount"), 0);
    head.insert(QStringLiteral("queuedNames"), QJsonArray());
    // The same key has two types: a bool within a session, a list in the headline.
    head.insert(QStringLiteral("queued"), QJsonArray());
    head.insert(QStringLiteral("primarySessionId"), b.id);
    head.insert(QStringLiteral("sessions"), QJsonArray{session});
    QJsonArray offers;
    // The offer is listed only until it is answered. It carries the first file's name but the size
    // of the whole batch, the same pair that BatchEngine::status reports.
    if (b.offered && !b.accepted)
        offers.append(QJsonObject{{QStringLiteral("name"), b.name(0)},
                                  {QStringLiteral("offerId"), b.id},
                                  {QStringLiteral("peerHost"), QStringLiteral("10.0.0.2")},
                                  {QStringLiteral("peerId"), QStringLiteral("mock-1")},
                                  {QStringLiteral("size"), total}});
    head.insert(QStringLiteral("pendingOffers"), offers);
    // Goes through real JSON text instead of filling the snapshot directly, so the cost of writing
    // and parsing it falls on the thread that runs this function.
    return TransferSnapshot::fromJson(QJsonDocument(head).toJson(QJsonDocument::Compact));
}

// The in-memory engine for everything but the batch, which it reports in
// the engine library's shape from a worker thread.
class BatchEngine final : public EngineApi {
  public:
    // With a single thread the readings run one after another, in the order they were asked for.
    BatchEngine() { pool_.setMaxThreadCount(1); }
    // Waits for a reading still under way before the members are destroyed.
    ~BatchEngine() override { pool_.waitForDone(); }

    // Takes a copy and starts the clock of that copy, so later changes to the caller's Batch do
    // not reach the engine. The landed counter and the lock are still shared through their
    // pointers.
    void play(const Batch& b) {
        batch_ = std::make_shared<Batch>(b);
        batch_->clock.start();
    }
    // From the next call on, snapshots and status come from the mock alone. A reading already
    // running has its own copy and finishes undisturbed.
    void stopPlaying() { batch_.reset(); }
    const std::shared_ptr<Batch>& batch() const { return batch_; }

    QFuture<void> setDataDir(const QString& d) override { return mock_.setDataDir(d); }
    QFuture<void> setDisplayName(const QString& n) override { return mock_.setDisplayName(n); }
    QFuture<void> setDeviceOs(const QString& o) override { return mock_.setDeviceOs(o); }
    QFuture<void> setConnected(const ConnectedSettings& s) override {
        return mock_.setConnected(s);
    }
    QFuture<void> setRelayEndpoint(const QString& e) override { return mock_.setRelayEndpoint(e); }
    QFuture<void> setStunEndpoint(const QString& e) override { return mock_.setStunEndpoint(e); }
    QFuture<void> startDiscovery() override { return mock_.startDiscovery(); }
    QFuture<void> stopDiscovery() override { return mock_.stopDiscovery(); }
    QFuture<EngineStatus> status() override {
        // Waits for the mock's answer, then lays the offer over it, so every other status field
        // remains the mock's.
        EngineStatus s = mock_.status().result();
        if (batch_ && batch_->offered && !batch_->accepted) {
            s.inboundOfferPending = true;
            s.inboundOfferName = batch_->name(0);
            s.inboundOfferBytes = batch_->total();
            s.inboundOfferPeerId = QStringLiteral("mock-1");
            s.inboundOfferPeerName = QStringLiteral("Mock Peer");
            s.inboundOfferPeerFp = QStringLiteral("C0DE");
        }
        return QtFuture::makeReadyFuture(s);
    }
    QFuture<QList<DeviceInfo>> listDevices() override { return mock_.listDevices(); }
    QFuture<TransferSnapshot> transferSnapshot() override {
        if (!batch_)
            return mock_.transferSnapshot();
        // Copied on the calling thread, so an accept or stopPlaying that comes while the worker is
        // busy cannot change the batch under it.
        const Batch b = *batch_;
        // Taken at the time of the call and not on the worker, so a reading that has to queue
        // still reports the progress of the moment it was asked for.
        const qint64 elapsed = b.clock.elapsed();
        return QtConcurrent::run(&pool_, [b, elapsed] { return readingOf(b, elapsed); });
    }
    QFuture<QString> exportDiagnostics() override { return mock_.exportDiagnostics(); }
    QFuture<void> noteDiscoveredPeer(const QString& id, const QString& name, const QString& host,
                                     int port, const QString& fp, const QString& os) override {
        return mock_.noteDiscoveredPeer(id, name, host, port, fp, os);
    }
    QFuture<void> noteXferInvite(const QString& a, const QString& b, int c, const QString& d,
                                 qint64 e, qint64 f) override {
        return mock_.noteXferInvite(a, b, c, d, e, f);
    }
    QFuture<DeviceInfo> connectManual(const QString& host, int port) override {
        return mock_.connectManual(host, port);
    }
    QFuture<void> beginPairing(const QString& id) override { return mock_.beginPairing(id); }
    QFuture<bool> confirmSas(const QString& code) override { return mock_.confirmSas(code); }
    QFuture<void> cancelPairing() override { return mock_.cancelPairing(); }
    QFuture<QString> exportQrPayload() override { return mock_.exportQrPayload(); }
    QFuture<CrossnetQrExport> exportCrossnetQr() override { return mock_.exportCrossnetQr(); }
    QFuture<void> importQrPayload(const QString& t) override { return mock_.importQrPayload(t); }
    QFuture<QList<DeviceInfo>> listTrusted() override { return mock_.listTrusted(); }
    QFuture<bool> forgetDevice(const QString& id) override { return mock_.forgetDevice(id); }
    QFuture<void> revokeDevice(const QString& id) override { return mock_.revokeDevice(id); }
    QFuture<QString> exportTrustVault(const QString& p) override {
        return mock_.exportTrustVault(p);
    }
    QFuture<qint64> importTrustVault(const QString& v, const QString& p) override {
        return mock_.importTrustVault(v, p);
    }
    QFuture<void> sendFilesNamed(const QList<SendFileItem>& items,
                                 const std::optional<QString>& peerId) override {
        return mock_.sendFilesNamed(items, peerId);
    }
    QFuture<void> acceptTransfer() override {
        // A second accept, or one without an open offer, changes nothing. The restart makes the
        // batch run from the accept: without it a 10 s batch whose offer had waited 2 s would
        // begin at 20%.
        if (batch_ && batch_->offered && !batch_->accepted) {
            batch_->accepted = true;
            batch_->clock.restart();
        }
        return QtFuture::makeReadyFuture();
    }
    // These four go to the mock and leave batch_ alone, so a batch being played runs on whatever
    // they do.
    QFuture<void> rejectTransfer() override { return mock_.rejectTransfer(); }
    QFuture<void> pauseTransfer() override { return mock_.pauseTransfer(); }
    QFuture<void> resumeTransfer() override { return mock_.resumeTransfer(); }
    QFuture<void> cancelTransfer() override { return mock_.cancelTransfer(); }

  private:
    MockEngine mock_;
    // Null when no batch is being played. It is touched only on the calling thread, since the
    // worker gets a copy.
    std::shared_ptr<Batch> batch_;
    // Declared last, so it is destroyed before the other members.
    QThreadPool pool_;
};

// ---- the window -------------------------------------------------------------

QObject* shellGlobals(QQmlEngine& qml) {
    // qmlTypeId gives a negative number when the type is not found, which becomes a null result
    // here and sends shellNavigator on to its second way of looking.
    const int globals = qmlTypeId("Corvane.Shell", 1, 0, "ShellGlobals");
    return globals >= 0 ? qml.singletonInstance<QObject*>(globals) : nullptr;
}

// The shell's navigator, where the prompt host opens a request and the
// shell's pages go. Read in the root's own context: the module's singleton
// is not found by a type lookup of a fixed version.
QObject* shellNavigator(QQmlEngine& qml, QObject* root) {
    if (QObject* g = shellGlobals(qml))
        if (auto* nav = g->property("desktopShellNavigator").value<QObject*>())
            return nav;
    if (!root || !qmlContext(root))
        return nullptr;
    QQmlExpression e(qmlContext(root), root, QStringLiteral("ShellGlobals.desktopShellNavigator"));
    // An expression that fails or yields undefined gives a null pointer, and main then falls back
    // to the root's own navigator.
    return e.evaluate().value<QObject*>();
}

QString routeOf(QObject* nav) {
    // Without a navigator the route is an empty string, so a condition that waits for a named
    // route simply does not hold yet.
    return nav ? nav->property("currentRouteName").toString() : QString();
}

QObject* topScreen(QObject* nav) {
    // Any missing link, be it navigator, page or screen, gives null, so this can be asked again
    // and again while a page is still being built.
    QObject* page = nav ? nav->property("currentPage").value<QObject*>() : nullptr;
    return page ? page->property("screenItem").value<QObject*>() : nullptr;
}

QVariant push(QObject* nav, const QString& route, const QVariant& arg = {}) {
    QVariant page;
    // The argument and the result go as QVariant because that is how a QML function with untyped
    // parameters appears to invokeMethod. If the call fails, page stays an invalid QVariant and
    // converts to a null object.
    QMetaObject::invokeMethod(nav, "push", Q_RETURN_ARG(QVariant, page), Q_ARG(QVariant, route),
                              Q_ARG(QVariant, arg));
    return page;
}

// The shell's own scope item, which switches its tabs.
QQuickItem* shellScope(QQuickItem* item) {
    if (!item)
        return nullptr;
    // An item without this property returns an invalid QVariant, which reads as false, so the
    // search passes over it and goes on depth first.
    if (item->property("isDesktopShellScope").toBool())
        return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = shellScope(child))
            return found;
    return nullptr;
}

QQuickItem* findNamed(QQuickItem* item, const QString& name) {
    if (!item)
        return nullptr;
    // isVisible() also takes the ancestors into account, so an item that is loaded but sits under
    // a hidden parent does not match. The steps rely on this to tell that the layout is really
    // showing.
    if (item->objectName() == name && item->isVisible())
        return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = findNamed(child, name))
            return found;
    return nullptr;
}

void selectTab(QQuickItem* rootItem, int tab) {
    QQuickItem* scope = shellScope(rootItem);
    if (!scope)
        return;
    // A function kept in a QML property reaches C++ as a QJSValue and is called through it. When
    // no shell scope is found the tab is left as it is.
    QJSValue select = scope->property("selectTab").value<QJSValue>();
    select.call({QJSValue(tab)});
}

// A screen of its own window, as a second look at the same batch.
struct SideWindow {
    QQuickWindow window;
    QQuickItem* item = nullptr;
    SideWindow(QQmlEngine& qml, const QByteArray& qmlText, int w, int h) {
        window.resize(w, h);
        window.show();
        QQmlComponent c(&qml);
        // The text is compiled from memory; the URL only gives it a name and a base for relative
        // paths, and no such resource needs to exist.
        c.setData(qmlText, QUrl(QStringLiteral("qrc:/bench/side.qml")));
        item = qobject_cast<QQuickItem*>(c.create());
        // Also null when the created object is not a QQuickItem. The run ends here, because the
        // later steps use the item without checking it.
        if (!item) {
            std::fprintf(stderr, "bench: %s\n", qPrintable(c.errorString()));
            std::exit(2);
        }
        // This sets the visual parent only and does not hand over ownership, so the destructor has
        // to delete the item.
        item->setParentItem(window.contentItem());
        item->setSize(QSizeF(w, h));
    }
    // The body runs before the window member is destroyed, so the item goes while its window still
    // exists.
    ~SideWindow() { delete item; }
};

// Entries that are not numbers read as 0 and are dropped along with anything below 2, as a batch
// needs at least one photo and the archive: "100,x,1,5000" gives 100 and 5000. If nothing is left,
// main runs no batch at all.
QList<int> parseSizes(const QString& arg) {
    QList<int> out;
    for (const QString& p : arg.split(u','))
        if (const int n = p.trimmed().toInt(); n >= 2)
            out << n;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // Set only where the caller gave no value, and before QGuiApplication is built, since that is
    // when the platform is chosen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
    // A home folder that vanishes with the run, put in place before the application and its
    // settings can look up paths. The batch and inbox folders lie in it too.
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    QGuiApplication app(argc, argv);
    QList<int> sizes{100, 1000, 10000};
    int seconds = 10;
    bool skipStart = false;
    QString shots;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        // An option that needs a value is ignored when it comes last, as are unknown arguments.
        // Seconds are raised to at least 2, which also catches text that is not a number.
        if (args[i] == QLatin1String("--files") && i + 1 < args.size())
            sizes = parseSizes(args[++i]);
        else if (args[i] == QLatin1String("--seconds") && i + 1 < args.size())
            seconds = std::max(2, args[++i].toInt());
        else if (args[i] == QLatin1String("--skip-start"))
            skipStart = true;
        else if (args[i] == QLatin1String("--shots") && i + 1 < args.size())
            shots = args[++i];
    }

    Steps s;
    QQmlEngine qml;
    corvane::app::prepareEngine(qml);
    QQuickWindow window;
    window.resize(1280, 800);
    window.show();

    std::unique_ptr<UiContext> ctx;
    LoadedRoot root;
    QTemporaryDir data;
    // Borrowed pointer, filled in by makeEngine during runUiStartup; the engine itself belongs to
    // ctx->boot and lives as long as ctx.
    BatchEngine* engine = nullptr;
    // Before its first frame the host has no window on screen yet (it shows
    // the window once the root is built), so that part is timed on its own;
    // the stalls a user can see start with the splash.
    QElapsedTimer firstFrame;
    firstFrame.start();
    {
        UiStartupOptions options;
        options.dataDir = data.path();
        options.makeEngine = [&engine](const LibraryLocations&) {
            EngineBoot boot;
            auto e = std::make_unique<BatchEngine>();
            // Must be taken before the move below, which leaves e empty.
            engine = e.get();
            boot.engine = std::move(e);
            boot.backend = EngineBackend::native;
            return boot;
        };
        ctx = runUiStartup(options);
        const qint64 startupMs = firstFrame.elapsed();
        ctx->settings->completeOnboarding(false);
        // The root gets plain pointers to objects that ctx owns, so ctx has to outlive it; the end
        // of main deletes the root first for that reason.
        const QVariantMap props{
            {QStringLiteral("engineApi"), QVariant::fromValue<QObject*>(ctx->boot.engine.get())},
            {QStringLiteral("appSettings"), QVariant::fromValue<QObject*>(ctx->settings.get())},
            {QStringLiteral("engineSession"), QVariant::fromValue<QObject*>(ctx->session.get())},
            {QStringLiteral("historyStore"), QVariant::fromValue<QObject*>(ctx->history.get())},
            {QStringLiteral("trustedStore"), QVariant::fromValue<QObject*>(ctx->trusted.get())},
            {QStringLiteral("promptHost"), QVariant::fromValue<QObject*>(ctx->promptHost.get())},
            {QStringLiteral("engineAvailable"), true},
        };
        root = loadRoot(qml, window, props);
        if (!root.root) {
            std::fprintf(stderr, "bench: %s\n", qPrintable(root.error));
            std::exit(2);
        }
        // Started only once the root exists, so that the polls fall into the timed steps that
        // follow.
        ctx->session->start();
        std::printf("before_first_frame_ms=%lld startup_ms=%lld root_ms=%lld\n",
                    static_cast<long long>(firstFrame.elapsed()), static_cast<long long>(startupMs),
                    static_cast<long long>(firstFrame.elapsed() - startupMs));
    }
    s.step(
        QStringLiteral("splash-to-shell"), [] {},
        [&] {
            // Asks the root's navigator, because the shell's own one is looked up only after this
            // step has brought the shell up.
            QObject* nav = root.root ? root.root->property("navigator").value<QObject*>() : nullptr;
            return routeOf(nav) == QLatin1String("/");
        });
    // The first polls and the home screen's device list settle in.
    s.step(
        QStringLiteral("start-up-polls"), [] {}, [] { return false; }, 2500);

    // The shell's own navigator where the desktop shell has one, else the root's.
    QObject* nav = shellNavigator(qml, root.root);
    if (!nav)
        nav = root.root->property("navigator").value<QObject*>();
    auto* rootItem = qobject_cast<QQuickItem*>(root.root);
    // Kept as the place that pairing-close waits to return to.
    const QString homeRoute = routeOf(nav);
    s.route = [nav] { return routeOf(nav); };
    if (!skipStart) {
        QObject* pairing = nullptr;
        s.step(
            QStringLiteral("pairing-open"),
            [&] {
                const QVariantMap arg{{QStringLiteral("peerId"), QStringLiteral("mock-1")},
                                      {QStringLiteral("peerName"), QStringLiteral("Mock Peer")}};
                // If the push gives no page, pairing stays null, the condition below cannot hold
                // and the step runs to its limit.
                auto* p = push(nav, QStringLiteral("/pairing"), arg).value<QObject*>();
                pairing = p ? p->property("screenItem").value<QObject*>() : nullptr;
            },
            [&] {
                QObject* c = pairing ? pairing->property("controller").value<QObject*>() : nullptr;
                return c && c->property("sas").toString().size() == 6;
            });
        s.step(
            QStringLiteral("pairing-wait"), [] {}, [] { return false; }, 2000);
        s.step(
            QStringLiteral("pairing-close"), [&] { QMetaObject::invokeMethod(pairing, "back"); },
            [&] { return routeOf(nav) == homeRoute; });
    }
    std::printf("startup_longest_stall_ms=%lld\n", static_cast<long long>(s.worst));

    const QString folder = home.filePath(QStringLiteral("batch"));
    const QString inboxRoot = home.filePath(QStringLiteral("inbox"));
    int round = 0;
    QList<std::pair<int, qint64>> table;
    for (const int files : sizes) {
        // Makes the ids differ between rounds, send-1 then send-2, even when the same size is
        // given twice.
        ++round;
        s.sizeWorst = 0;
        s.sizeWorstStep.clear();
        const QString tag = QString::number(files);
        // The sender's files exist.
        const QString source = folder + u'/' + tag;
        QDir().mkpath(source);
        Batch b;
        b.files = files;
        b.durationMs = seconds * 1000;
        b.sourceDir = source;
        // Every file here gets 1,000 bytes, archive.bin too; the sizes shown by the UI come from
        // Batch and not from the disk.
        for (int i = 0; i < files; ++i) {
            QFile f(source + u'/' + b.name(i));
            if (f.open(QIODevice::WriteOnly))
                f.write(QByteArray(1000, 'x'));
        }

        // ---- send ----
        b.id = QStringLiteral("send-%1").arg(round);
        b.inbound = false;
        b.inboxDir = inboxRoot;
        b.offered = false;
        // A send has no offer to answer, so it runs from the moment play() is called.
        b.accepted = true;
        // Declared outside the steps because the windows stay open across several of them, and the
        // receive part uses the same two pointers again.
        std::unique_ptr<SideWindow> progress, queue;
        s.step(
            QStringLiteral("send-%1-start").arg(tag),
            [&] {
                // The batch, the tab and both windows are started within the action, so the time
                // to build these screens counts as part of the stall.
                engine->play(b);
                selectTab(rootItem, 1);
                progress = std::make_unique<SideWindow>(
                    qml, "import QtQuick\nimport Corvane.Transfer\nTransferProgressScreen {}\n",
                    800, 760);
                queue = std::make_unique<SideWindow>(
                    qml, "import QtQuick\nimport Corvane.Transfer\nQueueScreen {}\n", 480, 760);
            },
            [&] {
                // The centre shows the batch in the shell.
                return ctx->session->snapshot() &&
                       ctx->session->snapshot()->phase == TransferPhase::transferring &&
                       findNamed(rootItem, QStringLiteral("desktopLayout"));
            });
        auto reachedHalf = [&] {
            const auto& snap = ctx->session->snapshot();
            return snap && (snap->phase == TransferPhase::completed || snap->progress >= 0.5);
        };
        // The run is split at the half so that the screenshots can be taken between two steps. The
        // limit is the batch's duration plus 20 s, 30 s for a 10 s batch, to leave room for the
        // polling interval and for stalls.
        s.step(
            QStringLiteral("send-%1-run-half").arg(tag), [] {}, reachedHalf, b.durationMs + 20000);
        if (!shots.isEmpty()) {
            QDir().mkpath(shots);
            for (const char* lang : {"en", "zh"})
                for (const char* theme : {"light", "dark"}) {
                    // Two languages by two themes by three windows make 12 pictures for each size.
                    // The wait of 300 ms lets the open windows take on the new settings before
                    // they are grabbed.
                    ctx->settings->setLocaleTag(QLatin1String(lang));
                    ctx->settings->setThemeModeName(QLatin1String(theme));
                    runUntil([] { return false; }, 300, 0);
                    const QString suffix = QStringLiteral("%1-%2-%3.png")
                                               .arg(tag, QLatin1String(lang), QLatin1String(theme));
                    window.grabWindow().save(shots + QStringLiteral("/centre-") + suffix);
                    progress->window.grabWindow().save(shots + QStringLiteral("/progress-") +
                                                       suffix);
                    queue->window.grabWindow().save(shots + QStringLiteral("/queue-") + suffix);
                }
            // Without this the remaining steps would run with the last pair of the loop, Chinese
            // and dark.
            ctx->settings->setLocaleTag(QStringLiteral("en"));
            ctx->settings->setThemeModeName(QStringLiteral("light"));
        }
        s.step(
            QStringLiteral("send-%1-run").arg(tag), [] {},
            [&] {
                return ctx->session->snapshot() &&
                       ctx->session->snapshot()->phase == TransferPhase::completed;
            },
            b.durationMs + 20000);
        s.step(
            QStringLiteral("send-%1-history-batch").arg(tag),
            [&] {
                const auto items = ctx->history->items();
                // With no history entry no page is opened, and the step only waits out its 1.5 s.
                // Otherwise the first entry is taken to be the batch that has just ended.
                if (items.isEmpty())
                    return;
                const QVariantMap arg{
                    {QStringLiteral("kind"), QStringLiteral("TransferHistoryEntry")},
                    {QStringLiteral("names"), items.first().fileNames},
                    {QStringLiteral("endedAt"), items.first().time},
                    {QStringLiteral("title"), items.first().title}};
                push(nav, QStringLiteral("/history-batch"), arg);
            },
            [] { return false; }, 1500);
        // Closed between two steps, so taking the windows down is not timed.
        progress.reset();
        queue.reset();
        engine->stopPlaying();
        s.step(
            QStringLiteral("send-%1-idle").arg(tag),
            [&] {
                QMetaObject::invokeMethod(nav, "maybePop");
                selectTab(rootItem, 0);
            },
            [&] {
                // The receive must begin from an idle session, or its conditions could be met by
                // what is left of the send.
                return !ctx->session->snapshot() ||
                       ctx->session->snapshot()->phase == TransferPhase::idle;
            },
            5000);

        // ---- receive ----
        Batch r = b;
        r.id = QStringLiteral("recv-%1").arg(round);
        r.inbound = true;
        // One inbox folder for each size, so files of different batch sizes do not mix.
        r.inboxDir = inboxRoot + u'/' + tag;
        QDir().mkpath(r.inboxDir);
        r.offered = true;
        r.accepted = false;
        QObject* request = nullptr;
        s.step(
            QStringLiteral("recv-%1-offer").arg(tag), [&] { engine->play(r); },
            [&] {
                // The request opens as the prompt host opens it, once the
                // session shows the offer.
                const auto& st = ctx->session->status();
                // The condition is tried repeatedly and acts as well as checks. It pushes the page
                // only while another route is showing, so a request that is already open is not
                // opened twice.
                if (routeOf(nav) != QLatin1String("/receive") && st && st->inboundOfferPending)
                    push(nav, QStringLiteral("/receive"));
                if (routeOf(nav) != QLatin1String("/receive"))
                    return false;
                // Stays null until the page has its screen, and the wait goes on until then. The
                // accept step reads its controller from here.
                request = topScreen(nav);
                return request != nullptr;
            });
        s.step(
            QStringLiteral("recv-%1-offer-wait").arg(tag), [] {}, [] { return false; }, 2000);
        s.step(
            QStringLiteral("recv-%1-accept").arg(tag),
            [&] {
                QObject* c = request ? request->property("controller").value<QObject*>() : nullptr;
                if (c)
                    QMetaObject::invokeMethod(c, "accept");
            },
            [&] {
                // Both are needed: the request page must be gone and the shell's layout must be
                // visible again.
                return routeOf(nav) != QLatin1String("/receive") &&
                       findNamed(rootItem, QStringLiteral("desktopLayout"));
            });
        s.step(
            QStringLiteral("recv-%1-run").arg(tag),
            [&] {
                // Built after the accept, so the batch is already running when these windows open.
                progress = std::make_unique<SideWindow>(
                    qml, "import QtQuick\nimport Corvane.Transfer\nTransferProgressScreen {}\n",
                    800, 760);
                queue = std::make_unique<SideWindow>(
                    qml, "import QtQuick\nimport Corvane.Transfer\nQueueScreen {}\n", 480, 760);
            },
            [&] {
                return ctx->session->snapshot() &&
                       ctx->session->snapshot()->phase == TransferPhase::completed;
            },
            r.durationMs + 20000);
        // The finished screen: the receive export copies the batch to the
        // receive folder, and the screen names where it went.
        QObject* ctl = progress->item->property("controller").value<QObject*>();
        s.step(
            QStringLiteral("recv-%1-finished").arg(tag), [] {},
            [&] { return ctl && !ctl->property("openPath").toString().isEmpty(); }, 30000);
        s.step(
            QStringLiteral("recv-%1-open-file").arg(tag),
            [&] {
                // Read again here, as the step before may have run out of time with the path still
                // empty.
                const QString path = ctl ? ctl->property("openPath").toString() : QString();
                QMetaObject::invokeMethod(progress->item, "openFile", Q_ARG(QVariant, path));
            },
            [] { return false; }, 1500);
        // The screen goes with its window, so neither ctl nor the item may be used after this
        // line.
        progress.reset();
        queue.reset();
        engine->stopPlaying();
        s.step(
            QStringLiteral("recv-%1-idle").arg(tag), [&] { selectTab(rootItem, 0); },
            [&] {
                // Brings the session back to idle, which the next size's send starts from.
                return !ctx->session->snapshot() ||
                       ctx->session->snapshot()->phase == TransferPhase::idle;
            },
            5000);
        std::printf("files=%d longest_stall_ms=%lld worst_step=%s\n", files,
                    static_cast<long long>(s.sizeWorst), qPrintable(s.sizeWorstStep));
        std::fflush(stdout);
        table << std::pair{files, s.sizeWorst};
    }
    for (const auto& [files, worst] : table)
        std::printf("summary files=%d longest_stall_ms=%lld\n", files,
                    static_cast<long long>(worst));
    std::printf("longest_stall_ms=%lld\n", static_cast<long long>(s.worst));
    // Order matters from here on: the session is shut down first, then the root is deleted while
    // ctx, the window and the QML engine, which it still refers to, are alive. Those go when main
    // returns.
    ctx->session->dispose();
    delete root.root;
    return 0;
}
