/*
 * Exercises the persistent log on real files in a temporary home: the shape of one line, silence
 * before initialize, owner-only access, rotation and clearing. The log is reached through static
 * calls, so the fixture resets it before and after each of its tests to keep state from leaking
 * between them. Log calls hand their work on, so a test waits for flush() or for the future of a
 * read before it looks at the files. The two format tests need neither files nor fixture.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <vector>

#include "core/log/crvn_log.h"

using namespace crvn::ui;
using namespace Qt::Literals::StringLiterals;

namespace {

struct LogFixture : ::testing::Test {
    void SetUp() override { CrvnLog::resetForTests(); }
    void TearDown() override { CrvnLog::resetForTests(); }
    // Paths are under logs/ in the home, the folder initialize works in, so a file placed here is
    // one the log finds.
    QString file(const char* name) const {
        return home.filePath(QStringLiteral("logs/") + QLatin1String(name));
    }
    // WriteOnly truncates, so this replaces whatever the log has written so far and the file ends
    // up with exactly the given size. The data reaches the disk when f is destroyed at the end of
    // the call. The folder must already exist, since QFile creates none.
    void fill(const char* name, qint64 bytes, char c) {
        QFile f(file(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(bytes, c));
    }
    QTemporaryDir home;
};

}  // namespace

TEST(CrvnLogFormat, StampsInUtcWithMicrosOnlyWhenPresent) {
    // 2026-03-01T08:15:02.417Z
    const qint64 t = 1772352902417000;
    EXPECT_EQ(
        CrvnLog::formatLine(QStringLiteral("INFO"), QStringLiteral("app"), QStringLiteral("m"), t),
        QStringLiteral("[CRVN/INFO/app] 2026-03-01T08:15:02.417Z [linux] m"));
    // Five microseconds past the whole millisecond turn .417 into .417005; with a remainder of
    // zero the stamp stays at three digits.
    EXPECT_EQ(CrvnLog::formatLine(QStringLiteral("ERROR"), QStringLiteral("engine"),
                                  QStringLiteral("x"), t + 5),
              QStringLiteral("[CRVN/ERROR/engine] 2026-03-01T08:15:02.417005Z [linux] x"));
}

TEST(CrvnLogFormat, ControlCharactersAndLineBreaksInAValueStayInItsLine) {
    struct Case {
        QString in;
        QString out;
    };
    // A backslash is doubled so that a value holding the two characters \n can be told from an
    // escaped line break. The joiners U+200D and U+2060 and ordinary non-ASCII text pass
    // unchanged.
    const std::vector<Case> cases{
        {u"a\n2099-01-01T00:00:00Z ERROR crvn_ffi: forged"_s,
         u"a\\n2099-01-01T00:00:00Z ERROR crvn_ffi: forged"_s},
        {u"cr\rtab\tnul"_s + QChar(0) + u"end"_s, u"cr\\rtab\\tnul\\x00end"_s},
        {u"\x1b[2Jclear\x7f"_s, u"\\x1b[2Jclear\\x7f"_s},
        {u"back\\slash"_s, u"back\\\\slash"_s},
        {u"\u0085\u2028\u2029"_s, u"\\u0085\\u2028\\u2029"_s},
        // Bidirectional controls would show "\u202Efdp.exe" as "exe.pdf".
        {u"\u202Efdp.exe \u2067x\u2069\u200F\u061C"_s,
         u"\\u202efdp.exe \\u2067x\\u2069\\u200f\\u061c"_s},
        {u"join\u200Dword\u2060"_s, u"join\u200Dword\u2060"_s},
        {u"名前 é ok"_s, u"名前 é ok"_s},
    };
    for (const Case& c : cases) {
        // The tag is escaped like the message, and time 0 pins the stamp to the epoch with its
        // .000 kept.
        const QString line = CrvnLog::formatLine(u"INFO"_s, u"x\ny"_s, c.in, 0);
        EXPECT_EQ(line, u"[CRVN/INFO/x\\ny] 1970-01-01T00:00:00.000Z [linux] "_s + c.out)
            << c.in.toStdString();
    }
}

TEST_F(LogFixture, LinesBeforeInitializeAreNotWritten) {
    // A line logged this early is dropped, not held back: it must still be absent after initialize
    // has opened the log.
    CrvnLog::d(QStringLiteral("app"), QStringLiteral("early line"));
    EXPECT_TRUE(CrvnLog::readPersisted().result().isEmpty());
    EXPECT_EQ(CrvnLog::persistedLogBytes().result(), 0);
    CrvnLog::initialize(home.path());
    CrvnLog::home(QStringLiteral("one"));
    CrvnLog::xfer(QStringLiteral("two"));
    const QString text = CrvnLog::readPersisted().result();
    EXPECT_FALSE(text.contains(QStringLiteral("early line")));
    EXPECT_TRUE(text.contains(QStringLiteral("persistent logging initialized")));
    EXPECT_LT(text.indexOf(QStringLiteral("[CRVN/INFO/home]")),
              text.indexOf(QStringLiteral("[CRVN/INFO/xfer]")));
    EXPECT_TRUE(text.endsWith(QStringLiteral(" two\n")));
}

TEST_F(LogFixture, TheLogAndItsFolderAreTheUsersAlone) {
    // A log an older build left readable by others is tightened too.
    QDir().mkpath(home.filePath(QStringLiteral("logs")));
    // The file has to exist with wide permissions before initialize runs, otherwise only the
    // creation of a new log would be tested.
    fill("crvn.log", 10, 'x');
    QFile::setPermissions(file("crvn.log"), QFile::ReadOwner | QFile::WriteOwner |
                                                QFile::ReadGroup | QFile::ReadOther);
    CrvnLog::initialize(home.path());
    CrvnLog::flush().waitForFinished();
    const auto bits = [](const QString& path) {
        // Qt reports the owner's bits twice (owner and user).
        return QFile::permissions(path) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    };
    EXPECT_EQ(bits(file("crvn.log")), QFile::ReadOwner | QFile::WriteOwner);
    EXPECT_EQ(bits(home.filePath(QStringLiteral("logs"))),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST_F(LogFixture, RotatesAtTheLimitKeepingOneGeneration) {
    CrvnLog::initialize(home.path());
    CrvnLog::flush().waitForFinished();

    // The size is checked before a line is appended: one byte under the limit still takes the
    // line, even though the file then exceeds it.
    fill("crvn.log", CrvnLog::kRotateBytes - 1, 'a');
    CrvnLog::d(QStringLiteral("app"), QStringLiteral("below"));
    CrvnLog::flush().waitForFinished();
    EXPECT_FALSE(QFile::exists(file("crvn.log.1")));

    // At exactly the limit the file moves to crvn.log.1 first. The ten bytes already there are
    // replaced, which the size check below shows: kRotateBytes, not kRotateBytes + 10.
    fill("crvn.log", CrvnLog::kRotateBytes, 'b');
    fill("crvn.log.1", 10, 'o');
    CrvnLog::d(QStringLiteral("app"), QStringLiteral("after"));
    CrvnLog::flush().waitForFinished();
    EXPECT_EQ(QFileInfo(file("crvn.log.1")).size(), CrvnLog::kRotateBytes);
    const QString fresh = [&] {
        QFile f(file("crvn.log"));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return QString::fromUtf8(f.readAll());
    }();
    // Beginning with the new line's tag proves that none of the old 'b' bytes stayed in the fresh
    // file.
    EXPECT_TRUE(fresh.startsWith(QStringLiteral("[CRVN/INFO/app]")));
    EXPECT_TRUE(fresh.endsWith(QStringLiteral("after\n")));

    // Older file first.
    const QString all = CrvnLog::readPersisted().result();
    EXPECT_TRUE(all.startsWith(QStringLiteral("bbbb")));
    EXPECT_TRUE(all.endsWith(QStringLiteral("after\n")));
}

TEST_F(LogFixture, ClearRemovesTheFourFilesOnly) {
    CrvnLog::initialize(home.path());
    fill("crvn-engine.log.1", 3, 'x');
    fill("crvn-engine.log", 4, 'y');
    fill("other.txt", 5, 'z');
    EXPECT_EQ(CrvnLog::readEnginePersisted().result(), QStringLiteral("xxxyyyy"));
    CrvnLog::clearPersisted().waitForFinished();
    // The 5 bytes left are those of other.txt: the count takes in a file in the folder that
    // clearing does not touch.
    EXPECT_EQ(CrvnLog::persistedLogBytes().result(), 5);
    EXPECT_TRUE(CrvnLog::readEnginePersisted().result().isEmpty());
}
