#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "core/session/engine_session.h"
#include "transfer_row_model.h"
#include "transfer_view.h"

using namespace crvn::ui;
using namespace crvn::ui::transfer;
using namespace Qt::Literals::StringLiterals;

namespace {

QueueRow rowOf(const char* name, RowKind kind, double progress = 0.0) {
    QueueRow r;
    r.name = QString::fromLatin1(name);
    r.kind = kind;
    r.progress = progress;
    return r;
}

// A batch as the engine lists it: every name from the start, `reached` paths.
TransferSnapshot batch(int files, int reached, TransferPhase phase, const QString& folder = {}) {
    TransferSnapshot s;
    s.phase = phase;
    s.progress = double(reached) / double(files);
    s.fileCount = files;
    s.totalBytes = qint64(files) * 1000;
    s.bytesPerSecond = 1000000;
    for (int i = 0; i < files; ++i)
        s.sessionNames << QStringLiteral("photo-%1.jpg").arg(i);
    for (int i = 0; i < reached; ++i)
        s.sessionPaths << (folder.isEmpty() ? QStringLiteral("/src") : folder) + u'/' +
                              s.sessionNames.at(i);
    return s;
}

// What the screens follow: an object with a `snapshot`, as the engine session is.
class SnapshotSource : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariant snapshot READ snapshot NOTIFY changed)
  public:
    QVariant snapshot() const { return snap_; }
    void set(const TransferSnapshot& s) {
        snap_ = EngineSession::variantOf(s);
        Q_EMIT changed();
    }
  Q_SIGNALS:
    void changed();

  private:
    QVariant snap_;
};

}  // namespace

