/*
 * Runs LocalFileBrowser against real files in temporary directories, so the listing, sorting and
 * hidden-file rules are checked on an actual file system. Calls that return a future are waited
 * for in place with result() or waitForFinished(), so the checks see finished work. The mount
 * table is passed in as data, which lets the location checks run without mounting anything.
 */
#include "local_file_browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>

namespace crvn::ui {
namespace {

// Creates missing parent folders first. mtime is in seconds since the epoch; 0 leaves the time of
// the write. A failed ASSERT_TRUE returns from this helper only, and the calling test goes on.
void writeFile(const QString& path, qint64 bytes, qint64 mtime = 0) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(bytes, 'x'));
    // Closed before utime(), since closing writes out the buffered bytes and that write would
    // stamp the current time over the one set.
    f.close();
    if (mtime > 0) {
        utimbuf t{time_t(mtime), time_t(mtime)};
        ::utime(QFile::encodeName(path).constData(), &t);
    }
}

TEST(LocalFileBrowserTest, ListsFoldersFirstSkipsHiddenAndCapsAt2000) {
    QTemporaryDir dir;
    for (const char* hidden : {".git", ".env"})
        writeFile(dir.filePath(QString::fromLatin1(hidden)), 3);
    // The files are empty, yet the list must still reach the cap, so a plain listing has to keep
    // empty files, unlike the recent scan.
    for (int i = 0; i < 2500; ++i)
        writeFile(dir.filePath(QStringLiteral("f%1.txt").arg(i)), 0);
    QDir(dir.path()).mkdir(QStringLiteral("Zed"));
    const auto list = LocalFileBrowser::listDirectory(dir.path()).result();
    EXPECT_EQ(list.size(), LocalFileBrowser::kMaxListedEntries);
    for (const LocalDirEntry& e : list)
        EXPECT_FALSE(e.name.startsWith(QLatin1Char('.')));
    // Whatever the listing order, folders lead and names ascend within each group.
    int firstFile = 0;
    while (firstFile < list.size() && list[firstFile].isDir)
        ++firstFile;
    for (int i = firstFile; i < list.size(); ++i)
        EXPECT_FALSE(list[i].isDir);
    // Starts one past the first file so that list[i - 1] is a file too. The order is by text, not
    // by number: f10.txt comes before f2.txt.
    for (int i = firstFile + 1; i < list.size(); ++i)
        EXPECT_LE(list[i - 1].name.toLower(), list[i].name.toLower());
}

TEST(LocalFileBrowserTest, OnlyPermissionErrorsAreAccessDenied) {
    struct Case {
        int error;
        bool denied;
    };
    for (const Case c : {Case{EACCES, true}, Case{EPERM, true}, Case{EIO, false},
                         Case{ENOENT, false}, Case{ENOTDIR, false}}) {
        try {
            LocalFileBrowser::raiseForErrno(QStringLiteral("/x/y"), c.error);
        } catch (const LocalFsAccessDenied& e) {
            EXPECT_TRUE(c.denied) << c.error;
            EXPECT_EQ(e.text(), QStringLiteral("LocalFsAccessDenied(/x/y, errno=%1)").arg(c.error));
        } catch (const LocalFsError& e) {
            EXPECT_FALSE(c.denied) << c.error;
            EXPECT_EQ(e.errorNumber(), c.error);
        }
    }
    QTemporaryDir dir;
    // waitForFinished() rethrows an exception held by the future, so the failure surfaces here
    // whether the call itself or its task throws.
    EXPECT_THROW(
        LocalFileBrowser::listDirectory(dir.filePath(QStringLiteral("gone"))).waitForFinished(),
        LocalFsError);
    EXPECT_FALSE(LocalFileBrowser::probeDirAccess(dir.filePath(QStringLiteral("gone"))));
    EXPECT_TRUE(LocalFileBrowser::probeDirAccess(dir.path()));
}

