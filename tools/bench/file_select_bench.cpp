// file_select_bench [--width W]...
//
// The longest stall of the UI thread while the file select screen lists,
// scrolls, selects in, sorts and leaves a folder of 2,000 files and takes it
// dropped, and while the preview page shows crafted texts of 1 MiB. A 5 ms
// timer beats on the UI thread; a stall is the longest gap between two beats.
// Prints key=value figures per step and asserts nothing. Runs headless:
// QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software.
#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>

#include "corvane/app/ui_module.h"
#include "stall_meter.h"

namespace {

// Drives QML screens in one window on the UI thread and prints how long each action kept that
// thread from running its timer. main builds a throwaway home folder before the application object
// exists, then loads each screen once untimed. Bench::step resets the shared meter, runs an
// action, waits for its end condition and updates the worst figure. fileSelect and preview chain
// such steps on a live screen, so the state one step leaves is the start of the next. With
// --shots, screens are then created again outside step and saved as pictures.
constexpr int kFiles = 2000;

using crvn::bench::runUntil;
using crvn::bench::StallMeter;

// Names are zero-padded to four digits and sizes cycle through 97 values, so a sort by size has
// something to reorder: with bytes 2000, i = 7 gives file-0007.txt of 2007 bytes and i = 100 gives
// 2003.
void writeFiles(const QString& folder, int count, int bytes) {
    QDir().mkpath(folder);
    for (int i = 0; i < count; ++i) {
        QFile f(folder + QStringLiteral("/file-%1.txt").arg(i, 4, 10, QLatin1Char('0')));
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(bytes + i % 97, 'x'));
    }
}

// Walks the item tree depth first and lists a view before the views nested in it. A null root
// gives an empty list, and a hidden view is left out while its children are still visited.
QList<QQuickItem*> flickables(QQuickItem* root) {
    QList<QQuickItem*> out;
    if (!root)
        return out;
    // The class is matched by name because QQuickFlickable is not in Qt's public headers;
    // inherits() also accepts subclasses such as QQuickListView.
    if (root->inherits("QQuickFlickable") && root->isVisible())
        out << root;
    for (QQuickItem* c : root->childItems())
        out += flickables(c);
    return out;
}

// Scrolls every visible scrolling view page by page to its end, then jumps
// to the start and back to the end.
void scrollAll(QQuickItem* root) {
    for (QQuickItem* f : flickables(root)) {
        const qreal page = std::max<qreal>(100, f->height());
        for (int i = 0; i < 40; ++i) {
            // Read again on each pass, because a list view only estimates contentHeight and
            // corrects it as rows are created.
            const qreal end = f->property("contentHeight").toReal() - f->height();
            const qreal y = std::min(end, f->property("contentY").toReal() + page);
            // Content shorter than the view makes end negative, for example 300 - 700 = -400; the
            // clamp then leaves the view at 0.
            f->setProperty("contentY", std::max<qreal>(0, y));
            // The condition is never true, so this is a plain wait of 16 ms, about one frame at 60
            // Hz, in which the UI thread can lay out and draw.
            runUntil([] { return false; }, 16, 0);
        }
        const bool list = f->inherits("QQuickListView");
        if (list)
            QMetaObject::invokeMethod(f, "positionViewAtBeginning");
        else
            f->setProperty("contentY", 0);
        runUntil([] { return false; }, 50, 0);
        if (list)
            QMetaObject::invokeMethod(f, "positionViewAtEnd");
        else
            f->setProperty("contentY",
                           std::max<qreal>(0, f->property("contentHeight").toReal() - f->height()));
        runUntil([] { return false; }, 50, 0);
    }
}

// Holds what the steps share. It needs a live QGuiApplication, and because members are destroyed
// in reverse order the window goes before the engine.
struct Bench {
    QQmlEngine engine;
    QQuickWindow window;
    StallMeter meter;
    qint64 worst = 0;

