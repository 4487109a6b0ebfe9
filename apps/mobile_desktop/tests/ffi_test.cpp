/*
 * Exercises the way the engine's shared library is found, opened and called through CrvnFfi. A set
 * of folders becomes an ordered list of candidate paths, the first existing file is opened and
 * probed, and each export is then looked up when it is asked for. StubControl supplies the folders
 * of a stub library, sets the texts it returns and counts the strings it has freed or still holds.
 * Variants of the stub that lack one export show which step fails without it.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/engine/crvn_ffi.h"
#include "core/engine/engine_error.h"
#include "stub_control.h"

using namespace crvn::ui;
using crvn::ui::test::StubControl;

TEST(CrvnFfiLoader, CandidatesInOrderAndNeverTheWorkingDirectory) {
    LibraryLocations l;
    l.executableDir = QStringLiteral("/opt/c/bin");
    l.installEngineDir = QStringLiteral("/opt/c/lib/corvane");
    l.devEngineDir = QStringLiteral("/b/engine/crvn-ffi");
    EXPECT_EQ(CrvnFfi::candidates(l),
              (QStringList{QStringLiteral("/opt/c/bin/libcrvn_ffi.so"),
                           QStringLiteral("/opt/c/bin/native/libcrvn_ffi.so"),
                           QStringLiteral("/opt/c/lib/corvane/libcrvn_ffi.so"),
                           QStringLiteral("/b/engine/crvn-ffi/libcrvn_ffi.so")}));
    for (const QString& c : CrvnFfi::candidates(l))
        EXPECT_FALSE(c.startsWith(QDir::currentPath())) << c.toStdString();

    // An explicit path replaces the whole list: the three folders are still set, yet one candidate
    // is left, so a wrong explicit path is not hidden by a fallback.
    l.explicitPath = QStringLiteral("/etc/x/libengine.so");
    EXPECT_EQ(CrvnFfi::candidates(l), QStringList{QStringLiteral("/etc/x/libengine.so")});
}

TEST(CrvnFfiLoader, FirstExistingWinsNotTheNewest) {
    QTemporaryDir tmp;
    const QString a = tmp.filePath(QStringLiteral("a.so"));
    const QString b = tmp.filePath(QStringLiteral("b.so"));
    for (const QString& p : {a, b}) {
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // b is newer; order alone decides.
    QFile fb(b);
    // setFileTime needs an open file, so b is opened once more; a full day ahead makes it newer
    // even where file times are coarse.
    ASSERT_TRUE(fb.open(QIODevice::ReadWrite));
    ASSERT_TRUE(
        fb.setFileTime(QDateTime::currentDateTime().addDays(1), QFileDevice::FileModificationTime));
    EXPECT_EQ(CrvnFfi::firstExisting({tmp.filePath(QStringLiteral("missing.so")), a, b}), a);
    EXPECT_TRUE(CrvnFfi::firstExisting({tmp.filePath(QStringLiteral("missing.so"))}).isEmpty());
}

TEST(CrvnFfiLoader, OpensFromTheExecutableFolderOrItsNativeFolder) {
    StubControl stub;
    auto opened = CrvnFfi::tryOpen(stub.locations());
    ASSERT_TRUE(opened.ffi) << opened.error.toStdString();
    // Opening calls this export as its probe, so a library that loads but lacks it is refused.
    EXPECT_TRUE(stub.calls().contains(QStringLiteral("crvn_default_port")));

    // The same library found one level down, in native/.
    LibraryLocations parent;
    // The temporary folder itself holds no library, so the first candidate is missing and the
    // second, in native/, has to be the one that opens.
    QTemporaryDir tmp;
    ASSERT_TRUE(QDir(tmp.path()).mkdir(QStringLiteral("native")));
    ASSERT_TRUE(
        QFile::link(StubControl::dir(QStringLiteral("full")) + QStringLiteral("/libcrvn_ffi.so"),
                    tmp.filePath(QStringLiteral("native/libcrvn_ffi.so"))));
    parent.executableDir = tmp.path();
    EXPECT_TRUE(CrvnFfi::tryOpen(parent).ffi);
}

TEST(CrvnFfiLoader, MissingLibraryOrProbeIsReportedNotSilent) {
    QTemporaryDir empty;
    LibraryLocations none;
    none.executableDir = empty.path();
    auto missing = CrvnFfi::tryOpen(none);
    EXPECT_FALSE(missing.ffi);
    EXPECT_TRUE(missing.error.contains(QStringLiteral("libcrvn_ffi.so not found")))
        << missing.error.toStdString();

    LibraryLocations noprobe;
    noprobe.executableDir = StubControl::dir(QStringLiteral("noprobe"));
    auto unprobed = CrvnFfi::tryOpen(noprobe);
    EXPECT_FALSE(unprobed.ffi);
    EXPECT_TRUE(unprobed.error.contains(QStringLiteral("crvn_default_port")))
        << unprobed.error.toStdString();

    LibraryLocations garbage;
    QTemporaryDir tmp;
    // The file has the right name, so the search succeeds and only loading can fail. The wording
    // of that error is left open.
    QFile f(tmp.filePath(QStringLiteral("libcrvn_ffi.so")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a library");
    f.close();
    garbage.executableDir = tmp.path();
    auto bad = CrvnFfi::tryOpen(garbage);
    EXPECT_FALSE(bad.ffi);
    EXPECT_FALSE(bad.error.isEmpty());
}

TEST(CrvnFfiLoader, MissingExportFailsOnlyItsOwnCallEachTime) {
    StubControl stub(QStringLiteral("nodiag"));
    auto opened = CrvnFfi::tryOpen(stub.locations());
    ASSERT_TRUE(opened.ffi);
    // The second round shows that a failed lookup fails the same way again instead of leaving
    // something callable behind.
    for (int i = 0; i < 2; ++i) {
        try {
            opened.ffi->exportDiagnostics();
            FAIL() << "lookup of a missing export succeeded";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.kind(), EngineError::Kind::Lookup);
            EXPECT_TRUE(e.message().contains(QStringLiteral("crvn_export_diagnostics")));
        }
    }
    // The first parentheses look the export up, the second call it; other exports still work after
    // the failed lookup.
    EXPECT_EQ(opened.ffi->startDiscovery()(), 0);
}

TEST(CrvnFfiLoader, TakeStringFreesEachNonNullTextOnce) {
    StubControl stub;
    auto opened = CrvnFfi::tryOpen(stub.locations());
    ASSERT_TRUE(opened.ffi);
    stub.setText("crvn_export_qr_json", "CRVN1:abc");
    EXPECT_EQ(opened.ffi->takeString(opened.ffi->exportQrJson()()), QStringLiteral("CRVN1:abc"));
    EXPECT_EQ(stub.freed(), 1);
    // A null text reads as an empty string and must not reach the free function, so the count
    // stays at 1.
    stub.setText("crvn_export_qr_json", nullptr);
    EXPECT_TRUE(opened.ffi->takeString(opened.ffi->exportQrJson()()).isEmpty());
    EXPECT_EQ(stub.freed(), 1);
    EXPECT_EQ(stub.live(), 0);
}