TEST(LocalFileBrowserTest, RecentScanTakesTheNewest120AndSkipsEmptyAndHidden) {
    QTemporaryDir dir;
    const QString a = dir.filePath(QStringLiteral("a")), b = dir.filePath(QStringLiteral("b")),
                  c = dir.filePath(QStringLiteral("c"));
    // Three padded digits make path order agree with time order: a009 comes before a010 and is one
    // second older.
    for (int i = 0; i < 100; ++i)
        writeFile(a + QStringLiteral("/a%1").arg(i, 3, 10, QLatin1Char('0')), 1, 1'000'000 + i);
    for (int i = 0; i < 50; ++i)
        writeFile(b + QStringLiteral("/b%1").arg(i, 3, 10, QLatin1Char('0')), 1, 2'000'000 + i);
    // These have later times than the numbered files in a and b, so their absence below shows that
    // the limit fills in root order: 100 from a, 20 from b, 0 from c.
    for (int i = 0; i < 10; ++i)
        writeFile(c + QStringLiteral("/c%1").arg(i), 1, 3'000'000 + i);
    // Neither this file nor .hidden gets a set time, so both carry the current one and would lead
    // the result if the scan did not skip them.
    writeFile(a + QStringLiteral("/empty"), 0);
    writeFile(a + QStringLiteral("/.hidden"), 5);
    const auto found = LocalFileBrowser::listFromRoots({a, b, c}).result();
    ASSERT_EQ(found.size(), 120);
    // The second root gives its first 20 files in descending path order; the third none.
    EXPECT_EQ(found.first().name, QStringLiteral("b049"));
    EXPECT_EQ(found[19].name, QStringLiteral("b030"));
    for (const LocalListedFile& f : found) {
        EXPECT_FALSE(f.name.startsWith(QLatin1Char('c')));
        EXPECT_NE(f.name, QStringLiteral("empty"));
        EXPECT_NE(f.name, QStringLiteral(".hidden"));
    }
}

// The places of this device are the user's folders and the volumes under
// the media folder: never the system's root, nor what the machine mounts
// elsewhere (a tool's mount showed as a place named after it).
TEST(LocalFileBrowserTest, MachineRootsAreTheUserFoldersAndTheMediaVolumes) {
    QTemporaryDir home, media;
    for (const char* d : {"Desktop", "Downloads", "Music", "Videos"})
        QDir(home.path()).mkdir(QString::fromLatin1(d));
    // Camera must come out ahead of USB STICK although it is made after it, and .hidden not at
    // all.
    for (const char* d : {"USB STICK", ".hidden", "Camera"})
        QDir(media.path()).mkdir(QString::fromLatin1(d));
    QFile(media.filePath(QStringLiteral("notes.txt"))).open(QIODevice::WriteOnly);
    const auto roots = LocalFileBrowser::machineRootsFor(home.path(), media.path());
    QStringList labels;
    for (const MachineRoot& r : roots)
        labels << r.label;
    EXPECT_EQ(labels, (QStringList{QStringLiteral("Desktop"), QStringLiteral("Downloads"),
                                   QStringLiteral("Music"), QStringLiteral("Videos"),
                                   QStringLiteral("Camera"), QStringLiteral("USB STICK")}));
    EXPECT_EQ(roots[2].kind, MachineRootKind::music);
    EXPECT_EQ(roots[3].kind, MachineRootKind::movies);
    EXPECT_EQ(roots[4].kind, MachineRootKind::volume);
    EXPECT_EQ(roots[5].path, media.filePath(QStringLiteral("USB STICK")));
    for (const MachineRoot& r : roots)
        EXPECT_NE(r.path, QStringLiteral("/"));
    // No media folder: the user's folders alone.
    EXPECT_EQ(LocalFileBrowser::machineRootsFor(home.path(), media.filePath(QStringLiteral("none")))
                  .size(),
              4);
    const QList<MountInfo> mounts{
        {QStringLiteral("/"), QStringLiteral("/"), QStringLiteral("ext4"), true},
        {QStringLiteral("/proc"), QStringLiteral("proc"), QStringLiteral("proc"), true},
        {QStringLiteral("/media/me/USB STICK"), QStringLiteral("USB STICK"), QStringLiteral("vfat"),
         true},
        {QStringLiteral("/run/media/me/Gone"), QString(), QStringLiteral("vfat"), false},
    };
    // Only volumes that are there as folders count as external storage.
    EXPECT_TRUE(LocalFileBrowser::rootsForLocationIn(5, home.path(), mounts).isEmpty());
    // Downloads comes ahead of Desktop here, the reverse of the label order above, and Music and
    // Videos are left out though they exist.
    EXPECT_EQ(LocalFileBrowser::rootsForLocationIn(0, home.path(), mounts),
              (QStringList{home.filePath(QStringLiteral("Downloads")),
                           home.filePath(QStringLiteral("Desktop"))}));
    EXPECT_TRUE(LocalFileBrowser::rootsForLocationIn(3, QString(), mounts).isEmpty());
}

}  // namespace
}  // namespace crvn::ui
