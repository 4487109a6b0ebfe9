/*
 * Drives the receive, progress and file preview controllers, plus the opening of received files,
 * without a window or a real engine. The receive and progress tests put values into a
 * RecordingEngine, call the controller directly and then compare its state with the calls the
 * engine logged. Timers are switched off where a test steps time or polling by hand, and ready
 * futures let many checks follow the call at once. The preview tests write real files into
 * temporary directories, because loading, type detection and permissions depend on the disk.
 */
#include <QDir>
#include <QFile>
#include <QJSEngine>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <condition_variable>
#include <mutex>

#include "core/services/platform_services.h"
#include "core/settings/app_settings.h"
#include "file_preview_controller.h"
#include "preview_text.h"
#include "receive_request_controller.h"
#include "recording_engine.h"
#include "transfer_files.h"
#include "transfer_progress_controller.h"

using namespace crvn::ui;
using crvn::ui::testing::RecordingEngine;

namespace {

// Builds a status with one pending inbound offer. The peer id is fixed to "peer-1", so two offers
// differ by name and size, and the mark for photo.jpg with 2516582 bytes reads
// "peer-1:photo.jpg:2516582".
EngineStatus offer(const QString& name, qint64 bytes,
                   const QString& peer = QStringLiteral("Alice")) {
    EngineStatus s;
    s.inboundOfferPending = true;
    s.inboundOfferName = name;
    s.inboundOfferBytes = bytes;
    s.inboundOfferPeerId = QStringLiteral("peer-1");
    s.inboundOfferPeerName = peer;
    return s;
}

// A receive screen's controller over a recording engine; the session's
// latest status is `latest`, the marks land in `marked`.
struct ReceiveFixture {
    // The engine and the other state are declared before `ctl`, so they are destroyed after it;
    // the controller holds a pointer to the engine and callbacks that read these members.
    RecordingEngine engine;
    std::optional<EngineStatus> latest;
    std::optional<TransferSnapshot> snap;
    QStringList marked;
    ReceiveRequestController ctl;

    explicit ReceiveFixture(std::optional<EngineStatus> status,
                            std::optional<TransferSnapshot> snapshot = std::nullopt)
        : latest(std::move(status)), snap(std::move(snapshot)) {
        // The engine's own answer and the session's latest status are separate sources that start
        // out equal. A test that changes the offer later has to change both `engine.statusValue`
        // and `latest`.
        if (latest)
            engine.statusValue = *latest;
        // With automatic ticking off, the countdown moves only when a test calls tick(), so sixty
        // seconds pass without waiting.
        ctl.setAutoTick(false);
        ctl.setCloseDelayMs(0);
        ReceiveRequestController::Seams seams;
        seams.engine = &engine;
        // The callbacks capture `this` and read the members at the time of the call, so a test can
        // change `latest` after construction. The fixture must therefore stay at one address.
        seams.latestStatus = [this] { return latest; };
        seams.latestSnapshot = [this] { return snap; };
        seams.markHandled = [this](const QString& k) { marked << k; };
        ctl.setSeams(std::move(seams));
        // Started last, once the seams are in place, so a test sees the controller already showing
        // the offer when the constructor returns.
        ctl.start();
    }
};

// The bytes are flushed when `f` is destroyed on return, so the caller can load the returned path
// straight away.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
}

// Loads a preview and waits for the text read that runs off the UI thread.
void loadAndWait(FilePreviewController& c) {
    // The spy is attached before load(), so a change that comes quickly is not missed. When the
    // load has finished by the time load() returns, there is nothing to wait for and the wait is
    // skipped.
    QSignalSpy spy(&c, &FilePreviewController::stateChanged);
    c.load();
    if (c.loading())
        QVERIFY(spy.wait(10000));
    // One stateChanged has to be enough to end the loading state. A failed QVERIFY returns from
    // this helper only; the calling test goes on with its next line.
    QVERIFY(!c.loading());
}

}  // namespace

