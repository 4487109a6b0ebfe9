/*
 * Checks the rules behind the file browser and the send screen as plain function calls: values go
 * in, results are compared, and no engine, disk or event loop takes part. Most tests walk a table
 * of cases and print the failing input after the check, so one loop can cover many edge values.
 * The navigation test is the exception, since its steps build on one history object and their
 * order matters.
 */
#include "browser_model.h"

#include <gtest/gtest.h>

#include "file_entry.h"
#include "local_file_browser.h"

namespace crvn::ui {
namespace {

using Loc = NavHistory::Location;

TEST(NavHistoryTest, PushBackForwardFollowTheCursor) {
    NavHistory h;
    EXPECT_FALSE(h.canGoBack());
    EXPECT_FALSE(h.canGoForward());
    EXPECT_EQ(h.back(), std::nullopt);
    EXPECT_EQ(h.forward(), std::nullopt);
    // -1 is the cursor of an empty history; the failed back and forward calls above must leave it
    // there.
    EXPECT_EQ(h.cursor(), -1);

    h.push(QStringLiteral("A"));
    h.push(QStringLiteral("B"));
    h.push(QStringLiteral("C"));
    EXPECT_EQ(h.back(), Loc(QStringLiteral("B")));
    EXPECT_EQ(h.back(), Loc(QStringLiteral("A")));
    // Two steps back put the cursor on A, index 0. Pushing D then cuts off B and C, leaving A and
    // D with the cursor on 1 and nothing ahead.
    h.push(QStringLiteral("D"));
    EXPECT_EQ(h.entries(), (QList<Loc>{QStringLiteral("A"), QStringLiteral("D")}));
    EXPECT_EQ(h.cursor(), 1);
    EXPECT_FALSE(h.canGoForward());
}

TEST(NavHistoryTest, ARepeatOfTheCurrentEntryKeepsTheForwardPart) {
    NavHistory h;
    h.push(QStringLiteral("A"));
    h.push(QStringLiteral("B"));
    h.back();
    // Pushing the place already shown counts as no move. If it were treated as a new visit, it
    // would cut off B, which is still one step ahead.
    h.push(QStringLiteral("A"));
    EXPECT_TRUE(h.canGoForward());
    EXPECT_EQ(h.forward(), Loc(QStringLiteral("B")));

    NavHistory n;
    // No value is a place of its own: the first push is stored, and the second is a repeat of the
    // current entry.
    n.push(std::nullopt);
    n.push(std::nullopt);
    EXPECT_EQ(n.entries().size(), 1);
    n.push(QString());  // the empty text is not none
    EXPECT_EQ(n.entries().size(), 2);
}

// Folders get a trailing slash, so comparing one string list checks names, order and kind
// together.
QStringList names(const QList<PathTreeNode>& nodes) {
    QStringList out;
    for (const PathTreeNode& n : nodes)
        out << (n.isDir ? n.name + QLatin1Char('/') : n.name);
    return out;
}

TEST(PathsToTreeTest, Cases) {
    struct Case {
        QStringList paths;
        QStringList top;
    };
    // Both slashes separate parts, and leading, doubled or trailing ones add no node. A name used
    // as a file and as a parent ends up one folder, whichever path comes first. In the last case
    // folders precede files and case is ignored within each group: a, C, then A, b.txt.
    const Case cases[] = {
        {{QStringLiteral("a/b.txt")}, {QStringLiteral("a/")}},
        {{QStringLiteral("a\\b.txt")}, {QStringLiteral("a/")}},
        {{QStringLiteral("\\docs\\a.txt"), QStringLiteral("docs//a.txt/")},
         {QStringLiteral("docs/")}},
        {{QStringLiteral("x.txt"), QStringLiteral("x.txt/y.txt")}, {QStringLiteral("x.txt/")}},
        {{QStringLiteral("x.txt/y.txt"), QStringLiteral("x.txt")}, {QStringLiteral("x.txt/")}},
        {{QString(), QStringLiteral("/"), QStringLiteral("\\")}, {}},
        {{QStringLiteral("b.txt"), QStringLiteral("A"), QStringLiteral("a/z.txt"),
          QStringLiteral("C/d.txt")},
         {QStringLiteral("a/"), QStringLiteral("C/"), QStringLiteral("A"),
          QStringLiteral("b.txt")}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names(pathsToTree(c.paths)), c.top)
            << c.paths.join(QLatin1Char(',')).toStdString();

    // x.txt arrives as a file and becomes a folder with the second path; it must gain the child
    // and have size 0.
    const auto tree = pathsToTree({QStringLiteral("x.txt"), QStringLiteral("x.txt/y.txt")});
    ASSERT_EQ(tree.size(), 1);
    EXPECT_EQ(names(tree[0].children), QStringList{QStringLiteral("y.txt")});
    EXPECT_EQ(tree[0].size, 0);
}

LocalDirEntry entry(const char* name, bool dir, qint64 size = 0) {
    return LocalDirEntry{QString(), QString::fromUtf8(name), dir, size, {}};
}

TEST(CompareLocalEntriesTest, FoldersFirstThenKey) {
    const auto file = entry("A", false), folder = entry("z", true);
    EXPECT_LT(compareLocalEntries(folder, file, FileSortKey::name, true), 0);
    // Descending order turns the key round but not the grouping, so the folder still comes first.
    EXPECT_LT(compareLocalEntries(folder, file, FileSortKey::name, false), 0);
    EXPECT_GT(compareLocalEntries(file, folder, FileSortKey::size, false), 0);
    EXPECT_EQ(compareLocalEntries(entry("Foo", true), entry("foo", true), FileSortKey::name, true),
              0);
    // The names run opposite to the sizes (x is 10, y is 2), so a comparison that fell back to
    // names would give the wrong sign.
    const auto big = entry("x", false, 10), small = entry("y", false, 2);
    EXPECT_LT(compareLocalEntries(small, big, FileSortKey::size, true), 0);
    EXPECT_GT(compareLocalEntries(small, big, FileSortKey::size, false), 0);
}

TEST(FormatTest, SizeTexts) {
    struct Case {
        qint64 bytes;
        const char* browse;
        const char* select;
    };
    // The unit is chosen from the byte count before rounding: 1,048,575 is one byte short of a
    // megabyte and so reads 1024 KB, not 1.0 MB. Any size from 1 byte up shows at least 1 KB. The
    // two formats differ only at zero, where browsing shows nothing.
    const Case cases[] = {
        {0, "", "0 KB"},
        {1, "1 KB", "1 KB"},
        {300, "1 KB", "1 KB"},
        {511, "1 KB", "1 KB"},
        {512, "1 KB", "1 KB"},
        {1'048'575, "1024 KB", "1024 KB"},
        {1'048'576, "1.0 MB", "1.0 MB"},
        {1'073'741'823, "1024.0 MB", "1024.0 MB"},
        {1'073'741'824, "1.00 GB", "1.00 GB"},
        {2'147'483'648, "2.00 GB", "2.00 GB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(browseSizeText(c.bytes), QString::fromUtf8(c.browse)) << c.bytes;
        EXPECT_EQ(formatSelectSize(c.bytes), QString::fromUtf8(c.select)) << c.bytes;
    }
}

TEST(FormatTest, ModifiedTextsNeverShowTheYear) {
    const QDateTime now(QDate(2026, 12, 15), QTime(14, 0));
    const QDateTime today(QDate(2026, 12, 15), QTime(9, 5));
    // More than two years before now, yet the expected texts hold only month and day.
    const QDateTime march(QDate(2024, 3, 7), QTime(9, 5));
    EXPECT_EQ(browseModifiedText(today, now, false), QStringLiteral("Today 09:05"));
    EXPECT_EQ(browseModifiedText(today, now, true), QStringLiteral("今天 09:05"));
    EXPECT_EQ(browseModifiedText(march, now, false), QStringLiteral("3/7"));
    EXPECT_EQ(browseModifiedText(march, now, true), QStringLiteral("3 月 7 日"));
    EXPECT_EQ(browseModifiedText(std::nullopt, now, false), QString());
    // Without a time this label falls back to 1/1, while the browse text above stays empty.
    EXPECT_EQ(fileTimeLabel(std::nullopt, now, false), QStringLiteral("1/1"));
}

TEST(KindTest, ByExtension) {
    struct Case {
        const char* name;
        FileKind kind;
        const char* ext;
    };
    // The label is what follows the last dot, in capitals, so archive.tar.gz gives GZ. A name
    // without a dot has no label, yet the bare name png still counts as an image. Names that match
    // no known kind become sheet.
    const Case cases[] = {
        {"holiday-photo.JPG", FileKind::image, "JPG"}, {"png", FileKind::image, ""},
        {"archive.tar.gz", FileKind::sheet, "GZ"},     {"clip.webm", FileKind::video, "WEBM"},
        {"song.flac", FileKind::audio, "FLAC"},        {"notes", FileKind::sheet, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kindFor(QString::fromUtf8(c.name)), c.kind) << c.name;
        EXPECT_EQ(extLabel(QString::fromUtf8(c.name)), QString::fromUtf8(c.ext)) << c.name;
    }
}

TEST(SendRulesTest, TrustGoesByIdNeverByFingerprint) {
    const QList<TrustedDeviceRecord> rows{
        {QStringLiteral("p1"), QStringLiteral("Laptop"), QStringLiteral("abcd"), std::nullopt}};
    DeviceInfo same;
    same.id = QStringLiteral("p1");
    DeviceInfo lookalike;
    lookalike.id = QStringLiteral("p9");
    lookalike.fingerprintSuffix = QStringLiteral("abcd");
    // A named peer needs only a stored row with its id, so an empty discovery list does not
    // matter.
    EXPECT_TRUE(canSendToPeer(QStringLiteral("p1"), {}, rows));  // not discovered now
    EXPECT_FALSE(canSendToPeer(QStringLiteral("p9"), {lookalike}, rows));
    // With no peer named, one discovered device whose id has a row is enough, even beside a
    // lookalike.
    EXPECT_TRUE(canSendToPeer(std::nullopt, {lookalike, same}, rows));
    EXPECT_FALSE(canSendToPeer(std::nullopt, {lookalike}, rows));
    EXPECT_FALSE(canSendToPeer(QString(), {}, rows));
}

TEST(SendRulesTest, EachFailureHasItsOwnText) {
    const QStringList errors{QStringLiteral("trusted peer address missing"),
                             QStringLiteral("E_REMOTE_UNTRUSTED"),
                             QStringLiteral("E_UNTRUSTED"),
                             QStringLiteral("missing file: /tmp/a"),
                             QStringLiteral("missing file: /tmp/Photos (a folder)"),
                             QStringLiteral("missing file: /tmp/fifo (a named pipe)"),
                             QStringLiteral("transfer hub stopped"),
                             QStringLiteral("E_INTERNAL")};
    QStringList texts;
    for (const QString& e : errors)
        texts << sendFailureText(e);
    // Two errors sharing a text would shrink the list below the eight inputs, so equal sizes prove
    // all texts differ.
    texts.removeDuplicates();
    EXPECT_EQ(texts.size(), errors.size());
    // The code itself stays in the text, so a failure of this kind can still be told from others.
    EXPECT_TRUE(
        sendFailureText(QStringLiteral("E_INTERNAL")).contains(QStringLiteral("E_INTERNAL")));
    // A missing file whose own name ends in brackets is still missing.
    EXPECT_EQ(sendFailureText(QStringLiteral("missing file: /tmp/photo (1)")),
              sendFailureText(QStringLiteral("missing file: /tmp/a")));
}

}  // namespace
}  // namespace crvn::ui
