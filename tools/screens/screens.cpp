// corvane_screens OUT_DIR [--size WxH] [--lang en|zh] [--theme light|dark] [--seed]
//                 [--data-dir-failure TEXT] [--keys KEYS] [--damaged-store] ROUTE...
//
// Each ROUTE is a route name ("/manual"), optionally "/#N" for shell tab N.
// For every route, language and theme it builds the whole root on the
// in-memory engine with a fresh data folder, lets the poll run a few beats
// and saves OUT_DIR/<route>-<lang>-<theme>.png. --seed fills the history
// with a few batches first (received, sent, failed, cancelled); the route
// "/history-batch" then shows the first batch of several files.
// --data-dir-failure starts as if the engine had refused its data folder
// with that reason (the splash then shows it). --damaged-store starts over a
// store that is not a database, which is set aside and said so. --keys presses keys before
// the picture is taken, to show where the keyboard focus goes: a comma list
// of tab, backtab, up, down, left, right, space, each optionally "*N" times
// ("tab*9,down"); the file name then ends in "-keys".
#include <QtQml/qqml.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPromise>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <cstdio>
#include <stdexcept>

#include "core/engine/engine_api.h"
#include "core/history/transfer_history.h"
#include "core/route/corvane_route_tracker.h"
#include "core/session/engine_session.h"
#include "core/settings/app_settings.h"
#include "core/trust/trusted_device_store.h"
#include "corvane/app/ui_module.h"
#include "main/ui_root.h"
#include "main/ui_startup.h"

