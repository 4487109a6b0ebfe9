/*
 * Tests how received files get from the engine's inbox to the user's folder: which files count,
 * what they are called, where they go when the folder cannot be used, and when a failed search is
 * repeated. Most tests build a Tree, a temporary set of folders with a service whose clock, delay
 * and default folder are replaced, then feed it a TransferSnapshot and compare the result with the
 * disk. The export comes back as a future, which settle() brings to its result. The last test puts
 * the service behind a real EngineSession, to show that copying does not hold up the UI thread.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <csignal>

#include "core/history/transfer_history.h"
#include "core/services/receive_export_service.h"
#include "core/settings/app_settings.h"
#include "core/trust/trusted_device_store.h"
#include "scripted_engine.h"
#include "settle.h"

using namespace crvn::ui;
using crvn::ui::testing::ScriptedEngine;

namespace {

using crvn::ui::test::settle;

// Creates missing parent folders and replaces an existing file. A failed open ends only this
// helper and not the test that called it, though the test is still marked as failed.
void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

// A file that cannot be opened reads as empty, so a comparison with real content also proves that
// the file exists.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Hidden files are included so that a leftover temporary file shows up. Folders are not listed, a
// folder that does not exist gives an empty list, and sorting makes the result comparable.
QStringList entries(const QString& dir) {
    QStringList l = QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System);
    l.sort();
    return l;
}

// An inbox, a receive folder and a default folder in one temporary tree.
struct Tree {
    QTemporaryDir tmp;
    QString inbox = tmp.path() + "/data/inbox";
    QString dest = tmp.path() + "/Received";
    QString fallback = tmp.path() + "/Downloads";
    // Microseconds; the tests move it by hand to step over the back-off between retries.
    qint64 clock = 1'700'000'000'000'000;
    int delays = 0;
    std::unique_ptr<ReceiveExportService> service;

    Tree() {
        QDir().mkpath(inbox);
        ReceiveExportService::Seams seams;
        seams.clockMicros = [this] { return clock; };
        // Counts the request and returns a finished future, so a second look happens at once and
        // no test really sleeps.
        seams.delay = [this](std::chrono::milliseconds) {
            ++delays;
            return QtFuture::makeReadyFuture();
        };
        seams.defaultDirectory = [this] { return fallback; };
        service = std::make_unique<ReceiveExportService>(std::move(seams));
    }
    // Describes a completed batch whose files lie in the inbox, whether or not they exist there.
    // The size is a flat ten bytes per name and need not match the disk.
    TransferSnapshot inbound(const QStringList& names) const {
        TransferSnapshot s;
        s.phase = TransferPhase::completed;
        s.receiveInboxDir = inbox;
        for (const QString& n : names)
            s.sessionPaths << inbox + "/" + n;
        s.fileCount = names.size();
        s.totalBytes = 10 * names.size();
        s.lastReceivePath = s.sessionPaths.isEmpty() ? QString() : s.sessionPaths.last();
        return s;
    }
    ReceiveExportResult exportTo(const QString& folder, const TransferSnapshot& s,
                                 bool force = false) {
        return settle(service->afterTransferComplete(folder, false, s, force));
    }
};

}  // namespace

TEST(ReceiveExport, ATakenNameGetsTheFirstFreeNumber) {
    struct Case {
        const char* received;
        QStringList taken;
        const char* expected;
    };
    // The number goes before the last suffix only, so archive.tar.gz becomes archive.tar (1).gz. A
    // leading dot starts no suffix, so .bashrc gets its number at the end.
    const std::vector<Case> cases{
        {"report.pdf", {}, "report.pdf"},
        {"report.pdf", {"report.pdf"}, "report (1).pdf"},
        {"report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
        {"notes", {"notes"}, "notes (1)"},
        {".bashrc", {".bashrc"}, ".bashrc (1)"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        Tree t;
        writeFile(t.inbox + "/" + c.received, "fresh");
        for (const QString& n : c.taken)
            writeFile(t.dest + "/" + n, "old");
        const ReceiveExportResult r = t.exportTo(t.dest, t.inbound({c.received}));
        ASSERT_EQ(r.savedPaths, QStringList{t.dest + "/" + c.expected});
        EXPECT_EQ(readFile(t.dest + "/" + c.expected), "fresh");
        for (const QString& n : c.taken)
            EXPECT_EQ(readFile(t.dest + "/" + n), "old");        // nothing overwritten
        EXPECT_TRUE(QFile::exists(t.inbox + "/" + c.received));  // copied, not moved
        EXPECT_FALSE(r.destinationError.has_value());
        EXPECT_FALSE(r.retryPending);
    }
}

TEST(ReceiveExport, ANameTakenByADanglingLinkIsNotWrittenThrough) {
    Tree t;
    writeFile(t.inbox + "/report.pdf", "fresh");
    QDir().mkpath(t.dest);
    const QString outside = t.tmp.path() + "/outside.pdf";
    // QFile::exists() follows links and says no to a dangling one. Going by that answer, the copy
    // would take the name as free and create the file outside the folder, so the link itself has
    // to count as taken.
    ASSERT_TRUE(QFile::link(outside, t.dest + "/report.pdf"));
    const ReceiveExportResult r = t.exportTo(t.dest, t.inbound({"report.pdf"}));
    EXPECT_EQ(r.savedPaths, QStringList{t.dest + "/report (1).pdf"});
    EXPECT_FALSE(QFile::exists(outside));
}

TEST(ReceiveExport, CopiesOnlyTheFilesTheEngineReportsForTheBatch) {
    Tree t;
    writeFile(t.inbox + "/a.txt", "a");
    writeFile(t.inbox + "/sub/b.txt", "b");
    // An unfinished download's side files and an earlier batch's file.
    writeFile(t.inbox + "/c.bin.crvn.partial", "c");
    writeFile(t.inbox + "/c.bin.crvn.bitmap", "c");
    writeFile(t.inbox + "/c.bin.crvn.resume", "c");
    writeFile(t.inbox + "/earlier.txt", "old batch");
    // Files outside the inbox and a link that leads out of it.
    const QString secret = t.tmp.path() + "/secret.txt";
    writeFile(secret, "secret");
    ASSERT_TRUE(QFile::link(secret, t.inbox + "/link.txt"));

    // The list mixes good names with ones to be refused: a partial download, and a link that lies
    // in the inbox but leads to a file outside it.
    TransferSnapshot s = t.inbound({"a.txt", "sub/b.txt", "c.bin.crvn.partial", "link.txt"});
    // Adds two paths that are not inside the inbox, one of them written with "..", and a.txt a
    // second time, which must not produce an "a (1).txt".
    s.sessionPaths << secret << t.inbox + "/../secret.txt" << t.inbox + "/a.txt";
    // This file exists and lies in the inbox, but it is not in the list, and the last received
    // path is ignored once the batch lists files.
    s.lastReceivePath = t.inbox + "/earlier.txt";
    s.fileCount = 8;
    const ReceiveExportResult r = t.exportTo(t.dest, s);
    // The file from sub/ arrives directly in the receive folder: the inbox's subfolders are not
    // rebuilt there.
    EXPECT_EQ(entries(t.dest), (QStringList{"a.txt", "b.txt"}));
    EXPECT_EQ(r.savedPaths, (QStringList{t.dest + "/a.txt", t.dest + "/b.txt"}));
    // Six files at the top level: a.txt, the three side files, earlier.txt and the link. b.txt
    // lies in sub/ and is not counted.
    EXPECT_EQ(entries(t.inbox).size(), 6);  // the inbox keeps everything
}

// A batch sent again after it failed lists the files it had delivered once
// more: the copy made then stands, and no second copy appears. An inbox file
// that is another version by now is copied again.
TEST(ReceiveExport, AFileCopiedOnceIsNotCopiedAgainByTheNextBatch) {
    Tree t;
    writeFile(t.inbox + "/a.txt", "a");
    TransferSnapshot failed = t.inbound({"a.txt"});
    // A failed batch still exports the file that did arrive, one of the two it announced.
    failed.phase = TransferPhase::failed;
    failed.fileCount = 2;
    EXPECT_EQ(t.exportTo(t.dest, failed).savedPaths, QStringList{t.dest + "/a.txt"});

    writeFile(t.inbox + "/b.txt", "b");
    const ReceiveExportResult again = t.exportTo(t.dest, t.inbound({"a.txt", "b.txt"}));
    // The result names a.txt although nothing was copied for it this time: the path of the earlier
    // copy is reported, so the caller sees the whole batch.
    EXPECT_EQ(again.savedPaths, (QStringList{t.dest + "/a.txt", t.dest + "/b.txt"}));
    EXPECT_EQ(entries(t.dest), (QStringList{"a.txt", "b.txt"}));

    // Another version at the same inbox path (its time moved on).
    {
        QFile f(t.inbox + "/a.txt");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("a newer");
        f.close();
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // The time is set after the content is written and closed, because writing would move it
        // again. A full minute ahead makes the difference certain even if both writes fall into
        // the same tick of the file system's clock.
        ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(60),
                                  QFileDevice::FileModificationTime));
    }
    TransferSnapshot later = t.inbound({"a.txt"});
    later.totalBytes = 7;  // another batch
    const ReceiveExportResult newer = t.exportTo(t.dest, later);
    // The new version is treated like any other file whose name is taken: it gets a number, and
    // the older copy keeps its content.
    EXPECT_EQ(newer.savedPaths, QStringList{t.dest + "/a (1).txt"});
    EXPECT_EQ(readFile(t.dest + "/a (1).txt"), "a newer");
    EXPECT_EQ(readFile(t.dest + "/a.txt"), "a");
}

TEST(ReceiveExport, TheLastReceivedPathStandsInOnlyForABatchThatListsNoFiles) {
    Tree t;
    writeFile(t.inbox + "/only.jpg", "x");
    // With an empty list the batch names no file of its own, so the last received path is what
    // remains to find it by.
    TransferSnapshot s = t.inbound({});
    s.lastReceivePath = t.inbox + "/only.jpg";
    s.fileCount = 1;
    EXPECT_EQ(t.exportTo(t.dest, s).savedPaths, QStringList{t.dest + "/only.jpg"});
}

TEST(ReceiveExport, DestinationCases) {
    {
        SCOPED_TRACE("the receive folder holds the inbox: nothing is copied");
        Tree t;
        writeFile(t.inbox + "/a.txt", "a");
        const ReceiveExportResult r = t.exportTo(t.tmp.path() + "/data", t.inbound({"a.txt"}));
        // The inbox path itself is reported as saved, since the file is already inside the folder
        // the user chose.
        EXPECT_EQ(r.savedPaths, QStringList{t.inbox + "/a.txt"});
        EXPECT_EQ(entries(t.tmp.path() + "/data"), QStringList{});
    }
    {
        SCOPED_TRACE("the receive folder is a link to the inbox: nothing is copied");
        Tree t;
        writeFile(t.inbox + "/a.txt", "a");
        // The two paths differ as text and are the same folder on disk, so links have to be
        // resolved before comparing. A copy here would put "a (1).txt" into the inbox.
        ASSERT_TRUE(QFile::link(t.inbox, t.dest));
        const ReceiveExportResult r = t.exportTo(t.dest, t.inbound({"a.txt"}));
        EXPECT_EQ(r.savedPaths, QStringList{t.inbox + "/a.txt"});
        EXPECT_EQ(entries(t.inbox), QStringList{"a.txt"});
    }
    {
        SCOPED_TRACE("a chosen folder that cannot be made falls back to the default");
        Tree t;
        writeFile(t.inbox + "/a.txt", "a");
        // A plain file in the place of the parent folder makes creating "in" fail, whatever rights
        // the test runs with.
        writeFile(t.tmp.path() + "/blocker", "file where a folder should be");
        const ReceiveExportResult r =
            t.exportTo(t.tmp.path() + "/blocker/in", t.inbound({"a.txt"}));
        EXPECT_TRUE(r.usedFallback);
        EXPECT_EQ(r.savedPaths, QStringList{t.fallback + "/a.txt"});
        // Falling back worked, so it is reported by usedFallback alone and not as an error of the
        // destination.
        EXPECT_FALSE(r.destinationError.has_value());
    }
    {
        SCOPED_TRACE("no folder set: the default folder");
        Tree t;
        writeFile(t.inbox + "/a.txt", "a");
        const ReceiveExportResult r = t.exportTo(QString(), t.inbound({"a.txt"}));
        // Using the default is no fallback here, because no folder was chosen that could have
        // failed.
        EXPECT_FALSE(r.usedFallback);
        EXPECT_EQ(r.savedPaths, QStringList{t.fallback + "/a.txt"});
    }
    {
        SCOPED_TRACE("an outbound batch is not exported");
        Tree t;
        writeFile(t.tmp.path() + "/mine.txt", "a");
        TransferSnapshot s = t.inbound({});
        // The only path lies outside the inbox, so these are files being sent. There is nothing to
        // wait for, hence no retry, and the receive folder is not even created.
        s.sessionPaths = {t.tmp.path() + "/mine.txt"};
        const ReceiveExportResult r = t.exportTo(t.dest, s);
        EXPECT_TRUE(r.savedPaths.isEmpty());
        EXPECT_FALSE(r.retryPending);
        EXPECT_FALSE(QDir(t.dest).exists());
    }
}

// A file the receive folder's file system cannot hold (FAT32 stops at 4 GiB;
// here a file size limit on the process, which the kernel enforces the same
// way, with EFBIG) fails its own copy, leaves nothing behind, and says why.
TEST(ReceiveExport, ACopyRefusedForItsSizeSaysTheFileIsTooLargeForTheDisk) {
    Tree t;
    writeFile(t.inbox + "/big.bin", QByteArray(256 * 1024, 'x'));
    writeFile(t.inbox + "/small.txt", "s");
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit low = old;
    // Only the soft limit is lowered, because a process without privileges may not raise the hard
    // one again. At 64 KiB the file of 256 KiB fails partway while the one of a single byte fits.
    low.rlim_cur = 64 * 1024;
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, the write
    // returns EFBIG instead, which is the error the copy has to handle.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    const ReceiveExportResult r = t.exportTo(t.dest, t.inbound({"small.txt", "big.bin"}));
    // Limit and handler are restored before the first assertion that can leave the test, since
    // both hold for the whole process and would hit the tests that follow.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(r.destinationError.has_value());
    EXPECT_EQ(r.destinationFailure, ReceiveDestinationFailure::fileTooLarge);
    // Each file is reported where it can be found: the small one in the receive folder, the one
    // that was refused still in the inbox.
    EXPECT_EQ(r.savedPaths, (QStringList{t.dest + "/small.txt", t.inbox + "/big.bin"}));
    EXPECT_EQ(entries(t.dest), QStringList{"small.txt"});
    EXPECT_TRUE(receiveDestinationReason(r.destinationFailure).contains("too large for this disk"));
    EXPECT_TRUE(receiveDestinationReason(ReceiveDestinationFailure::other).isEmpty());
}

TEST(ReceiveLocation, AFolderUnderAnEmptyDeclaredMountPointIsOnNoDisk) {
    // Each line covers one reading rule: a comment, the root and swap are skipped, leading blanks
    // and tabs separate fields, and \040 stands for a space inside a path.
    const QByteArray fstab =
        "# <file system> <mount point> <type> <options>\n"
        "UUID=1 / ext4 errors=remount-ro 0 1\n"
        "UUID=2 none swap sw 0 0\n"
        "  LABEL=STICK\t/mnt/usb  vfat  noauto,user 0 0\n"
        "LABEL=PHOTOS /mnt/my\\040photos exfat noauto 0 0\n"
        "LABEL=DEEP /mnt/usb/deep ext4 noauto 0 0\n";
    // Three mount tables in the mountinfo format: nothing but the root, the stick mounted as well,
    // and only the inner disk mounted. The mount point is the fifth field.
    const QByteArray rootOnly = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
    const QByteArray stickIn = rootOnly + "40 22 8:17 / /mnt/usb rw - vfat /dev/sdb1 rw\n";
    const QByteArray deepIn = rootOnly + "41 22 8:33 / /mnt/usb/deep rw - ext4 /dev/sdc1 rw\n";
    EXPECT_EQ(declaredMountPoints(fstab),
              (QStringList{"/mnt/usb", "/mnt/my photos", "/mnt/usb/deep"}));
    struct Case {
        const char* folder;
        QByteArray mounts;
        std::optional<QString> missing;
    };
    const std::vector<Case> cases{
        {"/mnt/usb", rootOnly, "/mnt/usb"},
        {"/mnt/usb/Received/", rootOnly, "/mnt/usb"},
        {"/mnt/usb/Received", stickIn, std::nullopt},
        {"/mnt/my photos/in", rootOnly, "/mnt/my photos"},
        {"/mnt/usbstick/in", rootOnly, std::nullopt},    // another folder, not under it
        {"/home/me/Downloads", rootOnly, std::nullopt},  // fstab names nothing for it
        {"/mnt/usb/deep/in", stickIn, "/mnt/usb/deep"},  // the inner disk is missing
        {"/mnt/usb/deep/in", deepIn, std::nullopt},      // the inner disk holds it
        {"/mnt/usb/in", QByteArray(), std::nullopt},     // no mount table: nothing told
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        // The innermost declared mount point above the folder decides. With only the inner disk
        // mounted, /mnt/usb/deep/in is fine although /mnt/usb is not mounted; with only the stick
        // mounted, the same folder reports /mnt/usb/deep.
        EXPECT_EQ(unmountedMountPointFor(c.folder, MountTables{fstab, c.mounts}), c.missing);
    }
}

// The stick is pulled and its mount point stays as an empty folder: the
// batch goes to the default folder with the note that says so, never into
// the mount point, where the mounted stick would hide it.
TEST(ReceiveExport, AReceiveFolderWhoseDiskIsNotMountedFallsBackToTheDefault) {
    Tree t;
    writeFile(t.inbox + "/a.txt", "a");
    QDir().mkpath(t.dest);  // the mount point left behind
    // Builds a service of its own, because the one in Tree has no replacement for the mount
    // tables.
    ReceiveExportService::Seams seams;
    seams.delay = [](std::chrono::milliseconds) { return QtFuture::makeReadyFuture(); };
    seams.defaultDirectory = [&t] { return t.fallback; };
    // The receive folder's parent is declared in fstab and absent from the mounts, which is how a
    // pulled stick looks.
    seams.mountTables = [&t] {
        return MountTables{("LABEL=STICK " + t.dest + " vfat noauto 0 0\n").toUtf8(),
                           "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"};
    };
    ReceiveExportService service(std::move(seams));
    const ReceiveExportResult r =
        settle(service.afterTransferComplete(t.dest + "/Received", false, t.inbound({"a.txt"})));
    EXPECT_TRUE(r.usedFallback);
    EXPECT_EQ(r.savedPaths, QStringList{t.fallback + "/a.txt"});
    EXPECT_EQ(entries(t.dest), QStringList{});
    // Not even the subfolder may be made: on the bare mount point it would succeed, so the check
    // of the mount has to come before creating folders.
    EXPECT_FALSE(QDir(t.dest + "/Received").exists());
}

TEST(ReceiveExport, TwoCallersShareOneExportAndLaterOnesGetTheCachedResult) {
    Tree t;
    writeFile(t.inbox + "/a.txt", "a");
    const TransferSnapshot s = t.inbound({"a.txt"});
    // Both calls are made before either result is awaited, so the second meets an export for the
    // same batch that the first has started.
    QFuture<ReceiveExportResult> first = t.service->afterTransferComplete(t.dest, false, s);
    QFuture<ReceiveExportResult> second = t.service->afterTransferComplete(t.dest, false, s);
    EXPECT_EQ(settle(first).savedPaths, settle(second).savedPaths);
    // By now the export is over and the same snapshot is answered from the stored result. A
    // repeated copy would have shown up as "a (1).txt" in the listing below.
    EXPECT_EQ(t.exportTo(t.dest, s).savedPaths, QStringList{t.dest + "/a.txt"});
    // Forced, the earlier pass stands: the file is not copied a second time.
    EXPECT_EQ(t.exportTo(t.dest, s, true).savedPaths, QStringList{t.dest + "/a.txt"});
    EXPECT_EQ(entries(t.dest), QStringList{"a.txt"});
}

TEST(ReceiveExport, FilesNotFoundAreRetriedWithBackOffAtMostThreeTimes) {
    Tree t;
    const TransferSnapshot s = t.inbound({"late.txt"});
    ReceiveExportResult r = t.exportTo(t.dest, s);
    EXPECT_TRUE(r.savedPaths.isEmpty());
    EXPECT_TRUE(r.retryPending);
    // When the first look finds nothing, the service waits once and looks again within the same
    // export, so each real export adds one to the counter. An unchanged counter means that no
    // export ran.
    EXPECT_EQ(t.delays, 1);  // one second look

    t.clock += 500'000;  // within the 1 s back-off: the last answer, no new look
    EXPECT_TRUE(t.exportTo(t.dest, s).retryPending);
    EXPECT_EQ(t.delays, 1);

    // Now 1.5 s after the first export, past the back-off of 1 s, so a second export runs and the
    // wait grows to 2 s.
    t.clock += 1'000'000;
    EXPECT_TRUE(t.exportTo(t.dest, s).retryPending);  // second export
    EXPECT_EQ(t.delays, 2);

    // The file is there from now on, yet the next call must not see it, because only 1 s of the 2
    // s has passed.
    writeFile(t.inbox + "/late.txt", "now here");
    t.clock += 1'000'000;  // 2 s back-off not yet over
    EXPECT_TRUE(t.exportTo(t.dest, s).retryPending);
    // Makes 2.5 s since the second export, so the third and last one may run.
    t.clock += 1'500'000;
    r = t.exportTo(t.dest, s);  // third export finds the file and is final
    EXPECT_FALSE(r.retryPending);
    EXPECT_EQ(r.savedPaths, QStringList{t.dest + "/late.txt"});
}

TEST(ReceiveExport, AfterThreeEmptyExportsTheEmptyResultIsFinal) {
    Tree t;
    const TransferSnapshot s = t.inbound({"never.txt"});
    for (int i = 0; i < 3; ++i) {
        t.exportTo(t.dest, s);
        // Ten seconds are longer than either back-off, so each of the three passes is a real
        // export.
        t.clock += 10'000'000;
    }
    const ReceiveExportResult r = t.exportTo(t.dest, s);
    EXPECT_FALSE(r.retryPending);
    // The fourth call did not look again: three exports with one second look each give three
    // delays.
    EXPECT_EQ(t.delays, 3);
}

TEST(ReceiveFiles, KindsAndLabels) {
    // Upper case is accepted, and only the last suffix counts, so x.tar.gz is judged by gz and
    // falls under other.
    const std::vector<std::pair<const char*, ReceiveFileKind>> kinds{
        {"photo.HEIC", ReceiveFileKind::image}, {"clip.3gp", ReceiveFileKind::video},
        {"song.flac", ReceiveFileKind::audio},  {"archive.zip", ReceiveFileKind::document},
        {"README", ReceiveFileKind::other},     {"x.tar.gz", ReceiveFileKind::other}};
    for (const auto& [name, kind] : kinds)
        EXPECT_EQ(receiveFileKindForName(name), kind) << name;

    struct Label {
        bool exported;
        qint64 count;
        const char* path;
        const char* inbox;
        const char* expected;
    };
    // An exported batch shows the file's full path, or its folder and the count when there are
    // several. One still in the inbox is shortened to start at inbox/, and a path without such a
    // part is shown whole. With no file path, the inbox path is used instead.
    const std::vector<Label> labels{
        {true, 1, "/home/u/Downloads/a.txt", "", "/home/u/Downloads/a.txt"},
        {true, 3, "/home/u/Downloads/a.txt", "", "/home/u/Downloads · 3"},
        {false, 1, "/d/inbox/a.txt", "", "inbox/a.txt"},
        {false, 2, "/d/inbox/a.txt", "", "inbox/ · 2 · a.txt"},
        {false, 0, "", "", ""},
        {false, 0, "", "/d/inbox/x", "inbox/x"},
        {false, 0, "", "/d/other", "/d/other"},
    };
    for (const Label& l : labels)
        EXPECT_EQ(ReceivePathDisplay::label(l.exported, l.count, l.path, l.inbox), l.expected)
            << l.expected;
}

TEST(ReceiveLocation, WriteTestLeavesNothingBehindAndRefusesAFile) {
    QTemporaryDir tmp;
    const QString folder = tmp.path() + "/new/folder";
    // The missing folders are created on the way, and the empty listing shows that the file
    // written as a test was removed again.
    EXPECT_NO_THROW(ReceiveLocationService::validateWritable(folder));
    EXPECT_EQ(entries(folder), QStringList{});
    writeFile(tmp.path() + "/plain", "x");
    EXPECT_ANY_THROW(ReceiveLocationService::validateWritable(tmp.path() + "/plain"));
}

namespace {

// Never fires, so the polls in the next test are exactly those it starts itself.
class ManualTimer final : public PollTimer {
  public:
    void start(std::chrono::milliseconds, std::function<void()>) override {}
    void stop() override {}
};

}  // namespace

// The copy runs on a worker: the UI thread goes on serving events, callers of
// tick share the poll that waits for the copy, and the batch lands under a
// free name once the copy is let through.
TEST(ReceiveExport, AnInboundBatchLandsUnderAFreeNameWhileTheUiThreadRuns) {
    QTemporaryDir tmp;
    const QString inbox = tmp.path() + "/inbox";
    const QString downloads = tmp.path() + "/Downloads";
    writeFile(inbox + "/photo.jpg", "new photo");
    writeFile(downloads + "/photo.jpg", "old photo");

    std::atomic<bool> gate{false}, reached{false};
    ReceiveExportService::Seams seams;
    // No receive folder is set, so the export asks for the default one, and it does so on the
    // worker. Blocking here freezes the copy at a known point: reached tells the test that the
    // worker has arrived, gate lets it go on.
    seams.defaultDirectory = [&] {
        reached = true;
        while (!gate)
            QThread::yieldCurrentThread();
        return downloads;
    };
    ReceiveExportService service(std::move(seams));

    ScriptedEngine engine;
    engine.statusValue.localId = "self";
    engine.snapshotValue.phase = TransferPhase::completed;
    engine.snapshotValue.receiveInboxDir = inbox;
    engine.snapshotValue.sessionPaths = {inbox + "/photo.jpg"};
    engine.snapshotValue.fileCount = 1;
    TransferHistoryStore history(nullptr);
    AppSettings settings(nullptr);
    TrustedDeviceStore trusted(nullptr);
    EngineSession::Seams ss;
    ss.timer = std::make_unique<ManualTimer>();
    // Puts the real service into the session. The service is declared before the session and
    // therefore outlives it.
    ss.receiveExport = [&](AppSettings& s, const TransferSnapshot& snap) {
        return service.afterTransferComplete(s, snap);
    };
    EngineSession session(engine, nullptr, history, settings, trusted, std::move(ss));

    QFuture<void> poll = session.tick();
    // The export starts from a poll that needs this thread's events, so the wait has to process
    // them; blocking here would keep the worker from ever arriving.
    while (!reached)
        QCoreApplication::processEvents();
    bool uiServed = false;
    // Queued on purpose: a direct call would run at once and prove nothing, while a queued one
    // runs only if the event loop is free.
    QMetaObject::invokeMethod(
        &session, [&] { uiServed = true; }, Qt::QueuedConnection);
    QCoreApplication::processEvents();
    EXPECT_TRUE(uiServed);
    EXPECT_FALSE(poll.isFinished());
    // Expectations and not assertions are used while the worker is held, since an early return
    // would leave it waiting for the gate.
    EXPECT_FALSE(session.tick().isFinished());  // the running poll, shared
    // Two ticks and a single status call: the second tick joined the poll in progress instead of
    // asking the engine again.
    EXPECT_EQ(engine.statusCalls, 1);
    EXPECT_EQ(history.items().size(), 1);  // the batch is recorded before its files move

    gate = true;
    settle(poll);
    EXPECT_EQ(readFile(downloads + "/photo (1).jpg"), "new photo");
    EXPECT_EQ(readFile(downloads + "/photo.jpg"), "old photo");
    // The snapshot still says completed, so this new poll sees the same batch again. Two files in
    // the folder, the old photo and its numbered neighbour, show that it was not copied twice.
    settle(session.tick());
    EXPECT_EQ(entries(downloads).size(), 2);  // exported once
}