    // Builds an item from QML source held in memory. The properties are set before the component
    // completes, so the screen starts with them. The caller must delete the item, as the visual
    // parent does not own it; a failure ends the process with status 2.
    QQuickItem* create(const QByteArray& qml, const QVariantMap& props) {
        QQmlComponent c(&engine);
        c.setData(qml, QUrl());
        QObject* o = c.createWithInitialProperties(props);
        auto* item = qobject_cast<QQuickItem*>(o);
        if (!item) {
            std::fprintf(stderr, "bench: %s\n", qPrintable(c.errorString()));
            std::exit(2);
        }
        item->setParentItem(window.contentItem());
        // The size is copied once, so callers resize the window before they create a screen.
        item->setSize(window.size());
        return item;
    }
    // Waits up to 20 s for done after act returns. The meter is reset first and read last, so time
    // blocked inside act counts as well as the loading that follows. A timeout prints done=no and
    // the run goes on.
    void step(const QString& name, int width, const std::function<void()>& act,
              const std::function<bool()>& done) {
        meter.reset();
        act();
        const bool ok = runUntil(done, 20000);
        const qint64 stall = meter.longest();
        worst = std::max(worst, stall);
        std::printf("step=%s width=%d done=%s longest_stall_ms=%lld\n", qPrintable(name), width,
                    ok ? "yes" : "no", static_cast<long long>(stall));
        std::fflush(stdout);
    }
};

bool loading(QObject* ctl) {
    return ctl->property("loading").toBool();
}

// The steps share screen and ctl by reference and must stay in this order: selecting, sorting and
// leaving all act on the folder that list-2000 opened.
void fileSelect(Bench& b, int width, const QString& desktop) {
    b.window.resize(width, 800);
    const QString big = desktop + QStringLiteral("/big");
    QQuickItem* screen = nullptr;
    QObject* ctl = nullptr;
    b.step(
        QStringLiteral("open-screen"), width,
        [&] {
            screen = b.create("import QtQuick\nimport Corvane.Send\nFileSelectScreen {}\n", {});
            ctl = screen->property("controller").value<QObject*>();
        },
        [&] { return ctl->property("folderOpen").toBool() && !loading(ctl); });
    // The crumbs are checked too, because a false loading flag alone does not tell a finished load
    // from one not yet begun.
    b.step(
        QStringLiteral("list-2000"), width,
        [&] { QMetaObject::invokeMethod(ctl, "openDirPath", Q_ARG(QString, big)); },
        [&] { return !loading(ctl) && ctl->property("crumbs").toList().size() >= 3; });
    b.step(
        QStringLiteral("scroll"), width, [&] { scrollAll(screen); }, [] { return true; });
    b.step(
        QStringLiteral("select"), width,
        [&] {
            for (int i = 0; i < 5; ++i) {
                QMetaObject::invokeMethod(ctl, "toggleFile", Q_ARG(int, kFiles - 1 - i),
                                          Q_ARG(bool, true));
                runUntil([] { return false; }, 20, 0);
            }
            QMetaObject::invokeMethod(ctl, "selectAllVisible");
        },
        [] { return true; });
    b.step(
        QStringLiteral("sort"), width,
        [&] {
            // The repeated 0 sends the same header twice in a row, with time to settle after each
            // call.
            for (int key : {2, 1, 0, 0}) {
                QMetaObject::invokeMethod(ctl, "onSortHeader", Q_ARG(int, key));
                runUntil([] { return false; }, 100, 0);
            }
        },
        [] { return true; });
    b.step(
        QStringLiteral("leave"), width, [&] { QMetaObject::invokeMethod(ctl, "upOneLevel"); },
        [&] { return !loading(ctl) && ctl->property("crumbs").toList().size() == 2; });
    // The first screen goes before the second is created, so only one is in the window. ctl is
    // assigned anew inside the next act, before that step's done reads it.
    delete screen;
    screen = nullptr;
    b.step(
        QStringLiteral("drop-2000"), width,
        [&] {
            // The folder itself is handed over, not its files; the step ends once pickedCount has
            // reached 2000.
            screen = b.create("import QtQuick\nimport Corvane.Send\nFileSelectScreen {}\n",
                              {{QStringLiteral("paths"), QStringList{big}}});
            ctl = screen->property("controller").value<QObject*>();
        },
        [&] { return !loading(ctl) && ctl->property("pickedCount").toInt() == kFiles; });
    b.step(
        QStringLiteral("drop-scroll"), width, [&] { scrollAll(screen); }, [] { return true; });
    delete screen;
}