// Qt Test runs each private slot as a test, and a slot with a matching `_data` slot once per row.
// The slots build their own engine and controllers, so they do not depend on the order they run
// in.
class TransferControllerTest : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    // Walks the countdown across its two borders: 45 ticks leave 15 seconds, which is not yet
    // urgent, the 46th leaves 14, which is, and the 60th reaches zero and turns "incoming" into
    // "timeout".
    void countdownDeclinesOnceAfterSixtySeconds() {
        ReceiveFixture f(offer(QStringLiteral("photo.jpg"), 2516582));
        QCOMPARE(f.ctl.secondsLeft(), 60);
        // 2516582 bytes divided by 1048576 is just under 2.4, so sizes count in units of 1024.
        QCOMPARE(f.ctl.sizeText(), QStringLiteral("2.4 MB"));
        for (int i = 0; i < 45; ++i)
            f.ctl.tick();
        QCOMPARE(f.ctl.secondsLeft(), 15);
        QVERIFY(!f.ctl.urgent());
        f.ctl.tick();
        QCOMPARE(f.ctl.secondsLeft(), 14);
        QVERIFY(f.ctl.urgent());
        for (int i = 0; i < 13; ++i)
            f.ctl.tick();
        QCOMPARE(f.ctl.secondsLeft(), 1);
        QCOMPARE(f.ctl.stateName(), QStringLiteral("incoming"));
        f.ctl.tick();
        QCOMPARE(f.ctl.stateName(), QStringLiteral("timeout"));
        // One tick past the end must change nothing: the log still holds a single reject and the
        // offer is marked once.
        f.ctl.tick();
        QCOMPARE(f.engine.calls, QStringList{QStringLiteral("reject")});
        QCOMPARE(f.marked, QStringList{QStringLiteral("peer-1:photo.jpg:2516582")});
    }

    // The offer names its first file; the receiver is asked about the
    // whole batch, whose figures the waiting inbound session carries.
    void offerShowsTheWholeBatch_data() {
        QTest::addColumn<bool>("withSnapshot");
        QTest::addColumn<QString>("otherPeer");
        QTest::addColumn<qint64>("files");
        QTest::addColumn<QString>("size");
        // 536870912 bytes are 512 times 1048576, hence "512.0 MB"; the offer's own 1000 bytes
        // would show as "1000 B", which is what the other two rows expect.
        QTest::newRow("the batch of 501") << true << QString() << qint64(501) << "512.0 MB";
        QTest::newRow("another peer's session is not this offer")
            << true << QStringLiteral("peer-2") << qint64(1) << "1000 B";
        QTest::newRow("no snapshot yet: the first file")
            << false << QString() << qint64(1) << "1000 B";
    }
    void offerShowsTheWholeBatch() {
        QFETCH(bool, withSnapshot);
        QFETCH(QString, otherPeer);
        QFETCH(qint64, files);
        QFETCH(QString, size);
        std::optional<TransferSnapshot> snap;
        if (withSnapshot) {
            snap.emplace();
            snap->phase = TransferPhase::preparing;
            // A send of this device's own runs beside the offer.
            TransferSessionSnap out;
            // Put first in the list and given different figures (3 files, 9000 bytes), so a
            // controller that took the first session without checking its direction would show the
            // wrong batch.
            out.direction = QStringLiteral("outbound");
            out.phase = TransferPhase::transferring;
            out.fileCount = 3;
            out.totalBytes = 9000;
            TransferSessionSnap in;
            in.direction = QStringLiteral("inbound");
            in.phase = TransferPhase::preparing;
            // The session counts as this offer's only when its peer id matches the "peer-1" set by
            // offer(). With "peer-2" the controller falls back to one file and the offer's own
            // size.
            in.peerId = otherPeer.isEmpty() ? QStringLiteral("peer-1") : otherPeer;
            in.fileCount = 501;
            in.totalBytes = 536870912;
            snap->sessions = {out, in};
        }
        ReceiveFixture f(offer(QStringLiteral("photo-000.jpg"), 1000), snap);
        // The name stays that of the first file in every row; only the count and the size come
        // from the session.
        QCOMPARE(f.ctl.fileName(), QStringLiteral("photo-000.jpg"));
        QCOMPARE(f.ctl.batchFiles(), files);
        QCOMPARE(f.ctl.batchSizeText(), size);
    }

    // Keeps the engine's answer pending to look at the time between the user's tap and the result,
    // when further input must not send a second answer.
    void acceptAnswersOnceAndNavigates() {
        ReceiveFixture f(offer(QStringLiteral("a.txt"), 1536));
        QSignalSpy nav(&f.ctl, &ReceiveRequestController::acceptedNavigate);
        f.engine.holdNext = true;
        f.ctl.accept();
        QCOMPARE(f.ctl.stateName(), QStringLiteral("accepting"));
        // All three arrive while the state is "accepting" and must be ignored; otherwise the log
        // below would hold more than the one "accept".
        f.ctl.accept();
        f.ctl.reject();
        f.ctl.tick();
        QVERIFY(f.marked.isEmpty());  // marked only once the engine answered
        f.engine.release();
        // The navigation is awaited with a retry, since it need not have happened by the time
        // release() returns.
        QTRY_COMPARE(nav.count(), 1);
        QCOMPARE(f.engine.calls, QStringList{QStringLiteral("accept")});
        QCOMPARE(f.marked.size(), 1);
    }

    // Going back on an unanswered offer counts as declining it: willPop() refuses to close the
    // page, sends the reject, and closeRequested follows once that is done.
    void backWhileWaitingRejectsAndCloses() {
        ReceiveFixture f(offer(QStringLiteral("a.txt"), 10));
        QSignalSpy closing(&f.ctl, &ReceiveRequestController::closeRequested);
        QVERIFY(!f.ctl.willPop());
        QCOMPARE(f.ctl.stateName(), QStringLiteral("rejecting"));
        QVERIFY(closing.wait(5000));
        QCOMPARE(f.engine.calls, QStringList{QStringLiteral("reject")});
        QVERIFY(f.ctl.willPop());  // declined: the page may close now
    }

    void failedAcceptKeepsWaitingUnmarked() {
        ReceiveFixture f(offer(QStringLiteral("a.txt"), 10));
        QSignalSpy nav(&f.ctl, &ReceiveRequestController::acceptedNavigate);
        f.engine.failCall = QStringLiteral("accept");
        f.ctl.accept();
        // The failure leaves the state at "accepting" with no navigation and no mark, so the offer
        // is not recorded as handled. willPop() still returns true, so the user is not locked into
        // the page.
        QCOMPARE(f.ctl.stateName(), QStringLiteral("accepting"));
        QCOMPARE(nav.count(), 0);
        QVERIFY(f.marked.isEmpty());
        QVERIFY(f.ctl.willPop());
    }

    // The engine accepts whatever offer is pending; the screen answers only
    // for the offer it showed.
    void anotherOfferPendingIsNotAnswered_data() {
        QTest::addColumn<bool>("accepting");
        QTest::newRow("accept") << true;
        QTest::newRow("reject") << false;
    }
    void anotherOfferPendingIsNotAnswered() {
        QFETCH(bool, accepting);
        ReceiveFixture f(offer(QStringLiteral("shown.txt"), 10));
        // Both sources now name other.exe while the screen was opened for shown.txt, so neither
        // the session's status nor the engine's can make the answer look valid.
        f.engine.statusValue = offer(QStringLiteral("other.exe"), 99);
        f.latest = f.engine.statusValue;
        f.ctl.refreshOfferSlot();
        // The other offer is not shown under this screen's key either.
        QCOMPARE(f.ctl.fileName(), QString());
        if (accepting)
            f.ctl.accept();
        else
            f.ctl.reject();
        QVERIFY(f.engine.calls.isEmpty());
        // The two answers end differently though neither reaches the engine: an accept reports the
        // offer as "gone", while a reject goes to "rejecting" as it would for the user's own
        // offer.
        QCOMPARE(f.ctl.stateName(),
                 accepting ? QStringLiteral("gone") : QStringLiteral("rejecting"));
    }

    // A controller opened without a status has no offer to hold on to, so the first one that
    // arrives becomes the one it shows and answers, unlike a replacement for an offer already
    // shown.
    void noStatusAtOpenShowsTheFirstOffer() {
        ReceiveFixture f(std::nullopt);
        QCOMPARE(f.ctl.peerName(), QString());
        f.latest = offer(QStringLiteral("late.txt"), 0, QString());
        f.engine.statusValue = *f.latest;
        f.ctl.refreshOfferSlot();
        QCOMPARE(f.ctl.fileName(), QStringLiteral("late.txt"));
        QCOMPARE(f.ctl.sizeText(), QString());  // 0 bytes: no size
        f.ctl.accept();
        QCOMPARE(f.engine.calls, QStringList{QStringLiteral("accept")});
    }

    // The export is replaced by a counter with a fixed result, which shows how often the
    // controller asks for it as the snapshot goes from transferring to completed.
    void completedReceiveExportsOnceAndStopsPolling() {
        RecordingEngine engine;
        int exports = 0;
        TransferProgressController ctl;
        ctl.setAutoPoll(false);
        ctl.setEngine(&engine);
        ctl.setReceiveExport([&](const TransferSnapshot&, bool) {
            ++exports;
            ReceiveExportResult r;
            r.savedPaths = {QStringLiteral("/home/u/Downloads/a.txt"),
                            QStringLiteral("/home/u/Downloads/b.txt")};
            return QtFuture::makeReadyFuture(r);
        });
        engine.snapshotValue.phase = TransferPhase::transferring;
        ctl.start();
        QCOMPARE(ctl.view(), QStringLiteral("active"));
        engine.snapshotValue.phase = TransferPhase::completed;
        engine.snapshotValue.fileCount = 2;
        engine.snapshotValue.receiveInboxDir = QStringLiteral("/data/inbox");
        engine.snapshotValue.sessionPaths = {QStringLiteral("/data/inbox/a.txt"),
                                             QStringLiteral("/data/inbox/b.txt")};
        // Three reloads read the same completed snapshot, as repeated polls would, yet the files
        // may be exported only once.
        ctl.reload();
        ctl.reload();
        ctl.reload();
        QCOMPARE(exports, 1);
        QCOMPARE(ctl.view(), QStringLiteral("completed"));
        // Both label and open path come from the export's saved paths, not from the inbox: the
        // folder of the first path with the count of 2, and the first path itself.
        QCOMPARE(ctl.savedToLabel(), QStringLiteral("/home/u/Downloads · 2"));
        QCOMPARE(ctl.saveNote(), QString());
        QCOMPARE(ctl.openPath(), QStringLiteral("/home/u/Downloads/a.txt"));
    }

    // A copy the selected folder refused says why, where the disk said so;
    // the reason belongs to that note only.
    void aRefusedCopySaysWhy_data() {
        // The enum travels through the table as an int and is cast back in the test.
        QTest::addColumn<int>("failure");
        QTest::addColumn<bool>("fallback");
        QTest::addColumn<QString>("note");
        QTest::addColumn<QString>("reasonHas");
        QTest::newRow("too large")
            << int(ReceiveDestinationFailure::fileTooLarge) << false << "selectedFailed"
            << "too large for this disk";
        QTest::newRow("disk full")
            << int(ReceiveDestinationFailure::diskFull) << false << "selectedFailed"
            << "not enough free space";
        QTest::newRow("no reason")
            << int(ReceiveDestinationFailure::other) << false << "selectedFailed"
            << "";
        // Has the same failure as the first row but a copy in the fallback folder, so the note
        // becomes "fallback" and the reason must be empty although the disk gave one.
        QTest::newRow("fell back")
            << int(ReceiveDestinationFailure::fileTooLarge) << true << "fallback"
            << "";
    }
    void aRefusedCopySaysWhy() {
        QFETCH(int, failure);
        QFETCH(bool, fallback);
        QFETCH(QString, note);
        QFETCH(QString, reasonHas);
        RecordingEngine engine;
        TransferProgressController ctl;
        ctl.setAutoPoll(false);
        ctl.setEngine(&engine);
        ctl.setReceiveExport([&](const TransferSnapshot&, bool) {
            ReceiveExportResult r;
            r.destinationError = QStringLiteral("copy refused");
            r.destinationFailure = ReceiveDestinationFailure(failure);
            r.usedFallback = fallback;
            // Only the fallback rows report a saved file; in the others the result carries an
            // error and no paths.
            if (fallback)
                r.savedPaths = {QStringLiteral("/home/u/Downloads/big.iso")};
            return QtFuture::makeReadyFuture(r);
        });
        engine.snapshotValue.phase = TransferPhase::completed;
        engine.snapshotValue.fileCount = 1;
        engine.snapshotValue.receiveInboxDir = QStringLiteral("/data/inbox");
        engine.snapshotValue.sessionPaths = {QStringLiteral("/data/inbox/big.iso")};
        engine.snapshotValue.lastReceivePath = QStringLiteral("/data/inbox/big.iso");
        // The snapshot is already completed, so start() alone has to trigger the export and take
        // in its result.
        ctl.start();
        QVERIFY(ctl.hasExportResult());
        QCOMPARE(ctl.saveNote(), note);
        if (reasonHas.isEmpty())
            QCOMPARE(ctl.saveFailureReason(), QString());
        else
            QVERIFY2(ctl.saveFailureReason().contains(reasonHas),
                     qPrintable(ctl.saveFailureReason()));
    }

    // The program's progress screen exports through the receive service the
    // session shares: a batch the session already copied is not copied again.
    void progressExportSharesTheSessionsCopy() {
        QTemporaryDir inbox, dest;
        writeFile(inbox, QStringLiteral("a.txt"), "alpha");
        AppSettings settings(nullptr);
        settings.setReceiveDirectory(dest.path(), false);
        RecordingEngine engine;
        engine.snapshotValue.phase = TransferPhase::completed;
        engine.snapshotValue.fileCount = 1;
        engine.snapshotValue.receiveInboxDir = inbox.path();
        engine.snapshotValue.sessionPaths = {inbox.filePath(QStringLiteral("a.txt"))};
        QFuture<ReceiveExportResult> bySession =
            ReceiveExportService::instance().afterTransferComplete(settings, engine.snapshotValue);
        // The session's copy must be finished before the progress controller starts, so that the
        // second request meets a batch already copied.
        QTRY_VERIFY(bySession.isFinished());

        TransferProgressController ctl;
        ctl.setAutoPoll(false);
        ctl.setEngine(&engine);
        ctl.setReceiveExport(TransferProgressController::sharedReceiveExport(&settings));
        ctl.start();
        QTRY_VERIFY(ctl.hasExportResult());
        QCOMPARE(ctl.openPath(), dest.filePath(QStringLiteral("a.txt")));
        // The listing has to match exactly: a second copy made under another name would appear as
        // an extra entry.
        QCOMPARE(QDir(dest.path()).entryList(QDir::Files), QStringList{QStringLiteral("a.txt")});
    }

    void pollingFollowsTheQueue_data() {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<int>("queued");
        QTest::addColumn<bool>("polling");
        QTest::newRow("completed, queue empty") << "completed" << 0 << false;
        QTest::newRow("failed, queue empty") << "failed" << 0 << false;
        QTest::newRow("canceled, queue empty") << "canceled" << 0 << false;
        // A finished phase stops the polling only when nothing is queued: with two files waiting,
        // another transfer can follow and the screen has to see it.
        QTest::newRow("completed, two queued") << "completed" << 2 << true;
        QTest::newRow("transferring") << "transferring" << 0 << true;
    }
    void pollingFollowsTheQueue() {
        QFETCH(QString, phase);
        QFETCH(int, queued);
        QFETCH(bool, polling);
        RecordingEngine engine;
        engine.snapshotValue.phase = parsePhase(phase);
        engine.snapshotValue.queuedFileCount = queued;
        // An outbound send: no receive export.
        engine.snapshotValue.sessionPaths = {QStringLiteral("/home/u/a.txt")};
        int exports = 0;
        TransferProgressController ctl;
        // Automatic polling is left on here, unlike in the other progress tests, because polling()
        // is the value under test; stop() ends it before the controller goes.
        ctl.setEngine(&engine);
        ctl.setReceiveExport([&](const TransferSnapshot&, bool) {
            ++exports;
            return QtFuture::makeReadyFuture(ReceiveExportResult{});
        });
        ctl.start();
        QCOMPARE(ctl.polling(), polling);
        QCOMPARE(exports, 0);
        ctl.stop();
    }

    // Each of the three actions must be followed by one fresh snapshot read, so the screen does
    // not go on showing the state from before the action.
    void wholeTransferActionsReadAgain() {
        RecordingEngine engine;
        TransferProgressController ctl;
        ctl.setAutoPoll(false);
        ctl.setEngine(&engine);
        QSignalSpy left(&ctl, &TransferProgressController::cancelDone);
        ctl.start();
        // Taken after start(), so the reads made while starting do not count towards the three
        // expected.
        const int reads = engine.snapshotReads;
        ctl.pause();
        ctl.resume();
        ctl.cancel();
        QCOMPARE(engine.calls, (QStringList{QStringLiteral("pause"), QStringLiteral("resume"),
                                            QStringLiteral("cancel")}));
        QCOMPARE(engine.snapshotReads, reads + 3);
        // Pause and resume must not emit cancelDone; the one signal belongs to cancel().
        QCOMPARE(left.count(), 1);
    }

    void savedToLabels_data() {
        QTest::addColumn<bool>("saved");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("inbox");
        QTest::addColumn<QString>("label");
        QTest::newRow("saved one") << true << 1 << "/d/a.txt"
                                   << ""
                                   << "/d/a.txt";
        // For saved files the label is a full path: the file itself when there is one, and its
        // folder with the count when there are more, so three files at /d/a.txt give "/d · 3".
        QTest::newRow("saved many") << true << 3 << "/d/a.txt"
                                    << ""
                                    << "/d · 3";
        QTest::newRow("inbox one") << false << 1 << "/x/inbox/a.txt"
                                   << ""
                                   << "inbox/a.txt";
        // For files still in the inbox the label is shortened to the last folder name, and the
        // first file's name follows the count.
        QTest::newRow("inbox many") << false << 2 << "/x/inbox/a.txt"
                                    << ""
                                    << "inbox/ · 2 · a.txt";
        // Without a file path the label comes from the last two parts of the inbox directory; with
        // neither it is empty.
        QTest::newRow("no path") << false << 0 << ""
                                 << "/data/inbox/s1"
                                 << "inbox/s1";
        QTest::newRow("nothing") << false << 0 << ""
                                 << ""
                                 << "";
    }
    void savedToLabels() {
        QFETCH(bool, saved);
        QFETCH(int, count);
        QFETCH(QString, path);
        QFETCH(QString, inbox);
        QFETCH(QString, label);
        QCOMPARE(ReceivePathDisplay::label(saved, count, path, inbox), label);
    }

    // The kind follows the last suffix without regard to case: "archive.tar.gz" is judged by "gz".
    // A name without a suffix gets "system", and so does ".gitignore", whose only dot is the
    // leading one.
    void previewKinds_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::newRow("pdf upper") << "Report.PDF"
                                   << "pdf";
        QTest::newRow("tar.gz") << "archive.tar.gz"
                                << "system";
        QTest::newRow("no dot") << "Makefile"
                                << "system";
        QTest::newRow("dot file") << ".gitignore"
                                  << "system";
        QTest::newRow("markdown") << "notes.markdown"
                                  << "markdown";
        QTest::newRow("source") << "main.cpp"
                                << "text";
        QTest::newRow("heif") << "p.HEIF"
                              << "image";
        QTest::newRow("video") << "clip.webm"
                               << "video";
        QTest::newRow("audio") << "song.oga"
                               << "audio";
    }
    void previewKinds() {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QCOMPARE(FilePreviewController::kindForName(name), kind);
    }

    void textDecoding_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("cut");
        QTest::addColumn<QString>("text");
        QTest::newRow("utf-8") << QByteArray("h\xC3\xA9llo \xE4\xB8\xAD") << false
                               << QStringLiteral("héllo 中");
        QTest::newRow("utf-8 with mark")
            << QByteArray("\xEF\xBB\xBFok") << false << QStringLiteral("ok");
        // A lone 0xE9 is not valid UTF-8, so the whole text is read as Latin-1 instead.
        QTest::newRow("latin-1") << QByteArray("caf\xE9") << false << QStringLiteral("café");
        // The last two bytes begin a three-byte character. Because `cut` is true they are dropped
        // as an effect of the cut; without that rule they would count as invalid UTF-8, and the
        // whole text would be misread.
        QTest::newRow("cut inside a character")
            << QByteArray("ab\xE4\xB8") << true << QStringLiteral("ab");
        // The length is given because the literal contains zero bytes, at which QByteArray would
        // otherwise stop.
        QTest::newRow("utf-16le with mark")
            << QByteArray("\xFF\xFEh\0i\0", 6) << false << QStringLiteral("hi");
        // Only the first mark is one; a second is the text's own character.
        QTest::newRow("utf-8 with two marks") << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBFok") << false
                                              << QChar(0xFEFF) + QStringLiteral("ok");
        QTest::newRow("utf-16le with two marks")
            << QByteArray("\xFF\xFE\xFF\xFEh\0", 6) << false << QChar(0xFEFF) + QStringLiteral("h");
    }
    void textDecoding() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, cut);
        QFETCH(QString, text);
        QCOMPARE(FilePreviewController::decodeText(bytes, cut), text);
    }

    // The two sizes lie on either side of the limit: 1048576 bytes are shown whole, and one more
    // byte sets the truncated flag.
    void textIsCutAtOneMebibyte_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("truncated");
        QTest::newRow("exactly 1 MiB") << 1048576 << false;
        QTest::newRow("one byte more") << 1048577 << true;
    }
    void textIsCutAtOneMebibyte() {
        QFETCH(int, size);
        QFETCH(bool, truncated);
        QTemporaryDir dir;
        FilePreviewController c;
        c.setPath(writeFile(dir, QStringLiteral("big.txt"), QByteArray(size, 'x')));
        loadAndWait(c);
        QCOMPARE(c.truncated(), truncated);
        // The same in both rows: the extra byte is left out of the text, not merely reported.
        QCOMPARE(c.text().size(), 1048576);
        QVERIFY(!c.failed());
    }

    void unreadableAndMissingFiles() {
        QTemporaryDir dir;
        FilePreviewController folder;
        folder.setPath(dir.path());
        folder.load();
        // A directory exists but is not a file that can be shown, so it is reported as missing,
        // and without any background read to wait for.
        QVERIFY(folder.missing());
        // Opens, then every read fails: an error, never an endless wait.
        FilePreviewController unreadable;
        unreadable.setPath(QStringLiteral("/proc/self/mem"));
        QVERIFY(QFileInfo(QStringLiteral("/proc/self/mem")).isFile());
        // The preview kind comes from the name, and a name without a suffix is not read as text.
        // The link lends the file a .txt name, so the load reaches the failing read.
        QVERIFY(
            QFile::link(QStringLiteral("/proc/self/mem"), dir.filePath(QStringLiteral("mem.txt"))));
        unreadable.setPath(dir.filePath(QStringLiteral("mem.txt")));
        loadAndWait(unreadable);
        QVERIFY(unreadable.failed());
    }

    // Received files never carry the exec bit: what can run is told by its type.
    void launchableFilesAsk_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("executable");
        QTest::addColumn<bool>("asks");
        // The literal is split after \x7F because the E of "ELF" is a hex digit and would be taken
        // into the escape. The explicit length keeps the zero bytes.
        const QByteArray elf(
            "\x7F"
            "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x3E\0",
            20);
        QTest::newRow("shell script") << "install.sh" << QByteArray("echo hi\n") << false << true;
        QTest::newRow("python") << "tool.py" << QByteArray("print(1)\n") << false << true;
        // Starts with the same four bytes as the zip archive further down, which does not ask;
        // here the suffix decides.
        QTest::newRow("java archive") << "app.jar" << QByteArray("PK\x03\x04", 4) << false << true;
        QTest::newRow("windows program")
            << "setup.exe" << QByteArray("MZ\x90\0", 4) << false << true;
        QTest::newRow("app image") << "Tool-x86_64.AppImage" << elf << false << true;
        QTest::newRow("launcher") << "app.DESKTOP" << QByteArray("[Desktop Entry]\n") << false
                                  << true;
        QTest::newRow("batch") << "run.BAT" << QByteArray("@echo off\n") << false << true;
        QTest::newRow("debian package") << "tool.deb" << QByteArray("!<arch>\n") << false << true;
        // With no suffix to go by, the content has to give the program away; the script row below
        // does the same with its "#!" line.
        QTest::newRow("elf without a suffix") << "tool" << elf << false << true;
        QTest::newRow("script without a suffix")
            << "setup" << QByteArray("#!/bin/sh\necho hi\n") << false << true;
        // Neither the name nor the content marks this as a program, so the permission alone must
        // be enough to ask.
        QTest::newRow("exec bit") << "data.bin2" << QByteArray("x") << true << true;
        QTest::newRow("plain text") << "notes.txt" << QByteArray("hello\n") << false << false;
        // Only the last suffix counts, so the "sh" in the middle does not make it a script.
        QTest::newRow("script named as text")
            << "notes.sh.txt" << QByteArray("echo hi\n") << false << false;
        QTest::newRow("picture") << "photo.jpg" << QByteArray("\xFF\xD8\xFF\xE0", 4) << false
                                 << false;
        QTest::newRow("document") << "report.pdf" << QByteArray("%PDF-1.4\n") << false << false;
        QTest::newRow("zip archive")
            << "photos.zip" << QByteArray("PK\x03\x04", 4) << false << false;
        QTest::newRow("unknown bytes")
            << "blob" << QByteArray("\x01\x02\x03 plain", 9) << false << false;
    }
    void launchableFilesAsk() {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(bool, executable);
        QFETCH(bool, asks);
        QTemporaryDir dir;
        const QString path = writeFile(dir, name, content);
        // The permissions are set outright for the rows without the exec bit, so the result does
        // not depend on the defaults of the machine running the test.
        QFile::setPermissions(path, executable ? QFile::permissions(path) | QFileDevice::ExeOwner
                                               : QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QCOMPARE(FilePreviewController::isLaunchable(path), asks);
        // The check behind the page's question must agree with isLaunchable() for every row, or a
        // file could be opened without being asked about.
        QCOMPARE(TransferFiles().needsConfirm(path), asks);
    }

    // No text, however it is made, reaches the page as one long block.
    void previewTextIsCutIntoBlocks_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("markdown");
        QTest::addColumn<QString>("form");
        QTest::addColumn<bool>("linesCut");
        QTest::addColumn<bool>("hexCut");
        QByteArray log;
        // Many short, differing lines add up to the full size, so no single line needs cutting
        // even though the text as a whole is as large as in the first row.
        for (int i = 0; log.size() < 1048576; ++i)
            log +=
                "2026-12-16T01:00:00Z INFO request " + QByteArray::number(i) + " served in 3 ms\n";
        // The last line overshoots the limit, so the log is trimmed to exactly 1 MiB.
        log.truncate(1048576);
        QByteArray nul(1048576, '\0');
        QTest::newRow("one 1 MiB line")
            << QByteArray(1048576, 'a') << false << "text" << true << false;
        QTest::newRow("first MiB all NUL") << nul << false << "binary" << false << true;
        QTest::newRow("1 MiB log") << log << false << "text" << false << false;
        QTest::newRow("1 MiB markdown line")
            << QByteArray(1048576, 'm') << true << "markdown" << true << false;
        QTest::newRow("UTF-16 text")
            << QByteArray("\xFF\xFEh\0i\0", 6) << false << "text" << false << false;
    }
    void previewTextIsCutIntoBlocks() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, markdown);
        QFETCH(QString, form);
        QFETCH(bool, linesCut);
        QFETCH(bool, hexCut);
        const PreviewText shown = PreviewText::prepare(bytes, false, markdown);
        // Indexed by the numeric value of the form, so the order here must match the order of the
        // enum.
        static const char* const kForms[] = {"text", "markdown", "binary"};
        QCOMPARE(QString::fromLatin1(kForms[int(shown.form)]), form);
        QCOMPARE(shown.linesCut, linesCut);
        QCOMPARE(shown.hexCut, hexCut);
        QVERIFY(!shown.blocks.isEmpty());
        for (const QString& b : shown.blocks) {
            // Markdown is left out of the length limit, since its blocks hold HTML, whose tags add
            // characters. The slack of 2 for the others equals the length of the " …" mark put on
            // a cut line.
            if (shown.form != PreviewText::Form::markdown)
                QVERIFY(b.size() <= PreviewText::kBlockChars + 2);
            QVERIFY(b.count(u'\n') < PreviewText::kBlockLines + 40);  // HTML adds a few lines
        }
    }

    void previewBinaryShowsHex() {
        // 19 bytes make one full row of 16 and a second of 3. The literal is split after \x01
        // because the letters A to F would be read as part of the escape.
        const QStringList lines =
            PreviewText::hexDumpLines(QByteArray("\0\x01"
                                                 "ABCDEFGHIJKLMNOPQ",
                                                 19));
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0],
                 QStringLiteral("00000000  00 01 41 42 43 44 45 46  47 48 49 4a 4b 4c 4d 4e "
                                "|..ABCDEFGHIJKLMN|"));
        // The offset is in hex, so the second row starts at 00000010, which is 16. Its text column
        // is not padded and ends right after the three characters.
        QVERIFY(lines[1].startsWith(QStringLiteral("00000010  4f 50 51 ")));
        QVERIFY(lines[1].endsWith(QStringLiteral("|OPQ|")));
        // A long line keeps its start and says it was cut.
        const PreviewText t =
            PreviewText::prepare("short\n" + QByteArray(5000, 'z') + "\nend\n", false, false);
        QCOMPARE(t.blocks.size(), 1);
        const QStringList shownLines = t.blocks[0].split(u'\n');
        // Three lines and not four: the newline at the end of the text does not produce an empty
        // last line.
        QCOMPARE(shownLines.size(), 3);
        QCOMPARE(shownLines[1], QString(PreviewText::kMaxLineChars, u'z') + QStringLiteral(" …"));
        QCOMPARE(shownLines[2], QStringLiteral("end"));
    }

    // Takes the binary case through the whole path, from a file on disk to the block model, where
    // the tests above call PreviewText directly.
    void previewLoadsBlocks() {
        QTemporaryDir dir;
        FilePreviewController c;
        // Twice the read limit and all zero bytes, so the file is cut by size, recognised as
        // binary, and then cut again by the limit on the hex dump.
        QByteArray sparseStart(2 * 1048576, '\0');
        c.setPath(writeFile(dir, QStringLiteral("disk.log"), sparseStart));
        loadAndWait(c);
        QCOMPARE(c.textForm(), QStringLiteral("binary"));
        QVERIFY(c.truncated());
        QVERIFY(c.hexCut());
        // A dump row covers 16 bytes, so the dump limit divided by 16 gives the rows, and those
        // divided by the lines per block give the blocks.
        QCOMPARE(c.blocks()->rowCount(),
                 int(PreviewText::kHexDumpBytes / 16 / PreviewText::kBlockLines));
        QVERIFY(c.blockTexts().first().startsWith(QStringLiteral("00000000  00 00")));
    }

    void markdownFetchesNothingRemote() {
        const QString html = FilePreviewController::markdownToSafeHtml(
            QStringLiteral("# T\n\n![x](https://example.com/t.png) ![y](local.png)\n\n<img "
                           "src=\"http://e.com/a.png\">\n\n[l](https://e.com)\n"));
        QVERIFY(!html.contains(QStringLiteral("example.com")));
        // Covers every source of an image at once: the remote one, the local one and the raw HTML
        // tag. A link loses its target too, so the page has nothing to fetch or follow.
        QVERIFY(!html.contains(QStringLiteral("<img")));
        QVERIFY(!html.contains(QStringLiteral("href")));
        QVERIFY(html.contains(QStringLiteral("&lt;img")));  // raw HTML shows as text
        QVERIFY(html.contains(QStringLiteral(">T<")));
    }

    // Starting the system's launcher forks the process, which freezes the
    // window of a large one: it starts off the UI thread, and its answer
    // comes back to the screen that asked while that screen is still there.
    void openingLaunchesOffTheUiThread_data() {
        QTest::addColumn<bool>("opened");
        QTest::addColumn<bool>("screenGoes");
        QTest::newRow("started") << true << false;
        QTest::newRow("no application") << false << false;
        QTest::newRow("screen closed first") << false << true;
    }
    void openingLaunchesOffTheUiThread() {
        QFETCH(bool, opened);
        QFETCH(bool, screenGoes);
        // Shared by the test and the launcher's thread, with all fields guarded by `m`. The
        // launcher records the call and then sleeps on `cv` until the test sets `released`.
        struct Gate {
            std::mutex m;
            std::condition_variable cv;
            bool released = false;
            bool onUiThread = false;
            QList<QUrl> urls;
        };
        auto gate = std::make_shared<Gate>();
        QThread* ui = QThread::currentThread();
        // The gate is captured as a shared pointer, so it lives as long as the launcher function
        // does, whichever side finishes last.
        SystemOpenFileService service([gate, ui, opened](const QUrl& url) {
            std::unique_lock lock(gate->m);
            gate->urls << url;
            gate->onUiThread = QThread::currentThread() == ui;
            // On the UI thread nobody could release it: answer at once, and fail below.
            if (!gate->onUiThread)
                gate->cv.wait(lock, [&] { return gate->released; });
            return opened;
        });
        OpenFileService::setInstanceForTests(&service);
        QJSEngine js;
        js.evaluate(QStringLiteral("var answers = []"));
        const QJSValue then = js.evaluate(QStringLiteral("(function(ok) { answers.push(ok) })"));
        // Plays the screen that asked: its lifetime decides whether the answer is still delivered.
        auto screen = std::make_unique<QObject>();
        TransferFiles files;
        files.open(QStringLiteral("/tmp/in/photo.jpg"), then, screen.get());
        // The call has returned while the launcher still runs.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // The lock is taken anew for each try and dropped in between; holding it while
                // waiting would keep the launcher from recording its URL.
                std::lock_guard lock(gate->m);
                return !gate->urls.isEmpty();
            }(),
            60000);
        {
            std::lock_guard lock(gate->m);
            QVERIFY(!gate->onUiThread);
            QCOMPARE(gate->urls,
                     QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/tmp/in/photo.jpg"))});
        }
        // The launcher is still blocked, so an answer at this point could not be its real result.
        QCOMPARE(js.evaluate(QStringLiteral("answers.length")).toInt(), 0);
        // The screen goes while the launch is under way, so the answer that comes later must find
        // nobody and be dropped.
        if (screenGoes)
            screen.reset();
        {
            // Set under the mutex before the wake-up, so the launcher cannot check the flag and
            // fall asleep between the two steps.
            std::lock_guard lock(gate->m);
            gate->released = true;
        }
        gate->cv.notify_all();
        // Every launch queued so far has ended once a later one has.
        service.open(QStringLiteral("/tmp/in/other.jpg")).waitForFinished();
        // The answer reaches the script through the UI thread's event queue, which has to be
        // emptied before the list is read.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        const QString shown = js.evaluate(QStringLiteral("JSON.stringify(answers)")).toString();
        QCOMPARE(shown, screenGoes
                            ? QStringLiteral("[]")
                            : (opened ? QStringLiteral("[true]") : QStringLiteral("[false]")));
        // `service` lives on this test's stack, so the global pointer is cleared before it goes.
        OpenFileService::setInstanceForTests(nullptr);
    }

    // Durations are given in milliseconds. 125'000 is 125 seconds, shown as 02:05; 3'723'000 is
    // 3600 + 120 + 3 seconds, shown as 1:02:03. Hours appear only when needed and without a
    // leading zero.
    void durations() {
        QCOMPARE(FilePreviewController::formatDuration(0), QStringLiteral("00:00"));
        QCOMPARE(FilePreviewController::formatDuration(125'000), QStringLiteral("02:05"));
        QCOMPARE(FilePreviewController::formatDuration(3'723'000), QStringLiteral("1:02:03"));
    }
};

// Called from main() after the application object exists, which the event loop, the signal waits
// and the background answers in these tests rely on.
int runTransferControllerTests(int argc, char** argv) {
    TransferControllerTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_transfer_controllers.moc"
