/*
 * Drives an EngineSession one poll at a time against a scripted engine and checks what comes out:
 * history rows, change signals, trusted-list syncs, exports, notifications and the shown snapshot.
 * Rig wires the session to a hand-fired timer, a settable clock and stores that can count calls or
 * fail. A test writes the engine's snapshot, status or device lists, polls, then reads the
 * results, so a state has to be in place before the poll meant to see it. Phases matter as a
 * sequence, because many results depend on what earlier polls saw. History lists the newest row
 * first, while the case tables list rows oldest first.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <stdexcept>

#include "core/history/transfer_history.h"
#include "core/services/completion_notifier.h"
#include "core/services/inbound_prompt_host.h"
#include "core/session/engine_session.h"
#include "core/settings/app_settings.h"
#include "core/trust/trusted_device_store.h"
#include "scripted_engine.h"

using namespace crvn::ui;
using crvn::ui::testing::ScriptedEngine;

namespace {

// Takes real time out of the session: the callback goes into a slot that the test owns and calls
// by hand. The timer borrows that slot, so the slot must outlive it.
class FakeTimer final : public PollTimer {
  public:
    explicit FakeTimer(std::function<void()>* fire) : fire_(fire) {}
    // The interval is ignored; storing the callback does not call it, so nothing fires until a
    // test does so itself.
    void start(std::chrono::milliseconds, std::function<void()> fire) override { *fire_ = fire; }
    // Emptying the slot lets a test see that polling was stopped, by checking that the function is
    // no longer set.
    void stop() override { *fire_ = {}; }

  private:
    std::function<void()>* fire_;
};

// Counts the syncs and still passes each one on to the real store, so a test can check both how
// often a list was handed over and which rows were kept.
class CountingTrustedStore final : public TrustedDeviceStore {
  public:
    CountingTrustedStore() : TrustedDeviceStore(nullptr) {}
    int syncs = 0;
    QFuture<void> syncFromEngine(const QList<DeviceInfo>& list) override {
        ++syncs;
        return TrustedDeviceStore::syncFromEngine(list);
    }
};

// A history whose data store refuses the first writes.
class FlakyHistory final : public TransferHistoryStore {
  public:
    FlakyHistory() : TransferHistoryStore(nullptr) {}
    // How many of the coming adds fail. It counts down with each refused add, so what is left also
    // tells how often the session tried: 1000 down to 998 means two tries.
    int failures = 0;
    QFuture<void> add(const TransferHistoryEntry& e) override {
        if (failures > 0) {
            --failures;
            // The failure travels in the returned future instead of being thrown out of add(), so
            // the caller meets it where it waits for the result. The promise is finished before
            // its future is handed out, so nobody waits on it.
            QPromise<void> p;
            p.start();
            p.setException(EngineError::state(QStringLiteral("disk full")));
            p.finish();
            return p.future();
        }
        return TransferHistoryStore::add(e);
    }
};

// A completion notification that cannot be shown the first times.
class FailingForeground final : public TransferForeground {
  public:
    // Counts down the calls that still have to fail, while dones counts every call, failed or not.
    int failures = 0;
    int dones = 0;
    QFuture<void> done() override {
        // Counted before the outcome is chosen, so one failure followed by one success reads as 2.
        ++dones;
        if (failures == 0)
            return QtFuture::makeReadyFuture();
        --failures;
        QPromise<void> p;
        p.start();
        // A std::runtime_error is not a QException, so it has to be wrapped in an exception_ptr
        // for QPromise to carry it.
        p.setException(std::make_exception_ptr(std::runtime_error("no notification daemon")));
        p.finish();
        return p.future();
    }
};

// Builds a device with just the fields these tests compare. Whether the peer trusts this device is
// not a parameter; tests that need it set remoteTrusted afterwards.
DeviceInfo device(const QString& id, const QString& name, const QString& fp, bool trusted = false,
                  std::optional<QString> os = std::nullopt) {
    DeviceInfo d;
    d.id = id;
    d.name = name;
    d.fingerprintSuffix = fp;
    d.trusted = trusted;
    d.os = os;
    return d;
}

// One complete session with everything it depends on. The session is declared last because it
// holds references to the members above and its timer writes into fire: members are destroyed in
// reverse order, so it goes first, while they are all still alive.
struct Rig {
    ScriptedEngine engine;
    FlakyHistory history;
    AppSettings settings{nullptr};
    CountingTrustedStore trusted;
    std::function<void()> fire;
    // Microseconds since the epoch. It moves only when a test changes it, so times in history rows
    // can be compared exactly.
    qint64 clock = 1'700'000'000'000'000;
    std::unique_ptr<EngineSession> session;

    // The exporter is moved into the session, but foreground is a borrowed pointer: a test that
    // passes one must declare it before the Rig so that it lives longer.
    explicit Rig(EngineSession::ReceiveExport exporter = {},
                 TransferForeground* foreground = nullptr) {
        // Set before the session exists, so even the first poll knows which id is this device. The
        // device list test uses the same id to check that this device is left out.
        engine.statusValue.localId = QStringLiteral("self-id");
        engine.statusValue.localName = QStringLiteral("my-box");
        EngineSession::Seams seams;
        seams.timer = std::make_unique<FakeTimer>(&fire);
        // Reads the member at each call instead of copying its value, so a later change to clock
        // is seen. It holds this, so the Rig has to stay where it was built.
        seams.clockMicros = [this] { return clock; };
        seams.receiveExport = std::move(exporter);
        seams.services.foreground = foreground;
        session = std::make_unique<EngineSession>(engine, nullptr, history, settings, trusted,
                                                  std::move(seams));
    }
    // Runs one whole poll and blocks until it has finished. A test that holds back the engine's
    // status must call tick() itself, since waiting here would block the very thread that has to
    // release it.
    void poll() { session->tick().waitForFinished(); }
};

// What the engine reports at one poll. offerPending is written anew at each step, so an offer
// lasts for just the polls that name it.
struct Step {
    TransferPhase phase;
    bool offerPending = false;
};

struct SequenceCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::pair<HistoryRowStatus, bool>> entries;  // status, outgoing; oldest first
};

}  // namespace

TEST(EngineSession, PhaseSequencesGiveExactlyTheirHistoryEntries) {
    using P = TransferPhase;
    using S = HistoryRowStatus;
    // A row is written when the phase changes into an ended one, not at each poll that sees it.
    // Completed three times in a row gives one row; completed, idle, completed gives two, because
    // idle clears the recorded phase. Paused does not clear it, so completed, paused, completed
    // stays at one.
    const std::vector<SequenceCase> cases{
        {"completed seen many times",
         {{P::transferring}, {P::completed}, {P::completed}, {P::completed}},
         {{S::success, true}}},
        {"completed, idle, completed",
         {{P::completed}, {P::idle}, {P::completed}},
         {{S::success, true}, {S::success, true}}},
        {"completed, transferring, completed",
         {{P::transferring}, {P::completed}, {P::transferring}, {P::completed}},
         {{S::success, true}, {S::success, true}}},
        {"paused keeps the recorded phase",
         {{P::completed}, {P::paused}, {P::completed}},
         {{S::success, true}}},
        {"offer then receive",
         {{P::idle, true}, {P::transferring}, {P::completed}},
         {{S::success, false}}},
        {"failed then canceled",
         {{P::transferring}, {P::failed}, {P::canceled}},
         {{S::failed, true}, {S::canceled, true}}},
        {"idle only", {{P::idle}, {P::idle}}, {}},
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Rig for each case, since the session remembers the last phase it recorded and
        // would carry it into the next case.
        Rig rig;
        // No session and no inbox is given, so the direction rests on whether an offer was seen:
        // the case with an offer is a receive, and the others read as sends.
        rig.engine.snapshotValue.sessionPaths = {QStringLiteral("/home/u/a.jpg")};
        for (const Step& s : c.steps) {
            rig.engine.snapshotValue.phase = s.phase;
            rig.engine.statusValue.inboundOfferPending = s.offerPending;
            rig.poll();
        }
        const QList<TransferHistoryEntry> items = rig.history.items();
        // Asserted rather than expected, because the loop below indexes the list by the number of
        // expected entries.
        ASSERT_EQ(items.size(), qsizetype(c.entries.size()));
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            // Turns the newest-first list round to match the table: with two rows, i = 0 reads
            // index 1, the older one.
            const TransferHistoryEntry& e = items.at(items.size() - 1 - qsizetype(i));
            EXPECT_EQ(e.status, c.entries[i].first);
            EXPECT_EQ(e.outgoing, c.entries[i].second);
            EXPECT_EQ(e.paths.isEmpty(), !e.outgoing);  // received batches keep no paths
        }
    }
}

// A canceled batch is recorded as what ended it: this device (as a screen
// noted), the receiver declining, or a receiver whose trust in us is not
// known, which may have refused us as untrusted.
TEST(EngineSession, ACanceledBatchIsRecordedAsWhatEndedIt) {
    using O = HistoryOutcome;
    struct Case {
        const char* name;
        bool received;
        // Becomes the peer's remoteTrusted. It separates a receiver that declined from one that
        // may have refused this device as untrusted.
        bool peerTrustsUs;
        QStringList reached;
        std::optional<O> noted;
        QString notedFor;  // the note's peer; empty: this batch's
        O outcome;
    };
    // A note for this batch wins over what could be worked out. Without one, a canceled send with
    // paths reads as canceledByPeer; with no paths it reads as declinedByPeer or notAccepted,
    // depending on the peer's trust. A receive without a note stays plain canceled.
    const std::vector<Case> cases{
        {"canceled here", false, true, {"/h/a.mkv"}, O::canceledHere, {}, O::canceledHere},
        {"declined by a receiver that trusts us", false, true, {}, {}, {}, O::declinedByPeer},
        {"refused by a receiver that may not trust us", false, false, {}, {}, {}, O::notAccepted},
        {"stopped by the receiver after files moved",
         false,
         true,
         {"/h/a.mkv"},
         {},
         {},
         O::canceledByPeer},
        {"another batch's note is not this one's",
         false,
         true,
         {},
         O::canceledHere,
         "Other",
         O::declinedByPeer},
        {"declined here", true, true, {}, O::declinedHere, {}, O::declinedHere},
        {"declined when nobody answered",
         true,
         true,
         {},
         O::declinedTimeout,
         {},
         O::declinedTimeout},
        {"a receive nobody here ended", true, true, {}, {}, {}, O::canceled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // The fingerprint is the same as the snapshot's peerFingerprint below, which ties the
        // batch to this device and so to its remoteTrusted flag.
        DeviceInfo peer = device("peer-1", "Studio", "ABCD", true);
        peer.remoteTrusted = c.peerTrustsUs;
        rig.engine.deviceList = {peer};
        // A reference into the engine's own snapshot: each assignment through it is what the next
        // poll reads.
        TransferSnapshot& s = rig.engine.snapshotValue;
        s.peerName = QStringLiteral("Studio");
        s.peerFingerprint = QStringLiteral("ABCD");
        s.totalBytes = 400'000'000;
        s.fileCount = 1;
        s.phase = TransferPhase::transferring;
        // The offer is pending for the first poll and gone before the last, so the session has to
        // remember from that first poll that the batch is a receive.
        rig.engine.statusValue.inboundOfferPending = c.received;
        rig.poll();
        rig.engine.statusValue.inboundOfferPending = false;
        // Noted between the two polls, because the row is written by the poll that sees the end.
        // The key is made of peer name and total size, so a note for "Other" with the same
        // 400000000 bytes does not match this batch from "Studio".
        if (c.noted)
            rig.history.noteEnd(
                *c.noted,
                historyBatchKey(c.notedFor.isEmpty() ? s.peerName : c.notedFor, s.totalBytes));
        // The paths arrive together with the end, so what the row says about files having moved
        // comes from the last snapshot.
        s.sessionPaths = c.reached;
        s.phase = TransferPhase::canceled;
        rig.poll();
        ASSERT_EQ(rig.history.items().size(), 1);
        const TransferHistoryEntry e = rig.history.items().first();
        EXPECT_EQ(e.status, HistoryRowStatus::canceled);
        EXPECT_EQ(e.outgoing, !c.received);
        EXPECT_EQ(e.outcome, c.outcome);
    }
}

// A batch that ended short reads as it happened on this side: this
// device's own cancel whatever the engine called it, a receive cut short as
// the sender stopping or the link lost (the wire does not tell them apart),
// a send cut short as the receiver unreachable, and a send the receiver took
// and then turned away on the engine's next attempt as canceled by it.
TEST(EngineSession, AnEndingShortOfCompleteReadsAsItHappenedOnThisSide) {
    using O = HistoryOutcome;
    using P = TransferPhase;
    // The polls of a case run in a fixed order: the batch appears, it moves or not, it may start
    // over from 0, a note may be left, and it ends.
    struct Case {
        const char* name;
        bool received;
        double movedProgress;  // the progress an earlier poll saw
        bool retried;          // a poll of the engine's next attempt, from 0
        std::optional<O> noted;
        P end;
        O outcome;
        const char* code;
    };
    // The last two cases differ in progress alone. Both end canceled after a restart at 0, but 0.4
    // seen earlier gives canceledByPeer, while 0.0 gives declinedByPeer. The first case ends as
    // failed in the engine and still reads canceledHere with no error code, because of the note.
    const std::vector<Case> cases{
        {"a receive canceled here that the engine calls failed", true, 0.4, false, O::canceledHere,
         P::failed, O::canceledHere, ""},
        {"a receive cut short",
         true,
         0.4,
         false,
         {},
         P::failed,
         O::senderStopped,
         "E_TRANSFER_FAILED"},
        {"a send cut short", false, 0.4, false, {}, P::failed, O::unreachable, "E_TRANSFER_FAILED"},
        {"a send turned away on its next attempt",
         false,
         0.4,
         true,
         {},
         P::canceled,
         O::canceledByPeer,
         ""},
        {"a send declined before anything moved",
         false,
         0.0,
         true,
         {},
         P::canceled,
         O::declinedByPeer,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        DeviceInfo peer = device("peer-1", "Studio", "ABCD", true);
        peer.remoteTrusted = true;
        rig.engine.deviceList = {peer};
        TransferSnapshot& s = rig.engine.snapshotValue;
        s.peerName = QStringLiteral("Studio");
        s.peerFingerprint = QStringLiteral("ABCD");
        s.totalBytes = 400'000'000;
        s.fileCount = 1;
        s.phase = P::preparing;
        rig.engine.statusValue.inboundOfferPending = c.received;
        rig.poll();
        rig.engine.statusValue.inboundOfferPending = false;
        // A batch that has moved nothing stays in preparing, so such a case never shows the
        // session a transferring phase.
        s.phase = c.movedProgress > 0 ? P::transferring : P::preparing;
        s.progress = c.movedProgress;
        rig.poll();
        // The new attempt sets the progress back to 0 before the end, so the last snapshots no
        // longer show that bytes moved. The session has to recall it from the earlier poll.
        if (c.retried) {
            s.phase = P::preparing;
            s.progress = 0;
            rig.poll();
        }
        if (c.noted)
            rig.history.noteEnd(*c.noted, historyBatchKey(s.peerName, s.totalBytes));
        s.phase = c.end;
        rig.poll();
        ASSERT_EQ(rig.history.items().size(), 1);
        const TransferHistoryEntry e = rig.history.items().first();
        EXPECT_EQ(e.outgoing, !c.received);
        EXPECT_EQ(e.outcome, c.outcome);
        // An entry without an error code compares as an empty string, which is how the table
        // writes "no code".
        EXPECT_EQ(e.errorCode.value_or(QString()), QString::fromLatin1(c.code));
        // This device's cancel is no failure, whatever the engine called it.
        EXPECT_EQ(e.status == HistoryRowStatus::failed, c.end == P::failed && !c.noted);
    }
}

// Feeds awkward input through one completed batch and checks each field of the row, then lets the
// same batch turn to failed for the other error code.
TEST(EngineSession, HistoryEntryFieldsFollowTheSnapshot) {
    Rig rig;
    rig.engine.deviceList = {device("peer-1", "Studio", "ABCD")};
    TransferSnapshot& s = rig.engine.snapshotValue;
    s.phase = TransferPhase::completed;
    // A name of blanks is shown as a dash. The device is still found, through the fingerprint,
    // which matches "ABCD" once its own blanks are trimmed.
    s.peerName = QStringLiteral("   ");
    s.peerFingerprint = QStringLiteral(" ABCD ");
    s.fileCount = 3;
    s.failedFileCount = 1;
    s.totalBytes = 4096;
    // One path with backslashes, one with slashes and one ending in a slash. The last has no file
    // name, so three paths give two names, while the row keeps all three paths.
    s.sessionPaths = {QStringLiteral("C:\\pics\\one.png"), QStringLiteral("/x/two.png"),
                      QStringLiteral("/x/")};
    rig.poll();
    ASSERT_EQ(rig.history.items().size(), 1);
    const TransferHistoryEntry e = rig.history.items().first();
    EXPECT_EQ(e.peerName, QStringLiteral("—"));
    EXPECT_EQ(e.deviceId, QStringLiteral("peer-1"));
    // The leading 3 is the snapshot's fileCount, not the number of names found; the first name
    // follows, then the failed count because it is not zero.
    EXPECT_EQ(e.title, QStringLiteral("3 · one.png · fail 1"));
    // A batch that completed with at least one failed file still carries an error code, different
    // from that of a batch that failed as a whole.
    EXPECT_EQ(e.errorCode, QStringLiteral("E_PARTIAL_BATCH"));
    EXPECT_EQ(e.fileNames, (QStringList{"one.png", "two.png"}));
    EXPECT_EQ(e.kind, HistoryFileKind::image);
    EXPECT_TRUE(e.outgoing);
    EXPECT_EQ(e.paths, s.sessionPaths);
    // The clock runs in microseconds and the row's time is compared in milliseconds, hence the
    // division by 1000.
    EXPECT_EQ(e.time.toMSecsSinceEpoch(), rig.clock / 1000);

    // Going from completed to failed is a new ending and adds a row in front, so first() below is
    // the failed one.
    s.phase = TransferPhase::failed;
    s.failedFileCount = 0;
    rig.poll();
    EXPECT_EQ(rig.history.items().first().errorCode, QStringLiteral("E_TRANSFER_FAILED"));
}

// A batch that ended before any file moved keeps its files' names and its
// direction on both sides: the sender's from the engine's names of the
// batch, the receiver's from the offer it answered.
TEST(EngineSession, ABatchEndedBeforeAnyFileMovedKeepsItsNames) {
    using O = HistoryOutcome;
    {
        SCOPED_TRACE("sender, declined by the receiver");
        Rig rig;
        TransferSnapshot& s = rig.engine.snapshotValue;
        s.peerName = QStringLiteral("desk-b");
        s.totalBytes = 5000;
        s.fileCount = 2;
        // The names are given without any sessionPaths, as no file has moved, so the row has
        // nothing else to take them from.
        s.sessionNames = {QStringLiteral("movie.mkv"), QStringLiteral("notes.txt")};
        s.phase = TransferPhase::preparing;
        rig.poll();
        s.phase = TransferPhase::canceled;
        rig.poll();
        ASSERT_EQ(rig.history.items().size(), 1);
        const TransferHistoryEntry e = rig.history.items().first();
        EXPECT_TRUE(e.outgoing);
        EXPECT_EQ(e.fileNames, (QStringList{"movie.mkv", "notes.txt"}));
        EXPECT_EQ(e.title, QStringLiteral("2 · movie.mkv"));
    }
    {
        SCOPED_TRACE("receiver, declined here");
        Rig rig;
        TransferSnapshot& s = rig.engine.snapshotValue;
        s.peerName = QStringLiteral("desk-a");
        s.totalBytes = 1000;
        s.fileCount = 1;
        // While an offer is pending, its name in the status is the one sign of what the batch
        // holds; the snapshot lists neither names nor paths here.
        rig.engine.statusValue.inboundOfferPending = true;
        rig.engine.statusValue.inboundOfferName = QStringLiteral("file_1.bin");
        rig.poll();
        // Answered: the status forgets the offer as the batch ends.
        rig.engine.statusValue.inboundOfferPending = false;
        rig.engine.statusValue.inboundOfferName.clear();
        // Left after the offer has been cleared and before the poll that sees the end, as a screen
        // would do on declining.
        rig.history.noteEnd(O::declinedHere, historyBatchKey(s.peerName, s.totalBytes));
        s.phase = TransferPhase::canceled;
        rig.poll();
        ASSERT_EQ(rig.history.items().size(), 1);
        const TransferHistoryEntry e = rig.history.items().first();
        EXPECT_FALSE(e.outgoing);
        EXPECT_EQ(e.outcome, O::declinedHere);
        EXPECT_EQ(e.fileNames, QStringList{"file_1.bin"});
        // With a fileCount of 1 the title is the bare name, without the "2 · " that the two-file
        // batch above has.
        EXPECT_EQ(e.title, QStringLiteral("file_1.bin"));
        // The next batch is not named after that offer.
        s.phase = TransferPhase::idle;
        // The idle poll marks the end of the first batch. Without a phase between them, the second
        // cancel would look much like the first one seen again.
        rig.poll();
        s.sessionNames.clear();
        s.phase = TransferPhase::preparing;
        rig.poll();
        s.phase = TransferPhase::canceled;
        rig.poll();
        ASSERT_EQ(rig.history.items().size(), 2);
        // No offer and no names were shown for the second batch, so a name here could only have
        // been carried over from the first.
        EXPECT_TRUE(rig.history.items().first().fileNames.isEmpty());
    }
}

namespace {

// One poll's worth of what the engine reports of a batch: the phase, the
// engine's session for it (when it still holds one) and its lists.
struct BatchStep {
    TransferPhase phase;
    QString sessionId;  // empty: the engine holds no session any more
    // Has an effect only together with a sessionId, since show() builds no session without one.
    QString direction = QStringLiteral("outbound");
    QStringList names = {};
};

// Puts a step into the engine's snapshot, replacing phase, names and sessions completely. Peer,
// sizes and progress keep their old values, so a test that changes batch has to set those itself.
void show(TransferSnapshot& s, const BatchStep& step) {
    s.phase = step.phase;
    s.sessionNames = step.names;
    // Cleared first, so a step without a sessionId really shows the engine without a session, not
    // the one of the step before.
    s.sessions.clear();
    s.primarySessionId.reset();
    // The session and primarySessionId are set together or not at all, and the session repeats the
    // snapshot's phase, so the two levels agree.
    if (!step.sessionId.isEmpty()) {
        TransferSessionSnap session;
        session.id = step.sessionId;
        session.direction = step.direction;
        session.phase = step.phase;
        s.sessions = {session};
        s.primarySessionId = step.sessionId;
    }
}

}  // namespace

// The engine tries a failed send again under the same session: the batch
// keeps one row, which tells how it ended in the end.
TEST(EngineSession, ABatchTheEngineTriesAgainKeepsOneRow) {
    using P = TransferPhase;
    using S = HistoryRowStatus;
    const QStringList names{QStringLiteral("movie.mkv"), QStringLiteral("notes.txt")};
    struct Case {
        const char* name;
        std::vector<BatchStep> steps;
        std::vector<S> rows;  // oldest first
    };
    // The session id decides what belongs together. Failed and then canceled, both under s-1,
    // leave one row that reads canceled. A failure with no session after the cancel of s-1 does
    // not replace that cancel. Only a new id, s-2 after s-1, gives a second row.
    const std::vector<Case> cases{
        {"failed, tried again, declined by the receiver",
         {{P::preparing, "s-1", "outbound", names},
          {P::failed, "s-1", "outbound", names},
          {P::preparing, "s-1", "outbound", names},
          {P::canceled, "s-1", "outbound", names},
          {P::canceled, "", "outbound", names}},
         {S::canceled}},
        {"failed, tried again, failed for good",
         {{P::preparing, "s-1", "outbound", names},
          {P::failed, "s-1", "outbound", names},
          {P::transferring, "s-1", "outbound", names},
          {P::failed, "", "outbound", names}},
         {S::failed}},
        {"canceled here while it waited, then the engine's own failure of the wait",
         {{P::preparing, "s-1", "outbound", names},
          {P::canceled, "s-1", "outbound", names},
          {P::failed, "", "outbound", names}},
         {S::canceled}},
        {"two batches, one after the other",
         {{P::preparing, "s-1", "outbound", names},
          {P::failed, "", "outbound", names},
          {P::preparing, "s-2", "outbound", names},
          {P::canceled, "s-2", "outbound", names}},
         {S::failed, S::canceled}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        TransferSnapshot& s = rig.engine.snapshotValue;
        s.peerName = QStringLiteral("desk-b");
        s.totalBytes = 5000;
        s.fileCount = 2;
        for (const BatchStep& step : c.steps) {
            show(s, step);
            rig.poll();
        }
        const QList<TransferHistoryEntry> items = rig.history.items();
        ASSERT_EQ(items.size(), qsizetype(c.rows.size()));
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            // Counts from the end because the list has its newest row first and the table its
            // oldest.
            const TransferHistoryEntry& e = items.at(items.size() - 1 - qsizetype(i));
            EXPECT_EQ(e.status, c.rows[i]);
            EXPECT_TRUE(e.outgoing);
            EXPECT_EQ(e.fileNames, names);
        }
        // The table's last row is the newest, the same one as items.first(). The engine lists no
        // device here, so the receiver's trust is unknown and a cancel without a note reads as
        // notAccepted.
        if (c.rows.back() == S::canceled) {
            EXPECT_EQ(items.first().outcome, HistoryOutcome::notAccepted);
        } else {
            EXPECT_EQ(items.first().errorCode, QStringLiteral("E_TRANSFER_FAILED"));
        }
    }
}

// A send turned away at once after one canceled here ends canceled too, and
// may start and end between two polls, so that no poll sees it under way:
// it still gets its own row, which reads as its own end, not the earlier
// batch's; the earlier batch seen again once its session has gone does not.
// The engine may still list the canceled session for a while after its row
// is written (its worker winds up a dial first): the next batch's row does
// not take that row's place all the same.
TEST(EngineSession, ABatchEndedAsTheOneBeforeWithNoPollBetweenHasItsOwnRow) {
    using P = TransferPhase;
    // How many further polls still find the canceled session listed after its row was written:
    // none, one or several.
    for (const int lingering : {0, 1, 3}) {
        SCOPED_TRACE(lingering);
        Rig rig;
        DeviceInfo peer = device("peer-1", "desk-b", "ABCD", true);
        peer.remoteTrusted = true;
        rig.engine.deviceList = {peer};
        TransferSnapshot& s = rig.engine.snapshotValue;
        s.peerName = QStringLiteral("desk-b");
        s.peerFingerprint = QStringLiteral("ABCD");
        // 32 << 20 is 33554432 bytes. The next send has 6 bytes, so the two batches differ in size
        // as well as in names.
        s.totalBytes = 32 << 20;
        s.fileCount = 1;
        const QStringList cut{QStringLiteral("cut.bin")};
        show(s, {P::transferring, "s-1", "outbound", cut});
        // show() leaves progress alone, so it is set by hand for the poll that sees the batch
        // moving.
        s.progress = 0.4;
        rig.poll();
        // Noted before the poll that sees the cancel. The key holds this batch's size, so the note
        // does not fit the 6-byte send that follows.
        rig.history.noteEnd(HistoryOutcome::canceledHere,
                            historyBatchKey(s.peerName, s.totalBytes));
        show(s, {P::canceled, "s-1", "outbound", cut});
        rig.poll();
        // The canceled batch is seen again without any change, and this must not add rows.
        for (int i = 0; i < lingering; ++i)
            rig.poll();
        // The session is gone but phase and names are the same: still the same batch, so the count
        // below stays at 1.
        show(s, {P::canceled, "", "outbound", cut});
        rig.poll();
        ASSERT_EQ(rig.history.items().size(), 1);

        // The receiver no longer trusts us and refuses the next send at once.
        peer.remoteTrusted = false;
        // The list holds a copy of peer, so the changed trust reaches the engine only when the
        // list is assigned again.
        rig.engine.deviceList = {peer};
        s.totalBytes = 6;
        s.progress = 0;
        // The phase was canceled before and there is still no session, so neither of them tells
        // that this is another batch. The different name and size are what the snapshot shows of
        // it.
        show(s, {P::canceled, "", "outbound", {QStringLiteral("after-forget.txt")}});
        rig.poll();
        // A second poll of the same state, to check that the new row is written once and not at
        // each poll.
        rig.poll();
        const QList<TransferHistoryEntry> items = rig.history.items();
        ASSERT_EQ(items.size(), 2);
        EXPECT_EQ(items.at(1).fileNames, cut);
        EXPECT_EQ(items.at(1).outcome, HistoryOutcome::canceledHere);
        EXPECT_EQ(items.at(0).fileNames, QStringList{QStringLiteral("after-forget.txt")});
        // Reads from the trust as it is now, false, and not from the canceledHere of the batch
        // before.
        EXPECT_EQ(items.at(0).outcome, HistoryOutcome::notAccepted);
        EXPECT_TRUE(items.at(0).outgoing);
    }
}

// A receive reads as received however it ended: the engine's session says
// which way it goes, also while the sender is being let in and no offer is
// pending yet.
TEST(EngineSession, AReceiveThatEndedBeforeItsOfferIsStillAReceive) {
    using P = TransferPhase;
    struct Case {
        const char* name;
        std::vector<BatchStep> steps;
        bool outgoing;
    };
    // No offer is raised in these cases, so the session's direction is what tells a receive from a
    // send. In the first and last case the final step has no session left, and the direction has
    // to come from the poll before.
    const std::vector<Case> cases{
        {"receive lost before its offer",
         {{P::preparing, "in-1", "inbound"}, {P::failed, ""}},
         false},
        {"receive declined by the engine's own end",
         {{P::preparing, "in-1", "inbound"}, {P::canceled, "in-1", "inbound"}},
         false},
        {"send refused before any file",
         {{P::preparing, "out-1", "outbound"}, {P::canceled, ""}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        TransferSnapshot& s = rig.engine.snapshotValue;
        s.peerName = QStringLiteral("desk-a");
        s.totalBytes = 1000;
        s.fileCount = 1;
        for (const BatchStep& step : c.steps) {
            show(s, step);
            rig.poll();
        }
        ASSERT_EQ(rig.history.items().size(), 1);
        EXPECT_EQ(rig.history.items().first().outgoing, c.outgoing);
    }
}

// The names a batch showed while it ran stay its names when the engine's
// last snapshot of it lists none, and only that batch's.
TEST(EngineSession, ABatchKeepsTheNamesItShowedWhileItRan) {
    using P = TransferPhase;
    Rig rig;
    TransferSnapshot& s = rig.engine.snapshotValue;
    s.peerName = QStringLiteral("desk-b");
    s.totalBytes = 5000;
    s.fileCount = 1;
    // A note may come before the batch has been seen at all: it waits under its key, peer name and
    // total size, until the batch ends.
    rig.history.noteEnd(HistoryOutcome::canceledHere, historyBatchKey(s.peerName, s.totalBytes));
    for (const BatchStep& step :
         {BatchStep{P::preparing, "s-1", "outbound", {QStringLiteral("report.pdf")}},
          BatchStep{P::canceled, ""}}) {
        // The second step brings an empty name list, so the name expected below has to be
        // remembered from the first step.
        show(s, step);
        rig.poll();
    }
    ASSERT_EQ(rig.history.items().size(), 1);
    TransferHistoryEntry e = rig.history.items().first();
    EXPECT_EQ(e.outcome, HistoryOutcome::canceledHere);
    EXPECT_EQ(e.fileNames, QStringList{"report.pdf"});
    EXPECT_EQ(e.title, QStringLiteral("report.pdf"));
    // The kind also follows from the remembered name, here its .pdf ending.
    EXPECT_EQ(e.kind, HistoryFileKind::document);

    // The next batch names nothing of its own: it is not named after that one.
    for (const BatchStep& step : {BatchStep{P::preparing, "s-2"}, BatchStep{P::canceled, ""}}) {
        // The session id changes to s-2 with the same peer and size, so the id is what separates
        // this batch from the one whose name must not be reused.
        show(s, step);
        rig.poll();
    }
    ASSERT_EQ(rig.history.items().size(), 2);
    EXPECT_TRUE(rig.history.items().first().fileNames.isEmpty());
}

// The first poll already finds the batch completed, so no offer and no running phase was seen. The
// direction then comes from the engine's session, if there is one, else from where the files lie,
// and with neither sign it reads as a send.
TEST(EngineSession, BatchThatSlippedBetweenPollsIsNotRecordedAsSentWhenItWasReceived) {
    struct Case {
        const char* name;
        QString direction;
        QStringList paths;
        bool outgoing;
    };
    const QString inbox = QStringLiteral("/data/crvn-inbox");
    // The second case sets the two signs against each other: its file lies in the inbox but the
    // session says outbound, and the session wins. The first does the same the other way round.
    const std::vector<Case> cases{
        {"engine says inbound", QStringLiteral("inbound"), {"/tmp/a.txt"}, false},
        {"engine says outbound", QStringLiteral("outbound"), {"/data/crvn-inbox/a.txt"}, true},
        {"files in the inbox", QString(), {"/data/crvn-inbox/sub/a.txt"}, false},
        {"no sign of direction", QString(), {"/home/u/a.txt"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        TransferSnapshot& s = rig.engine.snapshotValue;
        s.phase = TransferPhase::completed;
        s.receiveInboxDir = inbox;
        s.sessionPaths = c.paths;
        // An empty direction means no session at all, which leaves the paths as the one thing to
        // judge by.
        if (!c.direction.isEmpty()) {
            TransferSessionSnap session;
            session.direction = c.direction;
            s.sessions = {session};
        }
        rig.poll();
        ASSERT_EQ(rig.history.items().size(), 1);
        const TransferHistoryEntry e = rig.history.items().first();
        EXPECT_EQ(e.outgoing, c.outgoing);
        // A received batch keeps no paths in its row, whatever the snapshot listed.
        EXPECT_EQ(e.paths, c.outgoing ? c.paths : QStringList{});
        // The name of a received file is its path below the inbox, so the folder it came in stays
        // visible: /data/crvn-inbox/sub/a.txt gives sub/a.txt.
        if (c.paths.first() == QLatin1String("/data/crvn-inbox/sub/a.txt")) {
            EXPECT_EQ(e.fileNames, QStringList{"sub/a.txt"});
        }
    }
}

TEST(EngineSession, AFailedHistoryAddIsRetriedNotLost) {
    Rig rig;
    // Just the first add fails. The phase stays at completed for all three polls, so the retry has
    // to come from the session's own memory of the unwritten row, not from a phase change.
    rig.history.failures = 1;
    rig.engine.snapshotValue.phase = TransferPhase::completed;
    QSignalSpy spy(rig.session.get(), &EngineSession::changed);
    rig.poll();
    EXPECT_TRUE(rig.history.items().isEmpty());
    EXPECT_EQ(spy.count(), 1);  // the rest of the poll went on
    rig.poll();
    EXPECT_EQ(rig.history.items().size(), 1);
    // The late row is written without another signal, since nothing the engine reports has changed
    // since the first poll.
    EXPECT_EQ(spy.count(), 1);
    rig.poll();
    EXPECT_EQ(rig.history.items().size(), 1);
}

// A history that keeps failing (a full disk) while the engine stays at
// completed: every other step of every poll still runs.
TEST(EngineSession, AHistoryThatKeepsFailingCostsOnlyTheHistory) {
    int exports = 0;
    Rig rig([&](AppSettings&, const TransferSnapshot&) {
        // An empty result has no retry pending, so one call settles the export for this batch.
        ++exports;
        return QtFuture::makeReadyFuture(ReceiveExportResult{});
    });
    // A second listener on the same session, to show that prompts still come through while the
    // history fails. It is declared after the Rig and so destroyed before it.
    InboundPromptHost prompts(*rig.session, rig.engine, [&] { return rig.clock; });
    QSignalSpy pairings(&prompts, &InboundPromptHost::pairingPromptRequested);
    prompts.attach();
    prompts.setCurrentRoute(QStringLiteral("/devices"));
    QSignalSpy spy(rig.session.get(), &EngineSession::changed);

    // Far more failures than there are polls, so every add fails until the number is set to 0
    // below.
    rig.history.failures = 1000;
    TransferSnapshot& s = rig.engine.snapshotValue;
    s.phase = TransferPhase::completed;
    s.receiveInboxDir = QStringLiteral("/data/inbox");
    s.sessionPaths = {QStringLiteral("/data/inbox/a.txt")};
    rig.engine.trustedList = {device("t1", "Phone", "ABCD", true)};
    rig.poll();
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(exports, 1);
    EXPECT_EQ(rig.trusted.syncs, 1);

    // A new pairing request and a longer trusted list arrive together in the second failing poll,
    // so each count below that moves from 1 to 2 belongs to a step that still ran.
    rig.engine.statusValue.inboundPairingId = QStringLiteral("peer-9");
    rig.engine.statusValue.inboundPairingSas = QStringLiteral("QW7K2P");
    rig.engine.trustedList << device("t2", "Tablet", "EF01", true);
    rig.poll();
    // Gives work queued on the event loop a chance to run before the prompt signal is counted,
    // since poll() itself only waits for the tick.
    QCoreApplication::processEvents();
    EXPECT_EQ(spy.count(), 2);
    EXPECT_EQ(pairings.count(), 1);
    EXPECT_EQ(rig.trusted.syncs, 2);
    EXPECT_EQ(exports, 1);  // exported once, not again each poll
    EXPECT_TRUE(rig.history.items().isEmpty());
    EXPECT_EQ(rig.history.failures, 998);  // each poll tried the history again

    // The first of the two polls writes the waiting row, and the second checks that it is not
    // written again.
    rig.history.failures = 0;
    rig.poll();
    rig.poll();
    ASSERT_EQ(rig.history.items().size(), 1);
    EXPECT_FALSE(rig.history.items().first().outgoing);
}

// A failing export or notification also costs only itself and is tried
// again by the next poll.
TEST(EngineSession, AFailingExportOrNotificationIsTriedAgainAndThePollGoesOn) {
    int exports = 0;
    bool exportFails = true;
    // Declared before the Rig because the session keeps just a pointer to it.
    FailingForeground foreground;
    foreground.failures = 1;
    Rig rig(
        [&](AppSettings&, const TransferSnapshot&) {
            ++exports;
            if (exportFails) {
                // Fails in the same way as a real asynchronous export would, through the future,
                // so the session's handling of a failed future is what gets tried.
                QPromise<ReceiveExportResult> p;
                p.start();
                p.setException(std::make_exception_ptr(std::runtime_error("disk full")));
                p.finish();
                return p.future();
            }
            return QtFuture::makeReadyFuture(ReceiveExportResult{});
        },
        &foreground);
    TransferSnapshot& s = rig.engine.snapshotValue;
    s.phase = TransferPhase::transferring;
    // The offer marks the batch as a receive. It is taken back before the end, so the export below
    // relies on the remembered direction.
    rig.engine.statusValue.inboundOfferPending = true;
    rig.poll();
    rig.engine.statusValue.inboundOfferPending = false;
    s.phase = TransferPhase::completed;
    s.receiveInboxDir = QStringLiteral("/data/inbox");
    s.sessionPaths = {QStringLiteral("/data/inbox/a.txt")};
    rig.engine.trustedList = {device("t1", "Phone", "ABCD", true)};
    QSignalSpy spy(rig.session.get(), &EngineSession::changed);
    rig.poll();
    EXPECT_EQ(spy.count(), 1);
    // The first poll already handed on the empty list, and the second handed on the one with t1,
    // which makes two.
    EXPECT_EQ(rig.trusted.syncs, 2);  // the new list was handed on in the failing poll
    EXPECT_EQ(rig.history.items().size(), 1);
    EXPECT_EQ(foreground.dones, 1);
    exportFails = false;
    rig.poll();
    rig.poll();
    // One failed call and one that worked; the last poll asks for no third.
    EXPECT_EQ(exports, 2);
    EXPECT_EQ(foreground.dones, 2);  // shown on the second try, then no more
}

TEST(EngineSession, ListenersHearOnlyRealChanges) {
    Rig rig;
    // The first entry has the id that Rig gives this device, so two devices reported leave one
    // listed.
    rig.engine.deviceList = {device("self-id", "whatever", "1111"),
                             device("p1", "Laptop", "ABCD", false, QStringLiteral("linux"))};
    QSignalSpy spy(rig.session.get(), &EngineSession::changed);
    rig.poll();
    EXPECT_EQ(spy.count(), 1);
    ASSERT_EQ(rig.session->devices().size(), 1);  // this device is never listed
    EXPECT_EQ(rig.session->devices().first().id, QStringLiteral("p1"));

    struct Change {
        const char* name;
        std::function<void(ScriptedEngine&)> apply;
        int notifications;
    };
    // The changes add up on one engine, they do not start afresh. The device ones use index 1, so
    // emptying the list has to stay last. A 0 means the poll took the change in without telling
    // anyone, as for a new name on a device whose fingerprint is known.
    const std::vector<Change> changes{
        {"nothing", [](ScriptedEngine&) {}, 0},
        {"name alone with a known fingerprint",
         [](ScriptedEngine& e) { e.deviceList[1].name = QStringLiteral("Laptop 2"); }, 0},
        {"inbound pairing name alone",
         [](ScriptedEngine& e) { e.statusValue.inboundPairingName = QStringLiteral("x"); }, 0},
        {"trusted flag", [](ScriptedEngine& e) { e.deviceList[1].trusted = true; }, 1},
        {"os", [](ScriptedEngine& e) { e.deviceList[1].os = QStringLiteral("windows"); }, 1},
        {"progress", [](ScriptedEngine& e) { e.snapshotValue.progress = 0.25; }, 1},
        {"listen port", [](ScriptedEngine& e) { e.statusValue.listenPort = 4000; }, 1},
        {"empty device list", [](ScriptedEngine& e) { e.deviceList.clear(); }, 1},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        // Starts each change at zero, so a signal is counted for the change that caused it.
        spy.clear();
        c.apply(rig.engine);
        // Polled twice: the first may signal the change, the second must stay quiet because the
        // state is the same by then.
        rig.poll();
        rig.poll();
        EXPECT_EQ(spy.count(), c.notifications);
    }
    EXPECT_TRUE(rig.session->devices().isEmpty());
    EXPECT_EQ(rig.session->deviceModel()->rowCount(), 0);
}

TEST(EngineSession, DeviceModelSignalsOnlyChangedRows) {
    Rig rig;
    rig.engine.deviceList = {device("a", "Alpha", "AAAA"), device("b", "Beta", "BBBB")};
    // Fills the model before the spies are attached, so the first rows are not counted as changes.
    rig.poll();
    DeviceListModel* model = rig.session->deviceModel();
    QSignalSpy data(model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(model, &QAbstractItemModel::modelReset);
    rig.poll();
    EXPECT_EQ(data.count() + reset.count(), 0);
    rig.engine.deviceList[1].trusted = true;
    rig.poll();
    ASSERT_EQ(data.count(), 1);
    // The first argument of dataChanged is the top-left index, so its row tells which device was
    // reported as changed.
    EXPECT_EQ(data.first().at(0).toModelIndex().row(), 1);
    EXPECT_EQ(model->data(model->index(1), DeviceListModel::TrustedRole).toBool(), true);
    // The key is built from the fingerprint in lower case, not from the id or the name: "AAAA"
    // gives "fp:aaaa".
    EXPECT_EQ(model->get(0).value("stableKey").toString(), QStringLiteral("fp:aaaa"));
}

TEST(EngineSession, OnePollInFlightAndTimerFiringsAreNotQueued) {
    Rig rig;
    // The engine holds back its status answer, which keeps the first poll open while further ones
    // are asked for.
    rig.engine.holdStatus = true;
    rig.session->start();  // the first poll starts at once
    ASSERT_TRUE(rig.fire);
    // Starts no second poll while one is open; the future it returns finishes with the one under
    // way.
    const QFuture<void> first = rig.session->tick();
    rig.fire();
    rig.fire();
    rig.session->refresh();
    EXPECT_EQ(rig.engine.statusCalls, 1);
    EXPECT_FALSE(first.isFinished());
    QSignalSpy spy(rig.session.get(), &EngineSession::changed);
    rig.engine.holdStatus = false;
    rig.engine.releaseStatus();
    // Lets the event loop carry the poll to its end. The limit of 1000 rounds makes a poll that
    // never finishes fail the check below instead of hanging the test.
    for (int i = 0; i < 1000 && !first.isFinished(); ++i)
        QCoreApplication::processEvents();
    ASSERT_TRUE(first.isFinished());
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(rig.engine.statusCalls, 1);  // no made-up poll for the missed firings
    EXPECT_TRUE(rig.session->status().has_value());
    // With no poll open any more, a firing starts a new one, which shows that the earlier firings
    // were dropped without blocking later ones.
    rig.fire();
    EXPECT_EQ(rig.engine.statusCalls, 2);
    rig.session->dispose();
    // Disposing the session stopped the timer, and the fake timer's stop() empties this slot.
    EXPECT_FALSE(rig.fire);
    EXPECT_TRUE(rig.session->disposed());
}

TEST(EngineSession, AFailedReadStoresNothingAndTheNextPollStartsFresh) {
    Rig rig;
    // The status can still be read; the snapshot is what fails.
    rig.engine.failSnapshot = true;
    QSignalSpy spy(rig.session.get(), &EngineSession::changed);
    rig.poll();
    // The status is empty too, although its own read worked: a poll stores its readings together
    // or not at all, so listeners never see a status beside a snapshot from another poll.
    EXPECT_FALSE(rig.session->status().has_value());
    EXPECT_FALSE(rig.session->snapshot().has_value());
    EXPECT_EQ(spy.count(), 0);
    rig.engine.failSnapshot = false;
    rig.poll();
    EXPECT_TRUE(rig.session->snapshot().has_value());
    EXPECT_EQ(spy.count(), 1);
}

TEST(EngineSession, TrustedListIsHandedOnOnlyWhenItChanged) {
    Rig rig;
    // The list goes to the store whole, as one sync, and the store then drops the entry it cannot
    // use.
    rig.engine.trustedList = {device("t1", "Phone", "ABCD", true),
                              device("t2", "Unknown", "0000", true)};
    rig.poll();
    rig.poll();
    EXPECT_EQ(rig.trusted.syncs, 1);
    ASSERT_EQ(rig.trusted.rows().size(), 1);  // an unknown fingerprint is not kept
    // A new name alone is enough for another sync, unlike in the device list, where a name alone
    // signals nothing.
    rig.engine.trustedList[0].name = QStringLiteral("Phone 2");
    rig.poll();
    EXPECT_EQ(rig.trusted.syncs, 2);

    rig.engine.failTrusted = true;
    // Gives the poll something to announce, so the signal counted below shows that it got past the
    // failed trusted read.
    rig.engine.statusValue.listenPort = 1234;
    QSignalSpy spy(rig.session.get(), &EngineSession::changed);
    rig.poll();
    EXPECT_EQ(spy.count(), 1);  // the poll went on
}

TEST(EngineSession, ReceiveExportRunsOnceForAnInboundBatch) {
    int exports = 0;
    bool retry = true;
    Rig rig([&](AppSettings&, const TransferSnapshot&) {
        ++exports;
        ReceiveExportResult r;
        // Read through a reference when the export is called, so the test can change the answer
        // between polls.
        r.retryPending = retry;
        return QtFuture::makeReadyFuture(r);
    });
    TransferSnapshot& s = rig.engine.snapshotValue;
    // This inbox ends in a slash, unlike in the tests above; the file still has to be recognised
    // as lying inside it.
    s.receiveInboxDir = QStringLiteral("/data/inbox/");
    s.sessionPaths = {QStringLiteral("/data/inbox/a.txt")};
    s.phase = TransferPhase::transferring;
    rig.engine.statusValue.inboundOfferPending = true;
    rig.poll();
    rig.engine.statusValue.inboundOfferPending = false;
    // Checks that a receive still under way exports nothing, although its path is already listed.
    rig.poll();
    EXPECT_EQ(exports, 0);
    s.phase = TransferPhase::completed;
    rig.poll();
    rig.poll();  // a pending retry asks again
    EXPECT_EQ(exports, 2);
    retry = false;
    rig.poll();
    rig.poll();
    // Two calls that left a retry pending and one that did not; the fourth poll after completion
    // makes no call.
    EXPECT_EQ(exports, 3);
    ASSERT_EQ(rig.history.items().size(), 1);
    EXPECT_FALSE(rig.history.items().first().outgoing);
    EXPECT_TRUE(rig.history.items().first().paths.isEmpty());
}

// An inbound batch that failed or was cancelled part way still exports the
// files it delivered whole; one that delivered none exports nothing.
TEST(EngineSession, AnInboundBatchEndedShortExportsWhatArrivedWhole) {
    for (const TransferPhase end : {TransferPhase::failed, TransferPhase::canceled}) {
        SCOPED_TRACE(toString(end).toStdString());
        QStringList exported;
        Rig rig([&](AppSettings&, const TransferSnapshot& snap) {
            // Appends instead of assigning, so a batch exported twice would show its path twice.
            exported += snap.sessionPaths;
            return QtFuture::makeReadyFuture(ReceiveExportResult{});
        });
        TransferSnapshot& s = rig.engine.snapshotValue;
        s.receiveInboxDir = QStringLiteral("/data/inbox/");
        s.phase = TransferPhase::transferring;
        rig.poll();
        s.phase = end;
        // A last received path alone does not count as a delivered file; the export goes by
        // sessionPaths, still empty here.
        s.lastReceivePath = QStringLiteral("/data/inbox/b.txt");
        rig.poll();
        EXPECT_TRUE(exported.isEmpty());  // nothing delivered

        // Back to transferring, so that the next end counts as a new one. The phase would
        // otherwise not change, and the path would be added to an ending already dealt with.
        s.phase = TransferPhase::transferring;
        rig.poll();
        s.sessionPaths = {QStringLiteral("/data/inbox/a.txt")};
        s.phase = end;
        rig.poll();
        // A second look at the same end, to check that the file is not exported again.
        rig.poll();
        EXPECT_EQ(exported, QStringList{QStringLiteral("/data/inbox/a.txt")});
    }
}

TEST(EngineSession, PairingBusyNotifiesOnlyOnChangeAndOffersAreRemembered) {
    Rig rig;
    QSignalSpy spy(rig.session.get(), &EngineSession::changed);
    rig.session->setPairingUiBusy(true);
    rig.session->setPairingUiBusy(true);
    // Two calls with the same value give one signal, the one for the change from false to true.
    EXPECT_EQ(spy.count(), 1);
    rig.session->markInboundOfferHandled(QStringLiteral("p:a.txt:3"));
    EXPECT_TRUE(rig.session->inboundOfferHandledRecently(QStringLiteral("p:a.txt:3")));
    // 30 seconds in microseconds. At exactly that age the offer no longer counts as handled, so
    // the limit itself is already outside.
    rig.clock += 30'000'000;
    EXPECT_FALSE(rig.session->inboundOfferHandledRecently(QStringLiteral("p:a.txt:3")));
}

namespace {

// The engine's snapshot of one send to desk-b, as its JSON reads (keys in the
// engine's order); no session when id is empty.
QByteArray sendSnapshot(const char* phase, const char* id, qint64 done) {
    // The JSON below repeats this number as a literal totalBytes in two places, so a new total has
    // to be changed in all three.
    const qint64 total = 1000;
    // The cast keeps the fraction: 400 of 1000 gives 0.4, where dividing the integers would give
    // 0.
    const QByteArray progress = QByteArray::number(double(done) / total);
    // An empty id gives an empty text, which leaves the sessions array below as a valid empty
    // list. The bytes done are written only inside the session, so without one just the progress
    // tells how far the send got.
    const QByteArray session =
        *id ? R"({"bytesDone":)" + QByteArray::number(done) +
                  R"(,"bytesPerSecond":0,"chunksDone":0,"chunksTotal":1,"direction":"outbound",)"
                  R"("failedFileCount":0,"fileCount":1,"id":")" +
                  id +
                  R"(","lastReceivePath":"","peerFingerprint":"","peerId":"dev-b","peerName":"desk-b",)"
                  R"("phase":")" +
                  phase + R"(","progress":)" + progress +
                  R"(,"queued":false,"sessionNames":["cut.bin"],"sessionPaths":["/home/a/cut.bin"],)"
                  R"("totalBytes":1000})"
            : QByteArray();
    return R"({"bytesPerSecond":0,"chunksDone":0,"chunksTotal":1,"failedFileCount":0,"fileCount":1,)"
           R"("lastReceivePath":"","peerFingerprint":"","peerName":"desk-b","pendingOffers":[],"phase":")" +
           QByteArray(phase) + R"(","primarySessionId":")" + id + R"(","progress":)" + progress +
           R"(,"queued":[],"queuedFileCount":0,"queuedNames":[],"receiveInboxDir":"/tmp/in",)"
           R"("sessionNames":["cut.bin"],"sessionPaths":["/home/a/cut.bin"],"sessions":[)" +
           session + R"(],"totalBytes":1000})";
}

}  // namespace

// The engine tries a failed send again under the same session, and the new
// attempt starts afresh in preparing at 0: it still reads as the retry until
// that attempt moves bytes, and then as normal progress again.
TEST(EngineSession, ALaterAttemptOfAFailedSendReadsAsARetryUntilItMoves) {
    struct Poll {
        const char* phase;
        const char* id;
        qint64 done;
        // Whether the session should show this poll as a retry. shownPhase is the phase it should
        // show, which differs from the engine's: a failed attempt whose session is still listed
        // shows as preparing.
        bool retrying;
        const char* shownPhase;
    };
    struct Case {
        const char* name;
        std::vector<Poll> polls;
    };
    // In the first case, 400 bytes and then a failure under s-1 start the retry, which lasts
    // through the attempts at 0 and ends with the 600 bytes moved. In the second no poll sees the
    // failure, but falling from 400 back to 0 under the same id is enough. A failure with no
    // session left is final and shows as failed.
    const std::vector<Case> cases{
        {"cut part way, tried again, then sent",
         {{"preparing", "s-1", 0, false, "preparing"},
          {"transferring", "s-1", 400, false, "transferring"},
          {"failed", "s-1", 400, true, "preparing"},
          {"preparing", "s-1", 0, true, "preparing"},
          {"preparing", "s-1", 0, true, "preparing"},
          {"failed", "s-1", 0, true, "preparing"},
          {"preparing", "s-1", 0, true, "preparing"},
          {"transferring", "s-1", 600, false, "transferring"},
          {"completed", "", 1000, false, "completed"}}},
        {"the poll missed the failed attempt between",
         {{"transferring", "s-1", 400, false, "transferring"},
          {"preparing", "s-1", 0, true, "preparing"},
          {"transferring", "s-1", 100, false, "transferring"}}},
        {"a first attempt waiting for its receiver is no retry",
         {{"preparing", "s-1", 0, false, "preparing"},
          {"preparing", "s-1", 0, false, "preparing"}}},
        {"the next batch after a given-up one is no retry",
         {{"failed", "s-1", 0, true, "preparing"},
          {"failed", "", 0, false, "failed"},
          {"preparing", "s-2", 0, false, "preparing"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        int step = 0;
        for (const Poll& p : c.polls) {
            // Adds the poll's position within its case to a failure message, since several polls
            // of one case can look alike.
            SCOPED_TRACE(step++);
            // The whole snapshot is replaced through the JSON reader, so nothing set by the poll
            // before remains and the field names in the JSON are tried as well.
            rig.engine.snapshotValue =
                TransferSnapshot::fromJson(sendSnapshot(p.phase, p.id, p.done));
            rig.poll();
            // Compares the map the session gives out, not the engine's snapshot, because the retry
            // state and the changed phase are added on the way there.
            const QVariantMap shown = rig.session->snapshotVariant().toMap();
            EXPECT_EQ(shown.value(QStringLiteral("retrying")).toBool(), p.retrying);
            EXPECT_EQ(shown.value(QStringLiteral("phase")).toString(),
                      QString::fromLatin1(p.shownPhase));
        }
    }
}
