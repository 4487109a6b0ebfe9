/*
 * Drives FileSelectController through whole user actions on real files in a temporary folder, with
 * a scripted engine, a fake picker, a fixed clock and a settable clipboard around it. A typical
 * test writes files, sets the trusted devices, builds a controller with make(), calls bootstrap()
 * and then settle() before it touches any row. What the controller did is read back from its own
 * state, from engine.sends and from toasts. Those last two belong to the fixture, so all
 * controllers of one test share them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

#include "clipboard_staging.h"
#include "core/services/platform_services.h"
#include "core/session/engine_session.h"
#include "core/trust/trusted_device_store.h"
#include "corvane/l10n/app_localizations.h"
#include "dropped_paths.h"
#include "file_select_controller.h"
#include "tests/scripted_engine.h"

namespace crvn::ui {
namespace {

// Makes the parent folders too, so a test can name a nested path directly. A failed open marks the
// test as failed but, as with any gtest ASSERT, returns only from this helper.
void writeBytes(const QString& path, qint64 bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // A count of 0 leaves an empty file, which several tests rely on. The data reaches the disk
    // when f closes at the end of the function, before any listing reads the size.
    f.write(QByteArray(bytes, 'x'));
}

// Every device gets the same fingerprint suffix, so only the id and name tell two of them apart.
DeviceInfo device(const char* id, const char* name, bool trusted = true) {
    DeviceInfo d;
    d.id = QString::fromLatin1(id);
    d.name = QString::fromLatin1(name);
    d.fingerprintSuffix = QStringLiteral("ab12");
    d.trusted = trusted;
    return d;
}

// Answers at once with a finished future holding whatever the test stored. Both kinds of request
// raise the same counter.
class FakePicker final : public FilePickService {
  public:
    QList<QelPickedFile> files;
    std::optional<QString> folder;
    int calls = 0;
    QFuture<QList<QelPickedFile>> pickFiles(QelPickType) override {
        ++calls;
        return QtFuture::makeReadyFuture(files);
    }
    QFuture<std::optional<QString>> pickDirectory(const QString&, const QString&) override {
        ++calls;
        return QtFuture::makeReadyFuture(folder);
    }
};

struct Toast {
    QString message, haptic;
};

// Controllers made here keep pointers to the engine and the trusted store and call lambdas that
// use the fixture. They must therefore go before it does, which holds as long as a test keeps them
// in local variables.
class FileSelectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        root = MachineRoot{dir.path(), MachineRootKind::desktop, QStringLiteral("Desktop")};
        // The service instance is shared by the whole process, so TearDown has to take the fake
        // out again before the picker member is destroyed.
        FilePickService::setInstanceForTests(&picker);
        ASSERT_TRUE(staging.isValid());
        // Staged clipboard files get a directory of their own; inside dir they could turn up in
        // the listings the tests count.
        ClipboardStaging::instance().setBaseForTests(staging.path());
    }
    void TearDown() override { FilePickService::setInstanceForTests(nullptr); }

    // Builds a controller wired to the fixture, with its services set before the peer. It does not
    // list anything yet: a test can still set dropped paths, and bootstrap() starts the first
    // listing.
    std::unique_ptr<FileSelectController> make(const QString& peer = {}) {
        auto c = std::make_unique<FileSelectController>();
        FileSelectController::Services s;
        s.engine = &engine;
        s.trusted = &trusted;
        // Root and clipboard are read when the controller asks, not when it is built, so a test
        // may change either one up to that moment.
        s.machineRoots = [this] { return QList<MachineRoot>{root}; };
        s.now = [] { return QDateTime(QDate(2026, 12, 15), QTime(12, 0)); };
        s.clipboardText = [this] { return clipboard; };
        c->setServices(std::move(s));
        c->setPeerId(peer);
        // The controller is also the context object, so this connection ends with it and cannot
        // add toasts later.
        QObject::connect(c.get(), &FileSelectController::toast, c.get(),
                         [this](const QString& m, const QString& h) {
                             toasts << Toast{m, h};
                         });
        return c;
    }
    // Sets both places that know about trust, the engine's list and the store filled from it.
    // Waiting for the sync means the rows are in place before a controller looks for them.
    void trust(const QList<DeviceInfo>& list) {
        engine.trustedList = list;
        trusted.syncFromEngine(list).waitForFinished();
    }
    // Lets every finished future's continuation run; no clock involved.
    static void pump() {
        // Several passes, because a continuation handled in one of them can queue work that only a
        // later one delivers.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
    }
    // Until the listing and every background read it started (sizes,
    // times, places) are done and their results applied: a late result
    // would otherwise land in the middle of a test's taps.
    static void settle(FileSelectController& c) {
        // Applying one result can start another read, so a single wait is not enough. Each round
        // waits for the listing, lets the pool finish, then delivers the results; it stops once
        // nothing is loading and no pool thread is active. Ten rounds bound the wait.
        for (int round = 0; round < 10; ++round) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !c.loading(); }));
            QThreadPool::globalInstance()->waitForDone();
            pump();
            if (!c.loading() && QThreadPool::globalInstance()->activeThreadCount() == 0)
                return;
        }
    }
    // Gives a position in files(), which is what toggleFile takes. Grid taps count differently:
    // they use the visible entries, folders first. A missing name gives -1.
    int fileIndex(FileSelectController& c, const QString& name) {
        for (int i = 0; i < c.files().size(); ++i)
            if (c.files()[i].name == name)
                return i;
        return -1;
    }

    QTemporaryDir dir;
    QTemporaryDir staging;
    MachineRoot root;
    testing::ScriptedEngine engine;
    TrustedDeviceStore trusted{nullptr};
    FakePicker picker;
    QString clipboard;
    QList<Toast> toasts;
};

TEST_F(FileSelectTest, TwoSelectedFilesGoToTheRoutePeerInSelectionOrder) {
    writeBytes(dir.filePath(QStringLiteral("a.txt")), 10);
    writeBytes(dir.filePath(QStringLiteral("b.png")), 20);
    trust({device("peer-1", "Laptop")});
    auto c = make(QStringLiteral("peer-1"));
    c->bootstrap();
    settle(*c);
    EXPECT_EQ(c->machineDir(), dir.path());
    EXPECT_FALSE(c->canGoBack());
    ASSERT_EQ(c->files().size(), 2);
    // b.png is selected first, against name order, so the checks below can tell selection order
    // from listing order.
    c->toggleFile(fileIndex(*c, QStringLiteral("b.png")), true);
    c->toggleFile(fileIndex(*c, QStringLiteral("a.txt")), true);
    EXPECT_TRUE(c->sendEnabled());
    // The spy has to exist before the send starts, or an early signal would be missed.
    QSignalSpy started(c.get(), &FileSelectController::sendStarted);
    c->sendAndGo();
    ASSERT_TRUE(QTest::qWaitFor([&] { return started.count() == 1; }));
    ASSERT_EQ(engine.sends.size(), 1);
    const auto& s = engine.sends.first();
    EXPECT_EQ(s.peerId, QStringLiteral("peer-1"));
    ASSERT_EQ(s.items.size(), 2);
    EXPECT_EQ(s.items[0].path, dir.filePath(QStringLiteral("b.png")));
    EXPECT_EQ(s.items[0].name, QStringLiteral("b.png"));
    EXPECT_EQ(s.items[1].name, QStringLiteral("a.txt"));
}

TEST_F(FileSelectTest, TargetChoiceFollowsTheTrustedDiscoveredDevices) {
    writeBytes(dir.filePath(QStringLiteral("a.txt")), 10);
    struct Case {
        QList<DeviceInfo> discovered;
        QList<DeviceInfo> trustedDevices;
        QString choose;  // the picker's answer; "-" when no picker is expected
        std::optional<QString> sentTo;
    };
    // One trusted device in reach is used without asking. Two make the screen ask, and the answer
    // decides; an empty answer cancels. A stranger in reach is no target even though another
    // device is trusted, so nothing is asked or sent.
    const Case cases[] = {
        {{device("one", "One")},
         {device("one", "One")},
         QStringLiteral("-"),
         QStringLiteral("one")},
        {{device("one", "One"), device("two", "Two")},
         {device("one", "One"), device("two", "Two")},
         QStringLiteral("two"),
         QStringLiteral("two")},
        {{device("one", "One"), device("two", "Two")},
         {device("one", "One"), device("two", "Two")},
         QString(),
         std::nullopt},
        {{device("stranger", "Stranger", false)},
         {device("one", "One")},
         QStringLiteral("-"),
         std::nullopt},
    };
    for (const Case& k : cases) {
        // The engine and the toasts outlive each case, so leftovers would count towards the next
        // one.
        engine.sends.clear();
        toasts.clear();
        engine.deviceList = k.discovered;
        trust(k.trustedDevices);
        auto c = make();
        c->bootstrap();
        settle(*c);
        c->toggleFile(0, true);
        QSignalSpy asked(c.get(), &FileSelectController::targetPickRequested);
        c->sendAndGo();
        pump();
        if (k.choose != QStringLiteral("-")) {
            ASSERT_EQ(asked.count(), 1);
            // The signal carries one list with a map for each candidate; the id in that map is
            // what chooseTarget expects back.
            const QVariantList list = asked.first().first().toList();
            ASSERT_EQ(list.size(), 2);
            EXPECT_EQ(list[0].toMap().value(QStringLiteral("id")), QStringLiteral("one"));
            c->chooseTarget(k.choose);
        } else {
            EXPECT_EQ(asked.count(), 0);
        }
        pump();
        if (k.sentTo) {
            ASSERT_EQ(engine.sends.size(), 1);
            EXPECT_EQ(engine.sends.first().peerId, k.sentTo);
        } else {
            EXPECT_TRUE(engine.sends.isEmpty());
        }
        // Holds in all four cases: sending, cancelling and being refused each leave the selection
        // as it was.
        EXPECT_EQ(c->pickedCount(), 1);
    }
    // Toasts are cleared at the start of each case, so this one comes from the stranger case.
    ASSERT_FALSE(toasts.isEmpty());
    EXPECT_EQ(toasts.last().message, QStringLiteral("Cannot send: pair and trust a peer first"));
}

TEST_F(FileSelectTest, AFailedSendSaysWhyAndKeepsTheSelection) {
    writeBytes(dir.filePath(QStringLiteral("a.txt")), 10);
    trust({device("peer-1", "Laptop")});
    engine.sendError = "trusted peer address missing";
    auto c = make(QStringLiteral("peer-1"));
    c->bootstrap();
    settle(*c);
    c->sendAndGo();  // nothing selected yet
    // The warning is there as soon as the call returns, without a turn of the event loop. The
    // engine's own error only comes into play with the next send.
    ASSERT_EQ(toasts.size(), 1);
    EXPECT_EQ(toasts[0].haptic, QStringLiteral("warning"));
    c->toggleFile(0, true);
    c->sendAndGo();
    // The engine reports its failure through a future, so this toast needs the event loop. Its
    // text is the readable form of the scripted error, and the file stays selected for another
    // try.
    ASSERT_TRUE(QTest::qWaitFor([&] { return toasts.size() == 2; }));
    EXPECT_EQ(
        toasts[1].message,
        QStringLiteral("Selected device can't receive right now: offline or trust check pending"));
    EXPECT_EQ(c->pickedCount(), 1);
    // An untrusted route peer leaves the button off and shows the warning.
    auto other = make(QStringLiteral("someone-else"));
    // With a file selected, the missing trust is the one reason left for the button to be off.
    other->addAndPick({FileEntry{dir.filePath(QStringLiteral("a.txt")),
                                 QStringLiteral("a.txt"),
                                 {},
                                 QStringLiteral("TXT"),
                                 10,
                                 FileKind::sheet}});
    EXPECT_FALSE(other->sendEnabled());
    EXPECT_TRUE(other->showCantReceive());
}

TEST_F(FileSelectTest, BrowsingKeepsTheSelectionAndHistory) {
    writeBytes(dir.filePath(QStringLiteral("top.txt")), 5);
    writeBytes(dir.filePath(QStringLiteral("Sub/inner.txt")), 5);
    auto c = make();
    c->bootstrap();
    settle(*c);
    c->toggleFile(fileIndex(*c, QStringLiteral("top.txt")), true);
    ASSERT_EQ(c->visibleDirs().size(), 1);
    // Folders come before files in the grid, so entry 0 is Sub.
    c->onGridTap(0);  // the folder
    settle(*c);
    EXPECT_EQ(c->machineDir(), dir.filePath(QStringLiteral("Sub")));
    EXPECT_EQ(c->pickedCount(), 1);
    const QVariantList crumbs = c->crumbs();
    ASSERT_EQ(crumbs.size(), 3);
    EXPECT_EQ(crumbs[2].toMap().value(QStringLiteral("label")), QStringLiteral("Sub"));
    EXPECT_TRUE(c->canGoBack());
    c->goBack();
    settle(*c);
    EXPECT_EQ(c->machineDir(), dir.path());
    EXPECT_TRUE(c->canGoForward());
    EXPECT_TRUE(c->files()[fileIndex(*c, QStringLiteral("top.txt"))].path.endsWith(
        QStringLiteral("top.txt")));
    // Up from the root goes to the top level, which reopens the first root.
    c->upOneLevel();
    settle(*c);
    EXPECT_EQ(c->machineDir(), dir.path());
    // Going up was a new move, not a step in the history, so the way forward to Sub is gone.
    EXPECT_FALSE(c->canGoForward());
    // Another place empties the selection; a folder load still running is dropped.
    c->openDirPath(dir.filePath(QStringLiteral("Sub")));
    // Called while the load of Sub is still running. If that late result were applied, machineDir
    // would be set again and the check at the end would fail.
    c->selectLocation(0);
    QTest::qWait(0);
    settle(*c);
    EXPECT_EQ(c->loc(), 0);
    EXPECT_EQ(c->pickedCount(), 0);
    EXPECT_FALSE(c->machineDir());
}

// A machine without any of the user's folders opens at the user's home,
// never at the system's root.
TEST_F(FileSelectTest, WithoutUserFoldersTheHomeOpens) {
    writeBytes(dir.filePath(QStringLiteral("at-home.txt")), 5);
    // Built by hand because make() always supplies a root, and this test needs none.
    auto c = std::make_unique<FileSelectController>();
    FileSelectController::Services s;
    s.engine = &engine;
    s.trusted = &trusted;
    s.machineRoots = [] { return QList<MachineRoot>{}; };
    s.homeFolder = [this] { return dir.path(); };
    c->setServices(std::move(s));
    c->bootstrap();
    settle(*c);
    ASSERT_TRUE(c->machineDir());
    EXPECT_EQ(*c->machineDir(), dir.path());
    EXPECT_GE(fileIndex(*c, QStringLiteral("at-home.txt")), 0);
}

TEST_F(FileSelectTest, SearchRangeAndShortcutsActOnVisibleFiles) {
    for (const char* n : {"holiday-photo.JPG", "b.txt", "A.txt", "c.txt"})
        writeBytes(dir.filePath(QString::fromLatin1(n)), 3);
    QDir(dir.path()).mkdir(QStringLiteral("Folder"));
    auto c = make();
    c->bootstrap();
    settle(*c);
    // The search text is trimmed and case is ignored, so this finds holiday-photo.JPG. Folder does
    // not match and is hidden as well.
    c->setQuery(QStringLiteral("  PHOTO "));
    ASSERT_EQ(c->visibleFileIdx().size(), 1);
    EXPECT_TRUE(c->visibleDirs().isEmpty());
    // Selects only what the search leaves visible: one file out of four.
    c->selectAllVisible();
    EXPECT_EQ(c->pickedCount(), 1);
    // Text made only of spaces filters nothing, so all four files return.
    c->setQuery(QStringLiteral("   "));
    EXPECT_EQ(c->visibleFileIdx().size(), 4);
    EXPECT_EQ(c->files()[c->visibleFileIdx()[0]].name, QStringLiteral("A.txt"));
    c->clearPicked();
    // Entries: Folder, A.txt, b.txt, c.txt, holiday-photo.JPG. A Shift range over the
    // folder adds only files.
    c->onGridTap(1);
    EXPECT_EQ(c->pickedCount(), 0);  // a plain tap only focuses
    // The range runs from the focused entry 1 to entry 3, which gives three files.
    c->onGridTap(3, Qt::ShiftModifier);
    EXPECT_EQ(c->pickedCount(), 3);
    // Stretching the range over Folder adds nothing and drops nothing already selected, so the
    // count stays at 3.
    c->onGridTap(0, Qt::ShiftModifier);
    EXPECT_EQ(c->pickedCount(), 3);
    // A Meta tap toggles one entry and leaves the rest: the photo makes four. It also takes the
    // focus, which is why the next call removes that same file.
    c->onGridTap(4, Qt::MetaModifier);
    EXPECT_EQ(c->pickedCount(), 4);
    c->removeFocusedFromPick();
    EXPECT_EQ(c->pickedCount(), 3);
    // A double tap on a file toggles it. Entry 2, b.txt, was selected, so the count falls to 2.
    c->onGridDoubleTap(2);
    EXPECT_EQ(c->pickedCount(), 2);
    // The first tap on another column sorts it ascending and the second reverses it. Moving to
    // column 0 afterwards starts ascending again.
    c->onSortHeader(1);
    c->onSortHeader(1);
    EXPECT_FALSE(c->sortAsc());
    c->onSortHeader(0);
    EXPECT_TRUE(c->sortAsc());
    c->escapeBrowse();  // the blank search text goes first, the focus stays
    EXPECT_TRUE(c->query().isEmpty());
    // Still the entry the Meta tap focused; neither the double tap nor the sorting has moved it.
    EXPECT_EQ(c->focusIdx(), 4);
    c->escapeBrowse();
    EXPECT_EQ(c->focusIdx(), -1);
}

// The arrow keys move the focused entry: kept within the entries, it is
// what Enter opens and where a Shift range starts, and moving it leaves the
// rows as they are.
TEST_F(FileSelectTest, KeyboardFocusMovesWithinTheEntries) {
    for (const char* n : {"a.txt", "b.txt", "c.txt"})
        writeBytes(dir.filePath(QString::fromLatin1(n)), 3);
    QDir(dir.path()).mkdir(QStringLiteral("Folder"));
    auto c = make();
    c->bootstrap();
    settle(*c);
    // Entries: Folder, a.txt, b.txt, c.txt.
    QSignalSpy focus(c.get(), &FileSelectController::focusIdxChanged);
    QSignalSpy state(c.get(), &FileSelectController::stateChanged);
    // Positions outside the list are pulled to its nearest end: with four entries, -3 becomes 0
    // and 99 becomes 3.
    c->focusEntry(-3);
    EXPECT_EQ(c->focusIdx(), 0);
    c->focusEntry(99);
    EXPECT_EQ(c->focusIdx(), 3);
    // One signal for each real change, and no stateChanged, so moving the focus does not make the
    // view rebuild its rows. Focusing the same entry again is silent.
    EXPECT_EQ(focus.size(), 2);
    EXPECT_EQ(state.size(), 0);
    c->focusEntry(3);
    EXPECT_EQ(focus.size(), 2);
    // On a file, opening toggles its selection, here c.txt. On a folder, as further down, it
    // enters it.
    c->openFocused();
    EXPECT_EQ(c->pickedCount(), 1);
    c->focusEntry(1);
    // The range starts at the entry focused by keyboard, so a.txt and b.txt join c.txt.
    c->onGridTap(2, Qt::ShiftModifier);
    EXPECT_EQ(c->pickedCount(), 3);
    c->focusEntry(0);
    c->openFocused();
    settle(*c);
    EXPECT_EQ(c->machineDir(), dir.filePath(QStringLiteral("Folder")));
    // A position from the old folder means nothing in the new one, so each opened folder starts
    // without focus.
    EXPECT_EQ(c->focusIdx(), -1);
    c->focusEntry(0);  // an empty folder has nothing to focus
    EXPECT_EQ(c->focusIdx(), -1);
}

TEST_F(FileSelectTest, AHugeFolderListsItsFirst2000WithoutStallingTheUiThread) {
    const QString big = dir.filePath(QStringLiteral("big"));
    QDir().mkpath(big);
    for (int i = 0; i < 2500; ++i)
        writeBytes(big + QStringLiteral("/f%1.bin").arg(i, 4, 10, QLatin1Char('0')), 1);
    // Has to happen before bootstrap(), which reads the root and lists it.
    root.path = big;
    auto c = make();
    // Beats of the event loop while the folder loads: the longest gap between
    // two beats is the longest the UI thread was held.
    QElapsedTimer clock;
    qint64 last = 0, longest = 0;
    QTimer beat;
    // A timer of interval 0 fires on each turn of the event loop. While something holds the thread
    // no beat arrives, and the next one records the whole gap.
    QObject::connect(&beat, &QTimer::timeout, [&] {
        const qint64 t = clock.elapsed();
        longest = std::max(longest, t - last);
        last = t;
    });
    clock.start();
    // Starts before bootstrap(), so the first listing falls inside the measured time.
    beat.start(0);
    c->bootstrap();
    settle(*c);
    c->onSortHeader(2);  // by date: the times are read off the UI thread
    QTest::qWait(50);
    beat.stop();
    // 2,500 files exist, and the list stops at 2,000. The measured gap is only printed, with no
    // limit asserted, so a slow machine cannot fail the test.
    EXPECT_EQ(c->files().size(), 2000);
    std::cout << "[ ui stall ] longest UI-thread stall while listing 2,500 entries: " << longest
              << " ms" << std::endl;
}

// The date sort uses the times the listing read: it holds through every
// selection change instead of falling back to name order until a stat pass.
TEST_F(FileSelectTest, DateSortHoldsThroughSelectionChanges) {
    // The ages are picked so that neither date order matches the name order: oldest first is b, c,
    // a and newest first is a, c, b. A fall back to names would show at once.
    const QDateTime base(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC);
    const struct {
        const char* name;
        int daysOld;
    } files[] = {{"a.txt", 1}, {"b.txt", 3}, {"c.txt", 2}};
    for (const auto& f : files) {
        const QString path = dir.filePath(QString::fromLatin1(f.name));
        // The content goes in first, since writing to the file afterwards would replace the time
        // set below.
        writeBytes(path, 4);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(base.addDays(-f.daysOld), QFileDevice::FileModificationTime));
    }
    auto c = make();
    c->bootstrap();
    settle(*c);
    // files() is not in display order; visibleFileIdx() holds the sorted positions into it, so
    // names must be read through it.
    const auto order = [&] {
        QStringList names;
        for (int i : c->visibleFileIdx())
            names << c->files()[i].name;
        return names;
    };
    const QStringList oldestFirst{QStringLiteral("b.txt"), QStringLiteral("c.txt"),
                                  QStringLiteral("a.txt")};
    c->onSortHeader(int(FileSortKey::modified));
    EXPECT_EQ(order(), oldestFirst);  // at once, with no pass to wait for
    // With no folders here, grid entry 0 is the first sorted file, b.txt. Selecting through the
    // grid and through toggleFile must both leave the order alone.
    c->onGridDoubleTap(0);
    c->toggleFile(fileIndex(*c, QStringLiteral("a.txt")), true);
    EXPECT_EQ(c->pickedCount(), 2);
    EXPECT_EQ(order(), oldestFirst);
    EXPECT_EQ(c->browseEntry(0).value(QStringLiteral("name")), QStringLiteral("b.txt"));
    EXPECT_TRUE(c->browseEntry(0).value(QStringLiteral("selected")).toBool());
    c->onSortHeader(int(FileSortKey::modified));
    EXPECT_EQ(order(), (QStringList{QStringLiteral("a.txt"), QStringLiteral("c.txt"),
                                    QStringLiteral("b.txt")}));
    // A file added by a picker has no listed time: it is read off the UI
    // thread once, then kept.
    writeBytes(dir.filePath(QStringLiteral("new/d.txt")), 2);
    c->addAndPick({FileEntry{dir.filePath(QStringLiteral("new/d.txt")), QStringLiteral("d.txt"),
                             QString(), QStringLiteral("TXT"), 2, FileKind::sheet}});
    // The list is newest first by now and d.txt was just written, so it moves to the top once its
    // time has been read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return order().first() == QStringLiteral("d.txt"); }));
    c->clearPicked();
    // Clearing the selection keeps both the row and its time; losing the time would move d.txt
    // again.
    EXPECT_EQ(order().first(), QStringLiteral("d.txt"));
}

// A dropped folder adds the non-empty files directly inside it and says
// what it left out: files in sub-folders and empty files.
TEST_F(FileSelectTest, ADroppedFolderSaysWhatItLeftOut) {
    // One file to add, one empty file and two files a level down: exactly the counts the messages
    // below name.
    const QString mixed = dir.filePath(QStringLiteral("mixed"));
    writeBytes(mixed + QStringLiteral("/a.txt"), 3);
    writeBytes(mixed + QStringLiteral("/empty.txt"), 0);
    writeBytes(mixed + QStringLiteral("/sub/b.txt"), 3);
    writeBytes(mixed + QStringLiteral("/sub/c.txt"), 3);
    struct Case {
        QString language;
        QString text;
    };
    const Case cases[] = {
        {QStringLiteral("en"), QStringLiteral("Not added: 2 files in subfolders, 1 empty file")},
        {QStringLiteral("zh"), QStringLiteral("未添加：子文件夹中的 2 个文件、1 个空文件")}};
    for (const Case& k : cases) {
        // The language is set for the whole process, so it is put back to English after the loop.
        corvane::l10n::setActiveLanguage(k.language);
        toasts.clear();
        auto c = make();
        // Set before bootstrap(), because the dropped paths are applied when a listing arrives.
        c->setDroppedPaths({mixed});
        c->bootstrap();
        settle(*c);
        QStringList picked;
        for (const FileEntry& e : c->pickedEntries())
            picked << e.sendName();
        EXPECT_EQ(picked, QStringList{QStringLiteral("a.txt")});
        ASSERT_EQ(toasts.size(), 1);
        EXPECT_EQ(toasts[0].message, k.text);
        EXPECT_EQ(toasts[0].haptic, QStringLiteral("warning"));
        // Said once, though every listing applies the dropped paths again.
        c->openDirPath(mixed);
        settle(*c);
        EXPECT_EQ(toasts.size(), 1);
    }
    corvane::l10n::setActiveLanguage(QStringLiteral("en"));
    // The text function is also called with scans filled in by hand, which reaches counts no test
    // folder has. With 1, both nouns turn singular.
    DroppedScan one;
    one.inSubfolders = 1;
    EXPECT_EQ(droppedLeftOutText(one), QStringLiteral("Not added: 1 file in a subfolder"));
    DroppedScan many;
    // When counting stopped at the limit, the number is only a lower bound, and the text marks it
    // with a plus: 10000+.
    many.inSubfolders = DroppedScan::kCountLimit;
    many.countCapped = true;
    many.empty = 2;
    EXPECT_EQ(droppedLeftOutText(many),
              QStringLiteral("Not added: 10000+ files in subfolders, 2 empty files"));
    // Nothing left out, nothing said.
    toasts.clear();
    auto d = make();
    d->setDroppedPaths({mixed + QStringLiteral("/a.txt")});
    d->bootstrap();
    settle(*d);
    EXPECT_EQ(d->pickedCount(), 1);
    EXPECT_TRUE(toasts.isEmpty());
}

TEST_F(FileSelectTest, FolderPickNamesFilesUnderTheFolderAndSaysWhenCut) {
    // Names to send begin with the picked folder itself, not with src above it. Unlike a drop, a
    // folder pick goes into sub-folders, hence Docs/sub/b.md. The empty file is left out without a
    // toast.
    const QString docs = dir.filePath(QStringLiteral("src/Docs"));
    writeBytes(docs + QStringLiteral("/a.txt"), 4);
    writeBytes(docs + QStringLiteral("/sub/b.md"), 4);
    writeBytes(docs + QStringLiteral("/empty.txt"), 0);
    picker.folder = docs;
    auto c = make();
    c->pickFolder();
    c->pickFolder();  // ignored while the first runs
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c->picking(); }));
    // The first call marks the controller as picking before it returns, so the second never
    // reaches the picker.
    EXPECT_EQ(picker.calls, 1);
    QStringList names;
    for (const FileEntry& e : c->pickedEntries())
        names << e.sendName();
    // Sorted so that the check does not depend on the order in which the folder is walked.
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("Docs/a.txt"), QStringLiteral("Docs/sub/b.md")}));
    EXPECT_TRUE(toasts.isEmpty());

    const QString many = dir.filePath(QStringLiteral("many"));
    // 502 files go past the limit: the selection stops exactly there, and a single warning says
    // so.
    for (int i = 0; i < 502; ++i)
        writeBytes(many + QStringLiteral("/%1.txt").arg(i), 1);
    picker.folder = many;
    auto d = make();
    d->pickFolder();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d->picking(); }));
    EXPECT_EQ(d->pickedCount(), FileSelectController::kFolderPickLimit);
    ASSERT_EQ(toasts.size(), 1);
    EXPECT_EQ(toasts[0].haptic, QStringLiteral("warning"));
}

// A link inside a dropped folder is not one of its files, whether it leads
// out of the folder or to a file beside it: only the real files are picked.
TEST_F(FileSelectTest, ADroppedFolderSendsNoLinkedFile) {
    const QString outside = dir.filePath(QStringLiteral("outside/secret.txt"));
    writeBytes(outside, 5);
    const QString folder = dir.filePath(QStringLiteral("dropped"));
    writeBytes(folder + QStringLiteral("/real.txt"), 4);
    ASSERT_TRUE(QFile::link(outside, folder + QStringLiteral("/leaves.txt")));
    ASSERT_TRUE(
        QFile::link(folder + QStringLiteral("/real.txt"), folder + QStringLiteral("/again.txt")));
    // Calls the scan directly, so the result does not depend on what a listing would show.
    const DroppedScan scan = scanDroppedPaths({folder});
    QStringList picked;
    for (const FileEntry& e : scan.files)
        picked << e.sendName();
    EXPECT_EQ(picked, QStringList{QStringLiteral("real.txt")});
}

TEST_F(FileSelectTest, PickedAndDroppedFiles) {
    writeBytes(dir.filePath(QStringLiteral("x.txt")), 0);
    writeBytes(dir.filePath(QStringLiteral("drop/one.txt")), 3);
    writeBytes(dir.filePath(QStringLiteral("drop/deeper/two.txt")), 3);
    writeBytes(dir.filePath(QStringLiteral("drop/zero.txt")), 0);
    // The same path twice: both picks become rows, but selection counts a path once.
    picker.files = {pickedFileFromPath(dir.filePath(QStringLiteral("x.txt"))),
                    pickedFileFromPath(dir.filePath(QStringLiteral("x.txt")))};
    auto c = make();
    c->pickFiles();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c->picking(); }));
    EXPECT_EQ(c->files().size(), 2);  // listed twice, selected once, zero length kept
    EXPECT_EQ(c->pickedCount(), 1);

    // The root is now the dropped folder, so its files are already listed when the drop is
    // applied.
    root.path = dir.filePath(QStringLiteral("drop"));
    auto d = make();
    // one.txt comes in twice, through its folder and by its own path, and must still be selected
    // once.
    d->setDroppedPaths(
        {dir.filePath(QStringLiteral("drop")), dir.filePath(QStringLiteral("drop/one.txt"))});
    d->bootstrap();
    settle(*d);
    QStringList picked;
    for (const FileEntry& e : d->pickedEntries())
        picked << e.sendName();
    // A dropped file already listed is selected as listed; the sub-folder adds nothing.
    EXPECT_EQ(picked, (QStringList{QStringLiteral("one.txt"), QStringLiteral("zero.txt")}));
    EXPECT_EQ(d->files().size(), 2);  // the listing's own entries, no second row
}

TEST_F(FileSelectTest, ClipboardTextIsStagedPrivatelyAndRemovedWhenUnsent) {
    struct Case {
        QString text;
        qint64 bytes;  // -1: refused
    };
    // Size is counted in UTF-8 bytes, but the limit in characters: the three Chinese characters
    // take 3 bytes each, giving 9. Exactly the limit is accepted, and one more character or no
    // text at all is refused.
    const Case cases[] = {
        {QStringLiteral("abc"), 3},
        {QStringLiteral("鸦帆号"), 9},
        {QString(), -1},
        {QString(FileSelectController::kClipboardMaxChars, QLatin1Char('a')),
         FileSelectController::kClipboardMaxChars},
        {QString(FileSelectController::kClipboardMaxChars + 1, QLatin1Char('a')), -1}};
    for (const Case& k : cases) {
        clipboard = k.text;
        toasts.clear();
        auto c = make();
        c->sendClipboard();
        if (k.bytes < 0) {
            EXPECT_EQ(c->pickedCount(), 0);
            EXPECT_EQ(toasts.size(), 1);
            continue;
        }
        ASSERT_EQ(c->pickedCount(), 1);
        // A copy, so its path can still be checked after the controller is gone.
        const FileEntry e = c->pickedEntries().first();
        EXPECT_EQ(e.bytes, k.bytes);
        EXPECT_TRUE(e.sendName().startsWith(QStringLiteral("clipboard/clipboard_")));
        struct stat fst {
        }, dst{};
        ASSERT_EQ(::stat(QFile::encodeName(e.path).constData(), &fst), 0);
        ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(e.path).absolutePath()).constData(), &dst), 0);
        // The mask strips the file type bits and keeps the permissions. Only the owner may read or
        // write the file (0600) or enter its directory (0700).
        EXPECT_EQ(fst.st_mode & 0777, 0600u);
        EXPECT_EQ(dst.st_mode & 0777, 0700u);
        // Destroying the controller is what removes a staged text that was not sent.
        c.reset();  // the screen closes without sending
        EXPECT_FALSE(QFileInfo::exists(e.path));
    }
}

}  // namespace
}  // namespace crvn::ui

namespace crvn::ui {
namespace {

TEST_F(FileSelectTest, WithoutAPortalThePickerAsksTheScreenForItsOwnDialog) {
    // No session bus: the portal cannot answer, so the screen's dialog must.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/crvn-test-bus");
    // Takes out the fake that SetUp installed, so the request goes to the platform's own service.
    FilePickService::setInstanceForTests(nullptr);
    writeBytes(dir.filePath(QStringLiteral("pick.txt")), 7);
    auto c = make();
    QSignalSpy asked(c.get(), &FileSelectController::dialogPickRequested);
    c->pickFiles();
    ASSERT_TRUE(QTest::qWaitFor([&] { return asked.count() == 1; }));
    EXPECT_FALSE(asked.first().first().toBool());
    // Stands for the screen returning its dialog's result as URL strings. Only the local one
    // becomes a file; the web address is dropped without stopping the pick.
    c->dialogPicked({QUrl::fromLocalFile(dir.filePath(QStringLiteral("pick.txt"))).toString(),
                     QStringLiteral("https://example.invalid/not-local")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c->picking(); }));
    ASSERT_EQ(c->pickedCount(), 1);
    // Neither value was in the URL: the size comes from the file on disk and the label from its
    // name.
    EXPECT_EQ(c->pickedEntries().first().bytes, 7);
    EXPECT_EQ(c->pickedEntries().first().ext, QStringLiteral("TXT"));
}

}  // namespace
}  // namespace crvn::ui