// The path is given at creation, so building the page and loading the text fall in one figure;
// scrolling gets its own.
void preview(Bench& b, const QString& name, const QString& path) {
    b.window.resize(1280, 800);
    QQuickItem* page = nullptr;
    QObject* ctl = nullptr;
    b.step(
        QStringLiteral("preview-") + name, 1280,
        [&] {
            page = b.create("import QtQuick\nimport Corvane.Transfer\nFilePreviewPage {}\n",
                            {{QStringLiteral("path"), path}});
            ctl = page->property("controller").value<QObject*>();
        },
        [&] { return !ctl->property("loading").toBool(); });
    b.step(
        QStringLiteral("preview-") + name + QStringLiteral("-scroll"), 1280,
        [&] { scrollAll(page); }, [] { return true; });
    delete page;
}

}  // namespace

int main(int argc, char** argv) {
    // Qt reads these variables when it starts up, so they are set before QGuiApplication; values
    // already present are kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
    QTemporaryDir home;
    // Gives the screens a Desktop with known content instead of the user's own.
    qputenv("HOME", QFile::encodeName(home.path()));
    const QString desktop = home.filePath(QStringLiteral("Desktop"));
    writeFiles(desktop, 3, 100);
    writeFiles(desktop + QStringLiteral("/big"), kFiles, 2000);

    QGuiApplication app(argc, argv);
    QList<int> widths;
    const QStringList args = app.arguments();
    // Stopping one short of the end means that a last --width without a value is ignored. --width
    // 900 --width 400 gives {900, 400}.
    for (int i = 1; i + 1 < args.size(); ++i)
        if (args[i] == QLatin1String("--width"))
            widths << args[i + 1].toInt();
    if (widths.isEmpty())
        widths = {1280, 560};

    Bench b;
    corvane::app::prepareEngine(b.engine);
    b.window.resize(1280, 800);
    b.window.show();
    // The first screen of each kind compiles its QML: load both once, so the
    // steps measure the folder and the texts, not the compiler.
    delete b.create("import QtQuick\nimport Corvane.Send\nFileSelectScreen {}\n", {});
    delete b.create("import QtQuick\nimport Corvane.Transfer\nFilePreviewPage {}\n", {});
    runUntil([] { return false; }, 300, 0);
    for (int w : widths)
        fileSelect(b, w, desktop);

    // The crafted texts: one line of 1 MiB, a 2 GiB sparse file whose first
    // MiB is NUL bytes, an ordinary 1 MiB log.
    const QString oneLine = home.filePath(QStringLiteral("one-line.txt"));
    QFile l(oneLine);
    l.open(QIODevice::WriteOnly);
    l.write(QByteArray(1048576, 'a'));
    l.close();
    const QString sparse = home.filePath(QStringLiteral("sparse.log"));
    // ftruncate extends the file without writing data, and the gap reads as zeros. The length of
    // 2,147,483,648 bytes is one more than a signed 32-bit integer can hold.
    const int fd = ::open(QFile::encodeName(sparse).constData(), O_CREAT | O_WRONLY, 0600);
    if (fd >= 0) {
        if (::ftruncate(fd, 2LL * 1024 * 1024 * 1024) != 0)
            std::fprintf(stderr, "bench: no sparse file\n");
        ::close(fd);
    }
    const QString log = home.filePath(QStringLiteral("service.log"));
    QFile g(log);
    g.open(QIODevice::WriteOnly);
    // Stops after the line that reaches 1 MiB, so the file ends on a whole line and is over by
    // less than one.
    for (qint64 i = 0; g.size() < 1048576; ++i)
        g.write("2026-12-16T01:00:00.000Z [INFO] request " + QByteArray::number(i) +
                " served in 3 ms from the cache of the front node\n");
    g.close();
    preview(b, QStringLiteral("one-line"), oneLine);
    preview(b, QStringLiteral("nul-sparse"), sparse);
    preview(b, QStringLiteral("log"), log);

    std::printf("longest_stall_ms=%lld\n", static_cast<long long>(b.worst));

    // --shots DIR: pictures of the screens measured, in both languages and
    // themes and at both widths, for looking at them.
    const qsizetype shotsAt = args.indexOf(QStringLiteral("--shots"));
    if (shotsAt > 0 && shotsAt + 1 < args.size()) {
        const QString out = args[shotsAt + 1];
        QDir().mkpath(out);
        // A picture by its name only, so the page gets a file it cannot decode.
        const QString broken = home.filePath(QStringLiteral("broken.png"));
        QFile p(broken);
        p.open(QIODevice::WriteOnly);
        p.write("not a picture");
        p.close();
        const QList<std::pair<QString, QString>> pages{{QStringLiteral("one-line"), oneLine},
                                                       {QStringLiteral("nul"), sparse},
                                                       {QStringLiteral("log"), log},
                                                       {QStringLiteral("broken-image"), broken}};
        for (const char* lang : {"en", "zh"}) {
            for (int mode : {1, 2}) {
                // A throwaway object writes to the two singletons, which live as long as the
                // engine, so the settings outlast the delete.
                QQmlComponent set(&b.engine);
                set.setData(QByteArray("import QtQuick\nimport Corvane.Design\nQtObject { "
                                       "Component.onCompleted: { L10n.setting = \"") +
                                lang + "\"; Theme.mode = " + QByteArray::number(mode) + " } }\n",
                            QUrl());
                delete set.create();
                const QString tag =
                    QString::fromLatin1(lang) +
                    (mode == 1 ? QStringLiteral("-light") : QStringLiteral("-dark"));
                for (int w : {1280, 560}) {
                    b.window.resize(w, 800);
                    QQuickItem* screen =
                        b.create("import QtQuick\nimport Corvane.Send\nFileSelectScreen {}\n", {});
                    QObject* ctl = screen->property("controller").value<QObject*>();
                    runUntil([&] { return ctl->property("folderOpen").toBool() && !loading(ctl); },
                             5000, 100);
                    QMetaObject::invokeMethod(ctl, "openDirPath",
                                              Q_ARG(QString, desktop + QStringLiteral("/big")));
                    runUntil([&] { return !loading(ctl); }, 5000, 400);
                    b.window.grabWindow().save(
                        QStringLiteral("%1/files-%2-%3.png").arg(out).arg(w).arg(tag));
                    delete screen;
                    for (const auto& [name, path] : pages) {
                        QQuickItem* page = b.create(
                            "import QtQuick\nimport Corvane.Transfer\nFilePreviewPage {}\n",
                            {{QStringLiteral("path"), path}});
                        runUntil([] { return false; }, 700, 0);
                        // The two-argument arg fills %1 and %2 in one pass, so a %2 inside the
                        // folder name is not taken for the page name. Width and tag follow, as in
                        // preview-log-560-zh-dark.png.
                        b.window.grabWindow().save(QStringLiteral("%1/preview-%2-%3-%4.png")
                                                       .arg(out, name)
                                                       .arg(w)
                                                       .arg(tag));
                        delete page;
                    }
                }
            }
        }
    }
    return 0;
}
