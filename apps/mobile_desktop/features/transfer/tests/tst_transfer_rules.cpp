/*
 * Checks the functions that turn a TransferSnapshot into what the screens show: sizes, speeds,
 * time left, file names, file rows and the breakdown by type. Most tests come in pairs, where a
 * _data method fills a table and Qt Test runs the method of the same name once per row of it.
 * Lists are flattened into short strings first, so a whole list is compared in one go and a
 * failure prints it readably. The centre, queue, progress and summary variants are tested on the
 * same input because they are meant to differ in wording, rounding and order. No state passes from
 * one row to the next: each run builds its own snapshot.
 */
#include <QTest>

#include "transfer_rules.h"

using namespace crvn::ui;
using namespace crvn::ui::transfer;

namespace {

TransferPhase phaseNamed(const QString& s) {
    return parsePhase(s);
}

QStringList split(const QString& s) {
    // Splitting an empty string would give a list holding one empty entry, which a snapshot would
    // take for one nameless file. An empty table cell has to mean no entries.
    return s.isEmpty() ? QStringList() : s.split(u',');
}

// "name:kind" per row, joined by blanks; paths are shown as "+" on done rows that have one.
QString describe(const QList<QueueRow>& rows) {
    QStringList out;
    for (const auto& r : rows) {
        QString t = r.name + u':' + toString(r.kind);
        // The mark goes on whatever row carries a path, whatever its kind. A path that turns up on
        // an active, waiting or failed row therefore breaks the comparison instead of passing
        // unseen.
        if (!r.path.isEmpty())
            t += u'+';
        // Position 0 or less counts as no position and prints nothing; a waiting third file reads
        // "c.txt:waiting#3".
        if (r.position > 0)
            t += u'#' + QString::number(r.position);
        out << t;
    }
    return out.join(u' ');
}

}  // namespace