namespace {

// Takes pictures of the real interface by running the whole program once per combination of route,
// language and theme, on the GUI thread. main() reads the options and calls render(), which builds
// its own data folder, startup context, QML engine and window and drops them again; only the route
// tracker is shared between pictures. No ordinary event loop runs, so timers, store writes and
// transitions advance only while pump() or a similar loop processes events, in slices of at most
// 20 ms. Settings and history must be in place before the root is loaded, and navigation and key
// presses follow once it is shown.
void pump(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

// Turns a route into a file name without separators: "/#2" becomes "_tab2" and then "tab2",
// "/history-batch" becomes "history-batch", and "/" leaves nothing and becomes "root".
QString fileStem(const QString& route) {
    QString s = route;
    s.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QLatin1Char('#'), QLatin1String("tab"));
    s.remove(0, s.startsWith(QLatin1Char('_')) ? 1 : 0);
    return s.isEmpty() ? QStringLiteral("root") : s;
}

// Batches of both directions and every outcome, as the session records them.
void seedHistory(crvn::ui::TransferHistoryStore& history) {
    using crvn::ui::HistoryRowStatus;
    using crvn::ui::TransferHistoryEntry;
    // Read once, so that the distances between the rows are exact.
    const QDateTime now = QDateTime::currentDateTime();
    // Fills in what follows from the arguments. The outcome keeps its default here, and rows that
    // need another one go through ended().
    auto entry = [&](const QString& peer, bool outgoing, HistoryRowStatus status,
                     const QStringList& names, qint64 bytes, int minutesAgo) {
        TransferHistoryEntry e;
        e.peerName = peer;
        e.outgoing = outgoing;
        e.status = status;
        e.fileNames = names;
        e.fileCount = names.size();
        e.totalBytes = bytes;
        // The age is given in minutes: 60 * 26 is 1560 minutes, which puts the row 26 hours back.
        e.time = now.addSecs(-60 * minutesAgo);
        // Several files give the count and the first name, such as "4 · holiday/IMG_0001.jpg". A
        // single file gives its name, and value(0) yields an empty string for an empty list where
        // first() must not be called.
        e.title = names.size() > 1
                      ? QString::number(names.size()) + QStringLiteral(" · ") + names.first()
                      : names.value(0);
        e.kind = crvn::ui::historyFileKindFromNames(names);
        // Only sent rows get source paths and a device id. The paths are made up and no such files
        // are created.
        if (outgoing) {
            for (const QString& n : names)
                e.paths << QStringLiteral("/home/me/Documents/") + n;
            e.deviceId = QStringLiteral("mock-peer-1");
        }
        // All failed rows share this code; what tells them apart is the outcome.
        if (status == HistoryRowStatus::failed)
            e.errorCode = QStringLiteral("E_IDLE_TIMEOUT");
        return e;
    };
    auto ended = [](TransferHistoryEntry e, crvn::ui::HistoryOutcome outcome) {
        e.outcome = outcome;
        return e;
    };
    using O = crvn::ui::HistoryOutcome;
    // Oldest first: the store keeps the newest at the top.
    const TransferHistoryEntry entries[] = {
        ended(entry(QStringLiteral("Office PC"), true, HistoryRowStatus::canceled,
                    {QStringLiteral("backup-2026-12.tar.gz")}, 734003200, 60 * 26),
              O::notAccepted),
        ended(entry(QStringLiteral("Office PC"), false, HistoryRowStatus::canceled,
                    {QStringLiteral("setup.exe")}, 73400320, 60 * 20),
              O::declinedHere),
        ended(entry(QStringLiteral("Pixel 9"), true, HistoryRowStatus::canceled,
                    {QStringLiteral("trip.mov")}, 334003200, 60 * 3),
              O::canceledHere),
        ended(entry(QStringLiteral("Pixel 9"), true, HistoryRowStatus::failed,
                    {QStringLiteral("Quarterly report final version (reviewed).pdf"),
                     QStringLiteral("figures.xlsx")},
                    5347737, 90),
              O::unreachable),
        ended(entry(QStringLiteral("Office PC"), true, HistoryRowStatus::canceled,
                    {QStringLiteral("rcancel.bin")}, 67108864, 70),
              O::canceledByPeer),
        ended(entry(QStringLiteral("Office PC"), false, HistoryRowStatus::canceled,
                    {QStringLiteral("file_1.bin")}, 67108864, 60),
              O::canceledHere),
        entry(QStringLiteral("Pixel 9"), true, HistoryRowStatus::success,
              {QStringLiteral("IMG_2041.jpg")}, 3355443, 45),
        entry(QStringLiteral("MacBook Air"), false, HistoryRowStatus::success,
              {QStringLiteral("holiday/IMG_0001.jpg"), QStringLiteral("holiday/IMG_0002.jpg"),
               QStringLiteral("holiday/clips/beach.mp4"), QStringLiteral("notes.md")},
              48234496, 12),
        ended(entry(QStringLiteral("MacBook Air"), false, HistoryRowStatus::failed,
                    {QStringLiteral("song.flac")}, 31457280, 5),
              O::senderStopped),
    };
    // The store finishes a write on this thread, so wait with the loop running.
    for (const TransferHistoryEntry& e : entries) {
        // Each write is finished before the next begins, which keeps the rows in the listed order.
        // Blocking on the future would stop the very loop that completes it.
        const QFuture<void> added = history.add(e);
        while (!added.isFinished())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

// Describes the first entry with at least two files that did not fail, as the argument for the
// batch route. With the seeded rows that is the one of four files from 12 minutes ago, as the pair
// with the PDF failed. Without such an entry the result is an invalid QVariant.
QVariant firstBatch(const crvn::ui::TransferHistoryStore& history) {
    for (const auto& e : history.items()) {
        if (e.fileNames.size() >= 2 && e.status != crvn::ui::HistoryRowStatus::failed)
            return QVariantMap{{QStringLiteral("kind"), QStringLiteral("TransferHistoryEntry")},
                               {QStringLiteral("names"), e.fileNames},
                               {QStringLiteral("endedAt"), e.time},
                               {QStringLiteral("title"), e.title}};
    }
    return {};
}

void pressKeys(QQuickWindow& window, const QString& keys) {
    // Shift+Tab arrives in Qt as a key of its own, Key_Backtab with the Shift modifier, so it
    // cannot be had by pressing tab with a modifier.
    static const QHash<QString, std::pair<int, Qt::KeyboardModifiers>> kKeys{
        {QStringLiteral("tab"), {Qt::Key_Tab, Qt::NoModifier}},
        {QStringLiteral("backtab"), {Qt::Key_Backtab, Qt::ShiftModifier}},
        {QStringLiteral("up"), {Qt::Key_Up, Qt::NoModifier}},
        {QStringLiteral("down"), {Qt::Key_Down, Qt::NoModifier}},
        {QStringLiteral("left"), {Qt::Key_Left, Qt::NoModifier}},
        {QStringLiteral("right"), {Qt::Key_Right, Qt::NoModifier}},
        {QStringLiteral("space"), {Qt::Key_Space, Qt::NoModifier}},
    };
    for (const QString& token : keys.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        // "tab*9" splits into "tab" and "9". Case and surrounding spaces do not matter.
        const QStringList parts = token.trimmed().toLower().split(QLatin1Char('*'));
        const auto key = kKeys.constFind(parts[0]);
        // An unknown name is reported and skipped; the other keys are still pressed and the exit
        // code does not change.
        if (key == kKeys.cend()) {
            std::fprintf(stderr, "screens: unknown key %s\n", qPrintable(parts[0]));
            continue;
        }
        // toInt() gives 0 for text that is no number, so "tab*x" and "tab*0" both press once.
        const int times = parts.size() > 1 ? std::max(1, parts[1].toInt()) : 1;
        for (int i = 0; i < times; ++i) {
            // sendEvent() delivers at once and does not take ownership, so events on the stack are
            // fine here; postEvent() would need them on the heap.
            QKeyEvent press(QEvent::KeyPress, key->first, key->second);
            QKeyEvent release(QEvent::KeyRelease, key->first, key->second);
            QCoreApplication::sendEvent(&window, &press);
            QCoreApplication::sendEvent(&window, &release);
            // Gives the focus time to move before the next key, which goes to whatever has the
            // focus by then.
            pump(30);
        }
    }
    pump(300);
}

// Returns false when the root does not load or the picture cannot be saved; main() counts these.
bool render(const QString& out, const QString& route, const QString& lang, const QString& theme,
            QSize size, bool seed, const QString& dataDirFailure, const QString& keys,
            bool damagedStore, const QString& storeMode) {
    // Declared first and therefore destroyed last, so the folder is removed only after the context
    // that works in it has gone.
    QTemporaryDir data;
    if (damagedStore) {
        // Has to be in place before runUiStartup(), which is given this folder.
        QFile garbage(data.filePath(QStringLiteral("crvn_local.db")));
        if (garbage.open(QIODevice::WriteOnly))
            garbage.write(QByteArray(4096, 'x'));
    }
    crvn::ui::UiStartupOptions options;
    // The path lies in the new, empty folder, so there is no engine library to load from it.
    options.engineLocations.explicitPath =
        data.filePath(QStringLiteral("no-engine/libcrvn_ffi.so"));
    options.dataDir = data.path();
    // A store that never opens in time ("slow") or whose open failed ("failed").
    QPromise<std::shared_ptr<crvn::ui::AppDataStore>> neverOpens;
    if (storeMode == QLatin1String("slow") || storeMode == QLatin1String("failed")) {
        // With a limit of zero, startup does not wait for the store to open.
        options.storeOpenLimit = std::chrono::milliseconds(0);
        // The promise is captured by reference and declared outside this block, because the
        // function is called later, during startup, and its future must stay open until the
        // picture is taken.
        options.openStore = [&neverOpens, storeMode](const QString&) {
            if (storeMode == QLatin1String("failed"))
                return QtFuture::makeExceptionalFuture<std::shared_ptr<crvn::ui::AppDataStore>>(
                    std::make_exception_ptr(std::runtime_error(
                        "the data store is in use by another process: begin: database is locked")));
            // Started but never given a result, so the future stays running and never finishes.
            neverOpens.start();
            return neverOpens.future();
        };
    }
    auto ctx = crvn::ui::runUiStartup(options);
    // Language and theme are set before the root is loaded, so the first frame already uses them.
    ctx->settings->setLocaleTag(lang);
    ctx->settings->setThemeModeName(theme);
    ctx->settings->completeOnboarding(false);
    if (seed)
        seedHistory(*ctx->history);

    QQmlEngine qml;
    corvane::app::prepareEngine(qml);
    QQuickWindow window;
    window.resize(size);
    // -1 means that no tab was named. For "/#2" the position is 1, which leaves "/" as the name
    // and 2 as the tab.
    const int hash = int(route.indexOf(QLatin1Char('#')));
    const QString name = hash < 0 ? route : route.left(hash);
    // These are plain pointers to objects that ctx owns. ctx is declared before the engine and the
    // window, so it outlives both.
    const QVariantMap props{
        {QStringLiteral("engineApi"), QVariant::fromValue<QObject*>(ctx->boot.engine.get())},
        {QStringLiteral("appSettings"), QVariant::fromValue<QObject*>(ctx->settings.get())},
        {QStringLiteral("engineSession"), QVariant::fromValue<QObject*>(ctx->session.get())},
        {QStringLiteral("historyStore"), QVariant::fromValue<QObject*>(ctx->history.get())},
        {QStringLiteral("trustedStore"), QVariant::fromValue<QObject*>(ctx->trusted.get())},
        {QStringLiteral("routeTracker"),
         QVariant::fromValue<QObject*>(&crvn::ui::CorvaneRouteTracker::corvaneRouteTracker())},
        {QStringLiteral("engineAvailable"), true},
        {QStringLiteral("firstRoute"), name},
        {QStringLiteral("dataDirFailure"), dataDirFailure},
        {QStringLiteral("storeSetAside"), ctx->storeSetAside},
        {QStringLiteral("storeOpening"), QVariant::fromValue<QObject*>(ctx->storeOpening.get())},
    };
    const crvn::ui::LoadedRoot root = crvn::ui::loadRoot(qml, window, props);
    if (!root.root) {
        std::fprintf(stderr, "screens: %s: %s\n", qPrintable(route), qPrintable(root.error));
        return false;
    }
    window.show();
    ctx->startSession();
    if (name == QLatin1String("/history-batch")) {
        // Its argument is an entry, so the route is pushed over the shell.
        auto* nav = root.root->property("navigator").value<QQuickItem*>();
        // The shell has to be built before it can be navigated. The second, shorter wait below
        // lets the switch to tab 2 finish before the batch is pushed on top.
        pump(800);
        const QVariant historyTab = QVariantMap{{QStringLiteral("tab"), 2}};
        if (nav)
            QMetaObject::invokeMethod(nav, "pushRemovingAll", Q_ARG(QVariant, QStringLiteral("/")),
                                      Q_ARG(QVariant, historyTab), Q_ARG(QVariant, 0));
        pump(300);
        // Inside the desktop shell the batch opens on the shell's own navigator.
        QObject* shellNav = nullptr;
        // qmlTypeId() returns -1 when the type is not registered, and only a valid id may be used
        // to fetch the singleton. Without a shell navigator the push goes to the root's own.
        const int globals = qmlTypeId("Corvane.Shell", 1, 0, "ShellGlobals");
        if (auto* g = globals >= 0 ? qml.singletonInstance<QObject*>(globals) : nullptr)
            shellNav = g->property("desktopShellNavigator").value<QObject*>();
        QObject* target = shellNav ? shellNav : nav;
        if (target)
            QMetaObject::invokeMethod(target, "push",
                                      Q_ARG(QVariant, QStringLiteral("/history-batch")),
                                      Q_ARG(QVariant, firstBatch(*ctx->history)));
    }
    if (hash >= 0) {
        auto* nav = root.root->property("navigator").value<QQuickItem*>();
        // Text after the # that is no number gives tab 0.
        const QVariantMap arg{{QStringLiteral("tab"), route.mid(hash + 1).toInt()}};
        if (nav)
            QMetaObject::invokeMethod(nav, "pushRemovingAll", Q_ARG(QVariant, QStringLiteral("/")),
                                      Q_ARG(QVariant, arg), Q_ARG(QVariant, 0));
    }
    // Time for transitions and a few polls. The keys come after it, so that they reach the page
    // that will be in the picture.
    pump(1500);
    if (!keys.isEmpty())
        pressKeys(window, keys);
    // The suffixes keep pictures with keys or a special store apart from the plain ones: "/#2" in
    // English and dark with keys gives "tab2-en-dark-keys.png". Passing all values to one arg()
    // call matters, since a % sequence in the output folder is then not replaced again.
    const QString file =
        QStringLiteral("%1/%2-%3-%4%5.png")
            .arg(out, fileStem(route), lang, theme,
                 (keys.isEmpty() ? QString() : QStringLiteral("-keys")) +
                     (storeMode.isEmpty() ? QString() : QStringLiteral("-store-") + storeMode));
    const bool ok = window.grabWindow().save(file);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(file));
    ctx->session->dispose();
    // The root is deleted by hand while the engine and the objects it is bound to still exist.
    delete root.root;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    // Qt's own options, such as -platform, are taken out by the QGuiApplication constructor and so
    // do not turn up as routes.
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) {
        std::fprintf(stderr,
                     "usage: corvane_screens OUT_DIR [--size WxH] [--lang en|zh] "
                     "[--theme light|dark] [--seed] [--data-dir-failure TEXT] [--keys KEYS] "
                     "[--damaged-store] [--store slow|failed] "
                     "ROUTE...\n");
        // The exit code is 2 for a missing command line, 1 when at least one picture failed and 0
        // otherwise.
        return 2;
    }
    const QString out = args.takeFirst();
    QDir().mkpath(out);
    QSize size(1280, 800);
    // By default each route gives four pictures, two languages by two themes. --lang and --theme
    // replace their list with one value.
    QStringList langs{QStringLiteral("en"), QStringLiteral("zh")};
    QStringList themes{QStringLiteral("light"), QStringLiteral("dark")};
    QStringList routes;
    bool seed = false;
    QString dataDirFailure;
    QString keys;
    bool damagedStore = false;
    QString storeMode;
    // An option that takes a value is recognised only when another argument follows it; as the
    // last word it falls through to the routes.
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("--size") && i + 1 < args.size()) {
            const QStringList wh = args[++i].split(QLatin1Char('x'));
            // "1024x768" gives two parts; with any other number of parts the default size stays.
            if (wh.size() == 2)
                size = QSize(wh[0].toInt(), wh[1].toInt());
        } else if (a == QLatin1String("--lang") && i + 1 < args.size()) {
            langs = {args[++i]};
        } else if (a == QLatin1String("--theme") && i + 1 < args.size()) {
            themes = {args[++i]};
        } else if (a == QLatin1String("--data-dir-failure") && i + 1 < args.size()) {
            dataDirFailure = args[++i];
        } else if (a == QLatin1String("--keys") && i + 1 < args.size()) {
            keys = args[++i];
        } else if (a == QLatin1String("--store") && i + 1 < args.size()) {
            storeMode = args[++i];
        } else if (a == QLatin1String("--damaged-store")) {
            damagedStore = true;
        } else if (a == QLatin1String("--seed")) {
            seed = true;
        } else {
            routes << a;
        }
    }
    if (routes.isEmpty())
        routes << QStringLiteral("/");
    // A failed picture does not stop the run; the remaining combinations are still tried.
    int failures = 0;
    for (const QString& r : routes)
        for (const QString& l : langs)
            for (const QString& t : themes)
                if (!render(out, r, l, t, size, seed, dataDirFailure, keys, damagedStore,
                            storeMode))
                    ++failures;
    return failures == 0 ? 0 : 1;
}
