/*
 * Checks the history rows, the store that keeps them and the trust list built from the engine's
 * devices. A row is a plain value that goes to JSON and back; the store puts new rows first and
 * signals changed. With an AppDataStore behind it the store also writes the rows to disk, where a
 * later store gets them back with load(). Changes return futures, which the tests hand to settle
 * or wait on before they look at the rows. Stores without an AppDataStore serve the tests that
 * look at memory only.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/db/app_data_store.h"
#include "core/history/transfer_history.h"
#include "core/trust/trusted_device_store.h"
#include "settle.h"

using namespace crvn::ui;

namespace {

using crvn::ui::test::settle;

}  // namespace

TEST(TransferHistory, LabelsKindsAndNames) {
    // The unit is chosen from the byte count before rounding: 1'073'741'823 is one byte short of a
    // GB, so it stays in MB and rounds up to 1024.0. GB carries two decimals, KB and MB one.
    const std::vector<std::pair<qint64, QString>> sizes{
        {1023, "1023 B"},           {1024, "1.0 KB"},
        {1'048'576, "1.0 MB"},      {1'073'741'823, "1024.0 MB"},
        {1'073'741'824, "1.00 GB"},
    };
    for (const auto& [n, label] : sizes) {
        TransferHistoryEntry e;
        e.totalBytes = n;
        EXPECT_EQ(e.sizeLabel(), label) << n;
    }
    // The current time is passed in, so the labels do not depend on the day the test runs. A row
    // from the same date shows only its time; another date adds month and day but no year, which
    // is why 2019 and 2026 read alike.
    const QDateTime now(QDate(2026, 12, 15), QTime(18, 0));
    TransferHistoryEntry e;
    e.time = QDateTime(QDate(2026, 12, 15), QTime(9, 5));
    EXPECT_EQ(e.timeLabel(now), "09:05");
    e.time = QDateTime(QDate(2026, 3, 3), QTime(9, 5));
    EXPECT_EQ(e.timeLabel(now), "03-03 09:05");
    e.time = QDateTime(QDate(2019, 3, 3), QTime(9, 5));
    EXPECT_EQ(e.timeLabel(now), "03-03 09:05");

    using K = HistoryFileKind;
    // Extensions match in either case. Names of no known kind, such as y.bin or dir/, do not spoil
    // the kind of the others, but two different known kinds give mixed, and so does a list with
    // nothing known in it.
    const std::vector<std::pair<QStringList, K>> kinds{
        {{"a.jpg", "b.PNG"}, K::image},
        {{"a.jpg", "b.mp4"}, K::mixed},
        {{"c.bin"}, K::mixed},
        {{}, K::mixed},
        {{"d/x.MP3", "y.bin"}, K::audio},
        {{"r.pdf", "dir/"}, K::document},
    };
    for (const auto& [names, kind] : kinds)
        EXPECT_EQ(historyFileKindFromNames(names), kind) << names.join(',').toStdString();

    // The name starts after the third bar. Three fields leave no name, while five give "d|e", so a
    // name that contains a bar itself stays whole.
    EXPECT_EQ(outboundXferPackDisplayName("a|b|c"), "");
    EXPECT_EQ(outboundXferPackDisplayName("a|b|c|d|e"), "d|e");
    // The last part of the saved path wins, then the offered name, then the pack name; with the
    // three empty there is no value rather than an empty string.
    EXPECT_EQ(historyPrimaryFileName("offer", "/in/x.txt", "pack"), QStringLiteral("x.txt"));
    EXPECT_EQ(historyPrimaryFileName("offer", "", "pack"), QStringLiteral("offer"));
    EXPECT_EQ(historyPrimaryFileName("", "", "pack"), QStringLiteral("pack"));
    EXPECT_FALSE(historyPrimaryFileName("", "", "").has_value());
}

// Rows kept before outcomes were recorded still load, and read as their status.
TEST(TransferHistory, OutcomesAreKeptAndOldRowsStillRead) {
    TransferHistoryEntry e;
    e.peerName = "Studio";
    e.status = HistoryRowStatus::canceled;
    e.time = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
    // The outcome says more than the status, so getting it back proves that it is stored itself
    // and not worked out from canceled.
    e.outcome = HistoryOutcome::declinedByPeer;
    const auto back = TransferHistoryEntry::fromJson(e.toJson());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, e);

    // This row has no outcome key. The field stays unset after reading, and effectiveOutcome falls
    // back to the status.
    const QByteArray old =
        R"({"peerName":"Studio","outgoing":true,"totalBytes":5,"status":"canceled","time":1,)"
        R"("fileCount":1,"kind":"mixed","title":"a","fileNames":["a"],"paths":["/a"]})";
    const auto kept = TransferHistoryEntry::fromJson(old);
    ASSERT_TRUE(kept.has_value());
    EXPECT_FALSE(kept->outcome.has_value());
    EXPECT_EQ(kept->effectiveOutcome(), HistoryOutcome::canceled);
    EXPECT_EQ(historyOutcomeLabel(kept->effectiveOutcome(), false), "Canceled");

    // An outcome this build does not know reads as the status.
    QByteArray newer = old;
    // The status changes along with the outcome, from canceled to failed, so the result below
    // shows that the fallback reads this row's own status.
    newer.replace(R"("status":"canceled")", R"("status":"failed","outcome":"vanished")");
    const auto later = TransferHistoryEntry::fromJson(newer);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->effectiveOutcome(), HistoryOutcome::failed);
}

TEST(TransferHistory, EveryOutcomeHasBothTextsAndPairingAdviceWhereItApplies) {
    // The loop counts on outcomes numbered from 0 without gaps and on unreachable being the last.
    // A value added after it is not covered until this bound moves.
    for (int i = 0; i <= int(HistoryOutcome::unreachable); ++i) {
        const auto o = HistoryOutcome(i);
        SCOPED_TRACE(toString(o).toStdString());
        EXPECT_EQ(historyOutcomeFromString(toString(o)), o);
        EXPECT_FALSE(historyOutcomeLabel(o, false).isEmpty());
        EXPECT_FALSE(historyOutcomeLabel(o, true).isEmpty());
        EXPECT_NE(historyOutcomeLabel(o, false), historyOutcomeLabel(o, true));
        EXPECT_FALSE(historyOutcomeBrief(o, true).isEmpty());
        // A hint has to be present exactly when the outcome asks to pair again: both sides are
        // true for the outcomes without advice and false for the rest.
        EXPECT_EQ(historyOutcomeHint(o, false).isEmpty(), !outcomeAsksToPairAgain(o));
        EXPECT_EQ(historyOutcomeHint(o, true).isEmpty(), !outcomeAsksToPairAgain(o));
    }
}

// A screen's note ends only its own batch, and only for a while.
TEST(TransferHistory, ANoteEndsOnlyItsOwnBatch) {
    auto store = TransferHistoryStore::unbound();
    QDateTime now = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
    // The clock reads the local variable by reference, so moving now below moves the store's time
    // without waiting.
    store->setClock([&now] { return now; });
    // A batch is known by its peer name, with outer spaces dropped, and its total bytes. An empty
    // name and a dash give the same key, so a nameless peer still matches its note.
    const QString key = historyBatchKey(" Studio ", 400);
    EXPECT_EQ(key, historyBatchKey("Studio", 400));
    EXPECT_EQ(historyBatchKey("", 1), historyBatchKey("—", 1));
    store->noteEnd(HistoryOutcome::canceledHere, key);
    EXPECT_EQ(store->notedEnd(key), HistoryOutcome::canceledHere);
    EXPECT_FALSE(store->notedEnd(historyBatchKey("Studio", 401)).has_value());
    // One second past the lifetime is enough for the note to lapse, even though no row was added.
    now = now.addSecs(TransferHistoryStore::kNoteLifetimeSecs + 1);
    EXPECT_FALSE(store->notedEnd(key).has_value());

    now = now.addSecs(5);
    store->noteEnd(HistoryOutcome::declinedHere, key);
    // Same size but another peer, so the key differs and the note stays. The row for Studio with
    // 400 bytes matches it and uses it up.
    TransferHistoryEntry other;
    other.peerName = "Desk";
    other.totalBytes = 400;
    settle(store->add(other));
    EXPECT_EQ(store->notedEnd(key), HistoryOutcome::declinedHere);
    TransferHistoryEntry mine;
    mine.peerName = "Studio";
    mine.totalBytes = 400;
    settle(store->add(mine));
    EXPECT_FALSE(store->notedEnd(key).has_value());
}

TEST(TransferHistory, KeepsTheNewestHundred) {
    auto store = TransferHistoryStore::unbound();
    QSignalSpy spy(store.get(), &TransferHistoryStore::changed);
    // Titles run from 0 to 100. The 101st add pushes out title 0, which leaves 100 first and 1
    // last, and that add still signals only once.
    for (int i = 0; i < 101; ++i) {
        TransferHistoryEntry e;
        e.title = QString::number(i);
        store->add(e).waitForFinished();
    }
    EXPECT_EQ(spy.count(), 101);
    const auto items = store->items();
    ASSERT_EQ(items.size(), 100);
    EXPECT_EQ(items.first().title, "100");
    EXPECT_EQ(items.last().title, "1");
}

TEST(TransferHistory, BoundStoreKeepsEntriesBetweenRuns) {
    QTemporaryDir dir;
    TransferHistoryEntry e;
    e.peerName = "Studio";
    e.deviceId = "peer-1";
    e.outgoing = false;
    e.totalBytes = 77;
    e.status = HistoryRowStatus::canceled;
    e.time = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
    e.errorCode = "E_PARTIAL_BATCH";
    e.fileCount = 2;
    e.kind = HistoryFileKind::video;
    e.title = "2 · a.mp4";
    e.fileNames = {"a.mp4", "sub/b.mp4"};
    {
        // The block ends the first store and its data before the folder is opened again, so the
        // rows checked below must come from disk.
        auto data = AppDataStore::open(dir.path()).result();
        TransferHistoryStore store(data);
        TransferHistoryEntry older;
        older.title = "older";
        // Both rows carry the same time, so their order after loading has to come from the order
        // they were added in.
        older.time = e.time;
        settle(store.add(older));
        settle(store.add(e));
    }
    auto data = AppDataStore::open(dir.path()).result();
    TransferHistoryStore again(data);
    again.load().waitForFinished();
    ASSERT_EQ(again.items().size(), 2);
    EXPECT_EQ(again.items().first(), e);
    EXPECT_EQ(again.items().last().title, "older");
    settle(again.clear());
    // A third store on the same data shows that clear() emptied the stored rows too, not just the
    // list in memory.
    TransferHistoryStore third(data);
    third.load().waitForFinished();
    EXPECT_TRUE(third.items().isEmpty());
}

// A batch that ended anew takes its own row's place, in the list and on
// disk; older rows stay as they were.
TEST(TransferHistory, ReplacingTheNewestRowKeepsOneRowPerBatch) {
    QTemporaryDir dir;
    // The rows share one time, so only title and status tell them apart and the time cannot decide
    // which row is the newest.
    const auto row = [](const char* title, HistoryRowStatus status) {
        TransferHistoryEntry e;
        e.title = QString::fromUtf8(title);
        e.status = status;
        e.time = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
        return e;
    };
    {
        auto data = AppDataStore::open(dir.path()).result();
        TransferHistoryStore store(data);
        QSignalSpy spy(&store, &TransferHistoryStore::changed);
        settle(store.replaceNewest(row("first", HistoryRowStatus::success)));  // none yet: added
        settle(store.add(row("batch", HistoryRowStatus::failed)));
        // The newest row is overwritten in place: the list stays at two rows, and each of the
        // three calls signals once.
        settle(store.replaceNewest(row("batch", HistoryRowStatus::canceled)));
        EXPECT_EQ(spy.count(), 3);
        ASSERT_EQ(store.items().size(), 2);
        EXPECT_EQ(store.items().first().status, HistoryRowStatus::canceled);
        EXPECT_EQ(store.items().last().title, "first");
    }
    auto data = AppDataStore::open(dir.path()).result();
    TransferHistoryStore again(data);
    again.load().waitForFinished();
    ASSERT_EQ(again.items().size(), 2);
    // Comparing whole rows after reloading shows that the failed version is gone from disk and
    // that the older row was not touched.
    EXPECT_EQ(again.items().first(), row("batch", HistoryRowStatus::canceled));
    EXPECT_EQ(again.items().last(), row("first", HistoryRowStatus::success));
}

TEST(TrustedDevices, TrustFollowsTheIdNotTheFingerprintSuffix) {
    TrustedDeviceStore store(nullptr);
    DeviceInfo unknown;
    unknown.id = "u";
    unknown.fingerprintSuffix = "0000";
    DeviceInfo known;
    known.id = "t1";
    known.name = "Phone";
    known.fingerprintSuffix = "ABCD";
    // Two devices go in and one row comes out. The row reads as trusted although the test sets no
    // trusted flag on either device.
    store.syncFromEngine({unknown, known}).waitForFinished();
    ASSERT_EQ(store.rows().size(), 1);
    EXPECT_TRUE(store.asDeviceInfo().first().trusted);

    // The same id with a changed suffix stays trusted, while another id with the matching suffix
    // does not: a four-character suffix can be shared by chance.
    DeviceInfo sameId = known;
    sameId.fingerprintSuffix = "0000";
    DeviceInfo impostor;  // another device that happens to share the short suffix
    impostor.id = "other";
    impostor.fingerprintSuffix = "ABCD";
    EXPECT_TRUE(deviceIsTrusted(sameId, store.rows()));
    EXPECT_FALSE(deviceIsTrusted(impostor, store.rows()));
}