// Every private slot is a test to Qt Test, except those ending in _data, which supply the rows. A
// new slot here runs without being registered anywhere else.
class TransferRulesTest : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    // Column names and types must match the QFETCH lines of the test. The qint64 casts matter: Qt
    // Test checks the type of each streamed value against its column, and a bare 1023 would be an
    // int.
    void byteSizes_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("below KB") << qint64(1023) << "1023 B";
        QTest::newRow("1 KB") << qint64(1024) << "1.0 KB";
        QTest::newRow("1.5 KB") << qint64(1536) << "1.5 KB";
        // 2516582 / 1048576 is 2.3999996, which one decimal rounds to 2.4.
        QTest::newRow("2.4 MB") << qint64(2516582) << "2.4 MB";
        QTest::newRow("1 MB") << qint64(1048576) << "1.0 MB";
        // The unit is chosen before rounding. One byte under 1073741824 is still in MB, and
        // 1023.999999 rounds to "1024.0 MB" rather than moving up to "1.00 GB". GB has two
        // decimals where KB and MB have one.
        QTest::newRow("just below GB") << qint64(1073741823) << "1024.0 MB";
        QTest::newRow("1 GB") << qint64(1073741824) << "1.00 GB";
    }
    void byteSizes() {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(formatSpeedBytes(bytes), text);
    }

    void rates_data() {
        QTest::addColumn<qint64>("rate");
        QTest::addColumn<QString>("progress");
        QTest::addColumn<QString>("centre");
        QTest::addColumn<QString>("queue");
        // A zero rate shows a dash in all three places, not "0 B/s".
        QTest::newRow("none") << qint64(0) << "—"
                              << "—"
                              << "—";
        // The queue's smallest unit is KB without decimals, so 300 / 1024 = 0.29 shows as "0
        // KB/s". That differs from the dash, which means there is no rate.
        QTest::newRow("300 B/s") << qint64(300) << "300 B/s"
                                 << "300 B/s"
                                 << "0 KB/s";
        // Here 1023 / 1024 = 0.999 rounds up to 1 for the queue, while the other two still count
        // bytes.
        QTest::newRow("1023") << qint64(1023) << "1023 B/s"
                              << "1023 B/s"
                              << "1 KB/s";
        QTest::newRow("1024") << qint64(1024) << "1.0 KB/s"
                              << "1.0 KB/s"
                              << "1 KB/s";
        // Like the sizes, rates keep the unit chosen before rounding: 1048575 / 1024 is 1023.999,
        // shown as 1024 KB/s and not as 1.0 MB/s.
        QTest::newRow("MB-1") << qint64(1048575) << "1024.0 KB/s"
                              << "1024.0 KB/s"
                              << "1024 KB/s";
        QTest::newRow("MB") << qint64(1048576) << "1.0 MB/s"
                            << "1.0 MB/s"
                            << "1.0 MB/s";
    }
    void rates() {
        QFETCH(qint64, rate);
        QFETCH(QString, progress);
        QFETCH(QString, centre);
        QFETCH(QString, queue);
        QCOMPARE(formatProgressSpeed(rate), progress);
        QCOMPARE(formatCentreSpeed(rate), centre);
        QCOMPARE(formatQueueSpeed(rate), queue);
    }

    void timeLeft_data() {
        QTest::addColumn<double>("progress");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("rate");
        QTest::addColumn<QString>("progressEta");
        QTest::addColumn<QString>("centreEta");
        QTest::addColumn<QString>("queueEta");
        QTest::addColumn<bool>("paused");
        // Half of 10,000,000 bytes is left at 1,000,000 a second, so 5 seconds. The centre gives
        // minutes and seconds as bare numbers, which is why its column reads "0:5" without
        // padding.
        QTest::newRow("5 s") << 0.5 << qint64(10'000'000) << qint64(1'000'000) << "0:05"
                             << "0:5"
                             << "5s" << false;
        // 5,000,000 bytes at 40,000 a second take 125 seconds. The queue shows only minutes from
        // there and rounds them up: 2.08 becomes "3m".
        QTest::newRow("125 s") << 0.5 << qint64(10'000'000) << qint64(40'000) << "2:05"
                               << "2:5"
                               << "3m" << false;
        // Progress 0 gives the progress text a dash, although the rate is known. The other two
        // already estimate: 1000 / 10 = 100 seconds, so 1:40, or 1.67 minutes rounded up to 2.
        QTest::newRow("not started") << 0.0 << qint64(1000) << qint64(10) << "—"
                                     << "1:40"
                                     << "2m" << false;
        QTest::newRow("done") << 1.0 << qint64(1000) << qint64(10) << "—"
                              << "—"
                              << "—" << false;
        // With a rate of 0 there is nothing to divide by, so each of the three must give up rather
        // than show a huge or endless time.
        QTest::newRow("no rate") << 0.3 << qint64(1000) << qint64(0) << "—"
                                 << "—"
                                 << "—" << false;
        // A remainder of 59.6 s shows 59 and the minutes do not carry.
        QTest::newRow("59.6") << 0.0 << qint64(596) << qint64(10) << "—"
                              << "0:59"
                              << "60s" << false;
        // Paused with the rate measured before the pause: nothing is left to count down.
        QTest::newRow("paused") << 0.5 << qint64(10'000'000) << qint64(1'000'000) << "—"
                                << "—"
                                << "—" << true;
    }
    void timeLeft() {
        QFETCH(double, progress);
        QFETCH(qint64, total);
        QFETCH(qint64, rate);
        QFETCH(QString, progressEta);
        QFETCH(QString, centreEta);
        QFETCH(QString, queueEta);
        QFETCH(bool, paused);
        TransferSnapshot s;
        s.phase = paused ? TransferPhase::paused : TransferPhase::transferring;
        s.progress = progress;
        s.totalBytes = total;
        s.bytesPerSecond = rate;
        QCOMPARE(formatProgressEta(s), progressEta);
        // The qualifier is needed: QFETCH has declared a local QString named centreEta, which
        // hides the function of that name.
        const auto e = transfer::centreEta(s);
        // The function returns an optional with numbers, not text. The dash for an empty result is
        // made here so that the column can use the same sign as the other two.
        QCOMPARE(e ? QString::number(e->minutes) + u':' + QString::number(e->seconds)
                   : QStringLiteral("—"),
                 centreEta);
        QCOMPARE(formatQueueEta(s), queueEta);
    }

    void displayNames() {
        // Both kinds of separator split the path, and the parts kept are joined with a forward
        // slash whichever one was there before.
        QCOMPARE(displayName(QStringLiteral("C:\\Photos\\2024\\cat.jpg")),
                 QStringLiteral("2024/cat.jpg"));
        QCOMPARE(displayName(QStringLiteral("/home/u/Downloads/a.txt")),
                 QStringLiteral("Downloads/a.txt"));
        QCOMPARE(displayName(QStringLiteral("a.txt")), QStringLiteral("a.txt"));
        // The last two of the parts between separators, empty ones included.
        QCOMPARE(displayName(QStringLiteral("/a.txt")), QStringLiteral("/a.txt"));
        QCOMPARE(displayName(QStringLiteral("inbox/")), QStringLiteral("inbox/"));
        // The parts are "in", an empty one and "a.txt". The last two are the empty one and the
        // name, hence the leading slash.
        QCOMPARE(displayName(QStringLiteral("in//a.txt")), QStringLiteral("/a.txt"));
        QCOMPARE(displayName(QStringLiteral("x\\y/z.txt")), QStringLiteral("y/z.txt"));
        QCOMPARE(displayName(QString()), QString());
    }

    // The transfer centre's rows, and the queue screen's for the same snapshot.
    void rows_data() {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<QString>("names");
        QTest::addColumn<QString>("paths");
        QTest::addColumn<int>("fileCount");
        QTest::addColumn<int>("failed");
        QTest::addColumn<int>("queued");
        QTest::addColumn<QString>("queuedNames");
        QTest::addColumn<QString>("centre");
        QTest::addColumn<QString>("queue");
        // The paths of a failed batch that arrived whole ("*": every one).
        QTest::addColumn<QString>("landed");
        // The phase decides first: an idle snapshot yields no rows even though it still holds a
        // path and two queued files.
        QTest::newRow("no rows when idle") << "idle"
                                           << ""
                                           << "a" << 0 << 0 << 2 << "x"
                                           << ""
                                           << ""
                                           << "";
        // While files move, the last path is the file in progress and the paths before it are
        // done. The centre adds the unreached c.txt from the names, at its place 3 in the batch;
        // the queue lists the two paths only.
        QTest::newRow("two of three reached") << "transferring"
                                              << "a.txt,b.txt,c.txt"
                                              << "p/a.txt,p/b.txt" << 3 << 0 << 0 << ""
                                              << "a.txt:done+ b.txt:active c.txt:waiting#3"
                                              << "p/a.txt:done+ p/b.txt:active"
                                              << "";
        // The centre goes by the names, so it stops after two rows and the active third file
        // appears in the queue alone.
        QTest::newRow("more paths than names") << "transferring"
                                               << "a,b"
                                               << "a,b,c" << 3 << 0 << 0 << ""
                                               << "a:done+ b:done+"
                                               << "a:done+ b:done+ c:active"
                                               << "";
        // The queue does not use the session names. Without paths it falls back on numbered ones,
        // while the centre can still show a, b and c.
        QTest::newRow("completed without paths") << "completed"
                                                 << "a,b,c"
                                                 << "" << 3 << 0 << 0 << ""
                                                 << "a:done b:done c:done"
                                                 << "file_1:done file_2:done file_3:done"
                                                 << "";
        QTest::newRow("generated names") << "transferring"
                                         << ""
                                         << "" << 3 << 0 << 0 << ""
                                         << "file_1:active file_2:waiting#2 file_3:waiting#3"
                                         << "file_1:active file_2:waiting#2 file_3:waiting#3"
                                         << "";
        // Delivered files stay done after a cancel; the rest say canceled.
        QTest::newRow("canceled") << "canceled"
                                  << "a,b,c,d"
                                  << "a,b" << 4 << 0 << 0 << ""
                                  << "a:done+ b:done+ c:canceled d:canceled"
                                  << "a:done+ b:done+"
                                  << "";
        // Delivered files stay done after a failure; the rest failed.
        QTest::newRow("failed beyond the paths") << "failed"
                                                 << "a,b,c,d"
                                                 << "a" << 4 << 0 << 0 << ""
                                                 << "a:done+ b:failed c:failed d:failed"
                                                 << "a:done+"
                                                 << "a";
        // The landed check accepts both files here, yet one is counted as failed. That count falls
        // on the last path, so b is failed even though the check would pass it.
        QTest::newRow("failed with every file reached") << "failed"
                                                        << ""
                                                        << "a,b" << 2 << 1 << 0 << ""
                                                        << "a:done+ b:failed"
                                                        << "a:done+ b:failed"
                                                        << "*";
        // Two paths for two files means the failed file has a path as well, and it is the last
        // one. The rows after this one have fewer paths than files, and there the failure belongs
        // to a file without a path.
        QTest::newRow("completed with a failed file") << "completed"
                                                      << ""
                                                      << "a,b" << 2 << 1 << 0 << ""
                                                      << "a:done+ b:failed"
                                                      << "a:done+ b:failed"
                                                      << "";
        // A file the sender skipped (it was no longer a regular file when its
        // turn came) has no path: the sender names it failed, the others
        // sent; the receiver never heard its name, only that it did not come.
        QTest::newRow("completed, the sender skipped its middle file")
            << "completed"
            << "a.txt,b.bin,c.txt"
            << "o/a.txt,o/c.txt" << 3 << 1 << 0 << ""
            << "a.txt:done+ b.bin:failed c.txt:done+"
            << "o/a.txt:done+ o/c.txt:done+ file_3:failed"
            << "";
        // Both names have their paths, so the failure cannot be pinned to a name. It gets a row of
        // its own, numbered 3 after the two that came in.
        QTest::newRow("completed, two of three came in")
            << "completed"
            << "a.txt,c.txt"
            << "in/a.txt,in/c.txt" << 3 << 1 << 0 << ""
            << "a.txt:done+ c.txt:done+ file_3:failed"
            << "in/a.txt:done+ in/c.txt:done+ file_3:failed"
            << "";
        // A path's tail is its name only in whole parts.
        QTest::newRow("completed, a skipped name that ends another")
            << "completed"
            << "ba.txt,a.txt"
            << "o/a.txt" << 2 << 1 << 0 << ""
            << "ba.txt:failed a.txt:done+"
            << "o/a.txt:done+ file_2:failed"
            << "";
        // Cut off by the sender: the one file reached never landed (only its
        // partial file is in the inbox), so nothing is done.
        QTest::newRow("failed in the only file") << "failed"
                                                 << ""
                                                 << "in/movie.mkv" << 1 << 0 << 0 << ""
                                                 << "in/movie.mkv:failed"
                                                 << "in/movie.mkv:failed"
                                                 << "";
        // b was reached but did not land, so its path alone does not make it done. c was never
        // reached: it fails in the centre and is absent from the queue.
        QTest::newRow("failed after one of two landed") << "failed"
                                                        << "a,b,c"
                                                        << "a,b" << 3 << 0 << 0 << ""
                                                        << "a:done+ b:failed c:failed"
                                                        << "a:done+ b:failed"
                                                        << "a";
        QTest::newRow("paused") << "paused"
                                << ""
                                << "a,b" << 2 << 0 << 0 << ""
                                << "a:done+ b:paused"
                                << "a:done+ b:paused"
                                << "";
        // Queued files follow the batch and continue its numbering. In the centre x comes after
        // three files as 4, and the second queued file, having no name, becomes file_5. The queue
        // has one row for the batch, so the same two are 2 and 3.
        QTest::newRow("queued names run out")
            << "transferring"
            << "a,b,c"
            << "a" << 3 << 0 << 2 << "x"
            << "a:active b:waiting#2 c:waiting#3 x:waiting#4 file_5:waiting#5"
            << "a:active x:waiting#2 file_3:waiting#3"
            << "";
    }
    void rows() {
        QFETCH(QString, phase);
        QFETCH(QString, names);
        QFETCH(QString, paths);
        QFETCH(int, fileCount);
        QFETCH(int, failed);
        QFETCH(int, queued);
        QFETCH(QString, queuedNames);
        QFETCH(QString, centre);
        QFETCH(QString, queue);
        QFETCH(QString, landed);
        TransferSnapshot s;
        s.phase = phaseNamed(phase);
        // The same in every row, completed ones included, so the expected kinds have to come from
        // the phase, the paths and the counts.
        s.progress = 0.4;
        s.sessionNames = split(names);
        s.sessionPaths = split(paths);
        s.fileCount = fileCount;
        s.failedFileCount = failed;
        s.queuedFileCount = queued;
        s.queuedNames = split(queuedNames);
        const QStringList arrived = split(landed);
        // Stands in for a look at the disk. The index is ignored and the path must match a listed
        // one exactly; "*" accepts whatever is asked.
        const LandedCheck check = [&](int, const QString& path) {
            return landed == u"*" || arrived.contains(path);
        };
        // QCOMPARE leaves the method when it fails, so a wrong centre text hides the queue's
        // result for that row.
        QCOMPARE(describe(centreRows(s, check)), centre);
        QCOMPARE(describe(queueRows(s, check)), queue);
    }

    // A missing snapshot must give empty results, not placeholder rows or a zero time.
    void noSnapshotMeansNothing() {
        QVERIFY(centreRows(std::nullopt).isEmpty());
        QVERIFY(queueRows(std::nullopt).isEmpty());
        QVERIFY(centreSlices(std::nullopt).isEmpty());
        QVERIFY(!transfer::centreEta(std::nullopt));
    }

    void slices_data() {
        QTest::addColumn<QString>("paths");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("centre");
        QTest::addColumn<QString>("summary");
        // No sizes are known here, so the total is spread evenly: 4096 / 4 = 1024 bytes and 25
        // percent each. The ending is matched whatever its case, and Windows paths work too.
        QTest::newRow("one of each")
            << "D:\\a\\b\\photo.JPG,x/clip.mp4,notes.md,archive.zip" << qint64(4096)
            << "image 1 1.0 KB 25,video 1 1.0 KB 25,doc 1 1.0 KB 25,other 1 1.0 KB 25"
            << "image 1 1.0 KB 25,video 1 1.0 KB 25,doc 1 1.0 KB 25,other 1 1.0 KB 25";
        // The centre puts xlsx with the other files and the summary puts it with the documents, so
        // the centre's last slice has 2 files, 2048 bytes and 50 percent.
        QTest::newRow("spreadsheets differ")
            << "a.JPG,b.mov,c.xlsx,d.zip" << qint64(4096)
            << "image 1 1.0 KB 25,video 1 1.0 KB 25,other 2 2.0 KB 50"
            << "image 1 1.0 KB 25,video 1 1.0 KB 25,doc 1 1.0 KB 25,other 1 1.0 KB 25";
        QTest::newRow("thirds and the order of audio")
            << "x.png,y.md,z.mp3" << qint64(3) << "image 1 1 B 33,audio 1 1 B 33,doc 1 1 B 33"
            << "image 1 1 B 33,doc 1 1 B 33,audio 1 1 B 33";
        // With a total of 0 the shares still follow the file count, 1 of 3 and 2 of 3, rounded to
        // 33 and 67.
        QTest::newRow("heif and m4v are other")
            << "a.heif,b.m4v,c.jpeg" << qint64(0) << "image 1 0 B 33,other 2 0 B 67"
            << "image 1 0 B 33,other 2 0 B 67";
    }
    void slices() {
        QFETCH(QString, paths);
        QFETCH(qint64, total);
        QFETCH(QString, centre);
        QFETCH(QString, summary);
        TransferSnapshot s;
        s.sessionPaths = split(paths);
        s.totalBytes = total;
        auto text = [](const QList<TypeSlice>& list) {
            QStringList out;
            for (const auto& t : list)
                out << t.key + u' ' + QString::number(t.count) + u' ' + formatSpeedBytes(t.bytes) +
                           u' ' + QString::number(t.percent);
            return out.join(u',');
        };
        // The centre's bar shares out the bytes; its percent is progress
        // (below), so the widths are what compares here.
        auto shares = [](const QList<TypeSlice>& list) {
            QStringList out;
            for (const auto& t : list)
                out << t.key + u' ' + QString::number(t.count) + u' ' + formatSpeedBytes(t.bytes) +
                           u' ' + QString::number(t.share);
            return out.join(u',');
        };
        QCOMPARE(shares(centreSlices(s)), centre);
        QCOMPARE(text(summarySlices(s)), summary);
    }

    // Each type of the centre's breakdown with its own files, bytes and
    // progress: "key count size percent share".
    void centreTypes_data() {
        QTest::addColumn<QString>("names");
        QTest::addColumn<QString>("paths");
        QTest::addColumn<QString>("sizes");  // per path, "-" where unknown
        QTest::addColumn<qint64>("files");
        QTest::addColumn<qint64>("failed");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("phase");
        QTest::addColumn<double>("progress");
        QTest::addColumn<QString>("expected");
        // The three known sizes make 3000 bytes and the rest of the total, 524288000, goes to
        // archive.bin. Progress is spent on files in order: 0.33 of the total covers the images
        // fully and leaves 33 percent for the archive. The images' share is far below one percent
        // and rounds to 0.
        QTest::newRow("a large file is not folded into the images")
            << "p0.jpg,p1.jpg,p2.jpg,archive.bin"
            << "/s/p0.jpg,/s/p1.jpg,/s/p2.jpg"
            << "1000,1000,1000" << qint64(4) << qint64(0) << qint64(3000 + 524288000) << "paused"
            << 0.33 << "image 3 2.9 KB 100 0,other 1 500.0 MB 33 100";
        // Of 4194304 bytes, 1048576 are known, and the other 3 files get 1048576 each. Progress
        // 0.375 is 1572864 bytes: a.jpg takes its whole size and b.mkv the remaining half of its
        // own. Two of the four files have no name and no slice, so the shares add up to 50.
        QTest::newRow("the receiver knows the files that arrived")
            << "a.jpg,b.mkv"
            << "/in/a.jpg,/in/b.mkv"
            << "1048576,-" << qint64(4) << qint64(0) << qint64(4194304) << "transferring" << 0.375
            << "image 1 1.0 MB 100 25,video 1 1.0 MB 50 25";
        // 0.25 of 200 is 50 bytes, all spent on a.mp4, the first file sent. The image slice is
        // listed first all the same, since the slices have a fixed order.
        QTest::newRow("a type not reached yet is at 0")
            << "a.mp4,b.jpg"
            << "/s/a.mp4"
            << "100" << qint64(2) << qint64(0) << qint64(200) << "paused" << 0.25
            << "image 1 100 B 0 50,video 1 100 B 50 50";
        // A completed batch shows 100 although the progress field is 0.
        QTest::newRow("completed without sizes")
            << "x.png,y.md,z.mp3"
            << ""
            << "" << qint64(3) << qint64(0) << qint64(3) << "completed" << 0.0
            << "image 1 1 B 100 33,audio 1 1 B 100 33,doc 1 1 B 100 33";
        // The sender's skipped file has no path and moved nothing; the paths
        // after it are the files after it.
        QTest::newRow("completed with a skipped file")
            << "a.txt,b.txt,c.bin,d.txt"
            << "/o/a.txt,/o/b.txt,/o/d.txt"
            << "3000,4000,6000" << qint64(4) << qint64(1) << qint64(18000) << "completed" << 0.72
            << "doc 3 12.7 KB 100 72,other 1 4.9 KB 0 28";
        // Files that are counted but not named cannot be given a type, so there are no slices at
        // all.
        QTest::newRow("nothing named yet")
            << ""
            << ""
            << "" << qint64(3) << qint64(0) << qint64(300) << "transferring" << 0.5 << "";
    }
    void centreTypes() {
        QFETCH(QString, names);
        QFETCH(QString, paths);
        QFETCH(QString, sizes);
        QFETCH(qint64, files);
        QFETCH(qint64, failed);
        QFETCH(qint64, total);
        QFETCH(QString, phase);
        QFETCH(double, progress);
        QFETCH(QString, expected);
        TransferSnapshot s;
        s.sessionNames = split(names);
        s.sessionPaths = split(paths);
        s.fileCount = files;
        s.failedFileCount = failed;
        s.totalBytes = total;
        s.phase = parsePhase(phase);
        s.progress = progress;
        const QStringList known = split(sizes);
        // The index counts paths, not names. In the skipped file row d.txt is the fourth name but
        // the third path, and its 6000 must be found at index 2. An index past the list or a "-"
        // means the size is unknown, which leaves the file to share what remains of the total.
        const transfer::SizeLookup sizeOf = [&](int i, const QString&) -> std::optional<qint64> {
            if (i >= known.size() || known[i] == u"-")
                return std::nullopt;
            return known[i].toLongLong();
        };
        QStringList out;
        for (const auto& t : centreSlices(s, sizeOf))
            out << t.key + u' ' + QString::number(t.count) + u' ' + formatSpeedBytes(t.bytes) +
                       u' ' + QString::number(t.percent) + u' ' + QString::number(t.share);
        QCOMPARE(out.join(u','), expected);
    }
};

// Runs the class above with the given arguments and returns what qExec does: 0 when all passed,
// otherwise nonzero. The caller has to pass that on for a failure to show in the exit code.
int runTransferRulesTests(int argc, char** argv) {
    TransferRulesTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_transfer_rules.moc"