class TransferViewTest : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    // A new reading changes the rows that differ and adds the new ones at the
    // end: the list keeps its delegates, its current row and its focus.
    void rowModelChangesOnlyWhatDiffers() {
        TransferRowModel m;
        QAbstractItemModelTester tester(&m);
        QSignalSpy inserted(&m, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&m, &QAbstractItemModel::rowsRemoved);
        QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
        QSignalSpy reset(&m, &QAbstractItemModel::modelReset);
        QSignalSpy counts(&m, &TransferRowModel::countsChanged);

        m.setRows({rowOf("a.jpg", RowKind::done, 1), rowOf("b.jpg", RowKind::active, 0.4),
                   rowOf("c.jpg", RowKind::waiting)});
        QCOMPARE(m.count(), 3);
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(m.doneCount(), 1);
        QCOMPARE(m.activeCount(), 1);
        QCOMPARE(m.waitingCount(), 1);
        QCOMPARE(m.get(0).value(u"glyph"_s).toString(), QStringLiteral("image"));

        // One row moves on, one more is named: one change, one insert at the end.
        m.setRows({rowOf("a.jpg", RowKind::done, 1), rowOf("b.jpg", RowKind::active, 0.6),
                   rowOf("c.jpg", RowKind::waiting), rowOf("d.mkv", RowKind::waiting)});
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.last().at(0).toModelIndex().row(), 1);
        QCOMPARE(changed.last().at(1).toModelIndex().row(), 1);
        QCOMPARE(inserted.size(), 2);
        QCOMPARE(inserted.last().at(1).toInt(), 3);
        QCOMPARE(m.waitingCount(), 2);
        QCOMPARE(m.get(3).value(u"glyph"_s).toString(), QStringLiteral("video"));

        // The same reading again changes nothing.
        const int countsBefore = int(counts.size());
        m.setRows({rowOf("a.jpg", RowKind::done, 1), rowOf("b.jpg", RowKind::active, 0.6),
                   rowOf("c.jpg", RowKind::waiting), rowOf("d.mkv", RowKind::waiting)});
        QCOMPARE(changed.size(), 1);
        QCOMPARE(int(counts.size()), countsBefore);

        // A shorter list drops its tail; the first six of a long one are kept.
        m.setRows({rowOf("a.jpg", RowKind::done, 1)});
        QCOMPARE(removed.size(), 1);
        QCOMPARE(m.count(), 1);
        QList<QueueRow> many;
        for (int i = 0; i < 10; ++i) {
            QueueRow r = rowOf("f.txt", RowKind::waiting);
            r.name = QStringLiteral("f%1.txt").arg(i);
            many << r;
        }
        m.setRows(many, 6);
        QCOMPARE(m.count(), 6);
        QCOMPARE(reset.size(), 0);
        QCOMPARE(m.countOf(QStringLiteral("waiting")), 6);
        QCOMPARE(m.countOf(QStringLiteral("no such kind")), 0);
    }

    // However often the screens read the rows, the batch is walked once per
    // change of the snapshot, and the counts come with it.
    void rowsAreDerivedOncePerSnapshot() {
        TransferView v;
        TransferRowModel* all = v.centreModel();
        v.setSnapshot(EngineSession::variantOf(batch(3000, 1200, TransferPhase::transferring)));
        const int derived = v.rowDerivations();
        for (int i = 0; i < 50; ++i) {
            QCOMPARE(v.centreModel()->count(), 3000);
            QCOMPARE(v.centreRows().size(), 3000);
            QCOMPARE(v.centreHead()->count(), TransferView::kHeadRows);
            QCOMPARE(all->data(all->index(i), TransferRowModel::KindRole).toString(),
                     QStringLiteral("done"));
        }
        QCOMPARE(v.rowDerivations(), derived);
        QCOMPARE(all->doneCount(), 1199);
        QCOMPARE(all->activeCount(), 1);
        QCOMPARE(all->waitingCount(), 1800);
        QCOMPARE(v.centreHead()->doneCount(), 6);

        // A new reading: one more walk.
        v.setSnapshot(EngineSession::variantOf(batch(3000, 1500, TransferPhase::transferring)));
        QCOMPARE(v.rowDerivations(), derived + 1);
        QCOMPARE(all->doneCount(), 1499);
        // The same reading again: none.
        v.setSnapshot(EngineSession::variantOf(batch(3000, 1500, TransferPhase::transferring)));
        QCOMPARE(v.rowDerivations(), derived + 1);
    }

    // Between a receive's offer and its first file the batch has a count but
    // no names: its stand-in rows are made once, and each later reading in
    // that state changes only the row in flight instead of every row.
    void unnamedBatchRowsAreMadeOnce() {
        TransferSnapshot s;
        s.phase = TransferPhase::preparing;
        s.fileCount = 5000;
        s.totalBytes = 5000000;
        TransferView v;
        TransferRowModel* rows = v.centreModel();
        TransferRowModel* queue = v.queueModel();
        v.setSnapshot(EngineSession::variantOf(s));
        QCOMPARE(rows->count(), 5000);
        QCOMPARE(queue->count(), 5000);
        QCOMPARE(rows->get(0).value(u"kind"_s).toString(), QStringLiteral("active"));
        QCOMPARE(rows->get(4999).value(u"name"_s).toString(), QStringLiteral("file_5000"));
        QCOMPARE(rows->get(4999).value(u"position"_s).toInt(), 5000);

        QSignalSpy inserted(rows, &QAbstractItemModel::rowsInserted);
        QSignalSpy changed(rows, &QAbstractItemModel::dataChanged);
        s.progress = 0.01;
        v.setSnapshot(EngineSession::variantOf(s));
        QCOMPARE(inserted.size(), 0);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.last().at(0).toModelIndex().row(), 0);
        QCOMPARE(changed.last().at(1).toModelIndex().row(), 0);
        // Both readings' rows hold the one list of stand-in names.
        const QList<QueueRow> a = centreRows(s, {}, {});
        const QList<QueueRow> b = queueRows(s, {});
        QCOMPARE(a.at(4999).name.constData(), b.at(4999).name.constData());

        // The first file arrives: the rows are the named ones.
        s.phase = TransferPhase::transferring;
        s.sessionNames = QStringList{QStringLiteral("a.jpg")};
        s.sessionPaths = QStringList{QStringLiteral("/in/a.jpg")};
        v.setSnapshot(EngineSession::variantOf(s));
        QCOMPARE(rows->count(), 1);
        QCOMPARE(rows->get(0).value(u"name"_s).toString(), QStringLiteral("a.jpg"));
        QCOMPARE(rows->get(0).value(u"glyph"_s).toString(), QStringLiteral("image"));
    }

    // The screens of one source share its reading: the batch is walked once
    // per change however many views show it, each view sees it at once, and
    // a screen built again (a tab switch) finds the rows already there.
    void viewsOfOneSourceShareOneDerivation() {
        SnapshotSource source;
        source.set(batch(3000, 1200, TransferPhase::transferring));
        auto centre = std::make_unique<TransferView>();
        TransferView queue;
        centre->setSource(&source);
        queue.setSource(&source);
        QCOMPARE(centre->centreModel()->count(), 3000);
        QCOMPARE(queue.queueModel()->count(), 1200);
        QCOMPARE(centre->centreModel(), queue.centreModel());
        const int derived = centre->rowDerivations();

        source.set(batch(3000, 1500, TransferPhase::transferring));
        QCOMPARE(centre->percent(), 50);
        QCOMPARE(queue.percent(), 50);
        QCOMPARE(centre->centreModel()->doneCount(), 1499);
        QCOMPARE(queue.queueModel()->count(), 1500);
        // One walk for the centre's rows and one for the queue's, whichever
        // views read them.
        QCOMPARE(queue.rowDerivations(), derived + 2);

        centre.reset();
        TransferView again;
        again.setSource(&source);
        QCOMPARE(again.centreModel()->doneCount(), 1499);
        QCOMPARE(again.rowDerivations(), derived + 2);
        // A view of no source reads its own snapshot again.
        again.setSource(nullptr);
        again.setSnapshot(EngineSession::variantOf(batch(10, 5, TransferPhase::transferring)));
        QCOMPARE(again.centreModel()->count(), 10);
        QCOMPARE(queue.centreModel()->count(), 3000);
    }

    // The rows and the failed count read a batch's end as the history
    // recorded it: a send this device cut, which the engine reports as
    // failed (its retry given up, its wait for the receiver cut), is
    // canceled and failed no file; any other end keeps the engine's word.
    void rowsFollowTheRecordedEnd_data() {
        QTest::addColumn<TransferSnapshot>("snap");
        QTest::addColumn<int>("recorded");  // -1: none yet, else a HistoryRowStatus
        QTest::addColumn<bool>("outgoing");
        QTest::addColumn<QString>("phase");
        QTest::addColumn<QStringList>("kinds");
        QTest::addColumn<qint64>("failed");

        // The engine's shape of a send whose next attempt was under way: the
        // attempt starts its lists afresh, so no path is reached yet.
        TransferSnapshot retry = batch(2, 0, TransferPhase::failed);
        retry.failedFileCount = 1;
        TransferSessionSnap head;
        head.id = u"s1"_s;
        head.direction = u"outbound"_s;
        head.phase = TransferPhase::failed;
        retry.sessions << head;
        retry.primarySessionId = u"s1"_s;
        // Cut part way through its second file.
        TransferSnapshot cut = batch(2, 2, TransferPhase::failed);
        cut.failedFileCount = 1;
        cut.sessions << head;
        const int canceled = int(HistoryRowStatus::canceled),
                  failed = int(HistoryRowStatus::failed);
        const QStringList bothCanceled{u"canceled"_s, u"canceled"_s};
        QTest::newRow("retry canceled here")
            << retry << canceled << true << u"canceled"_s << bothCanceled << qint64(0);
        QTest::newRow("cut here part way") << cut << canceled << true << u"canceled"_s
                                           << QStringList{u"done"_s, u"done"_s} << qint64(0);
        QTest::newRow("retry given up") << retry << failed << true << u"failed"_s
                                        << QStringList{u"failed"_s, u"failed"_s} << qint64(1);
        QTest::newRow("not recorded yet") << retry << -1 << true << u"failed"_s
                                          << QStringList{u"failed"_s, u"failed"_s} << qint64(1);
        TransferSnapshot received = batch(2, 0, TransferPhase::failed);
        received.failedFileCount = 1;
        QTest::newRow("receive canceled here")
            << received << canceled << false << u"failed"_s << QStringList{u"failed"_s, u"failed"_s}
            << qint64(1);
        TransferSnapshot engineCanceled = batch(2, 0, TransferPhase::canceled);
        QTest::newRow("canceled by the engine's word")
            << engineCanceled << canceled << true << u"canceled"_s << bothCanceled << qint64(0);
    }
    void rowsFollowTheRecordedEnd() {
        QFETCH(TransferSnapshot, snap);
        QFETCH(int, recorded);
        QFETCH(bool, outgoing);
        QFETCH(QString, phase);
        QFETCH(QStringList, kinds);
        QFETCH(qint64, failed);
        std::optional<TransferHistoryEntry> entry;
        if (recorded >= 0) {
            entry.emplace();
            entry->status = HistoryRowStatus(recorded);
            entry->outgoing = outgoing;
            entry->totalBytes = snap.totalBytes;
        }
        const TransferSnapshot shown = endedAsRecorded(snap, entry);
        QCOMPARE(toString(shown.phase), phase);
        QCOMPARE(shown.failedFileCount, failed);
        // A sent file the engine lists has gone, as the view checks it.
        const QList<QueueRow> rows = centreRows(shown, [](int, const QString&) { return true; });
        QStringList got;
        for (const QueueRow& r : rows)
            got << toString(r.kind);
        QCOMPARE(got, kinds);
    }

    // Which files of a failed receive landed is read off the UI thread; the
    // rows follow once it is known.
    void failedReceiveLooksAtItsFilesOffTheUiThread() {
        QTemporaryDir inbox;
        TransferSnapshot s = batch(4, 3, TransferPhase::failed, inbox.path());
        s.receiveInboxDir = inbox.path();
        for (int i = 0; i < 2; ++i) {
            QFile f(s.sessionPaths.at(i));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("landed");
        }
        TransferView v;
        TransferRowModel* rows = v.centreModel();
        v.setSnapshot(EngineSession::variantOf(s));
        // The rows follow the disk's answer, however soon it comes: a look
        // that ends before its continuation is attached is taken at once.
        QTRY_COMPARE(rows->doneCount(), 2);
        QCOMPARE(rows->get(0).value(u"kind"_s).toString(), QStringLiteral("done"));
        // The file in flight when it failed never landed.
        QCOMPARE(rows->get(2).value(u"kind"_s).toString(), QStringLiteral("failed"));
        QCOMPARE(rows->failedCount(), 2);
    }
};

int runTransferViewTests(int argc, char** argv) {
    TransferViewTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_transfer_view.moc"
