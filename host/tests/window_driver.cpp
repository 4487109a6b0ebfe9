// The program as `corvane` runs it (HostApp on an engine library), driven by
// line commands on stdin for the window scenarios. Each line is a JavaScript
// expression evaluated in the window's QML engine, where `drv` finds the
// screens and their controllers and grabs the window; each answer is one JSON
// line, {"value": ...} or {"error": "..."}, on the stdout the driver started
// with. Everything else the program prints goes to stderr.
#include <dlfcn.h>
#include <unistd.h>

#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QJSEngine>
#include <QJSValue>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>
#include <cerrno>
#include <cstdio>

#include "host_app.h"

namespace {

QString typeName(const QObject* o) {
    // QML types are "HomeScreen_QMLTYPE_12"; C++ ones carry their namespace.
    QString name = QString::fromLatin1(o->metaObject()->className());
    name = name.section(QStringLiteral("_QMLTYPE_"), 0, 0).section(QStringLiteral("_QML_"), 0, 0);
    name = name.section(QStringLiteral("::"), -1);
    // Qt's own items answer to their QML names too ("ListView").
    return name.startsWith(QLatin1String("QQuick")) ? name.mid(6) : name;
}

void collect(QObject* o, QSet<QObject*>& seen, QObjectList& out) {
    if (!o || seen.contains(o))
        return;
    seen.insert(o);
    out << o;
    for (QObject* c : o->children())
        collect(c, seen, out);
    if (auto* item = qobject_cast<QQuickItem*>(o))
        for (QQuickItem* c : item->childItems())
            collect(c, seen, out);
}

QQuickWindow* shownWindow() {
    for (QWindow* w : QGuiApplication::topLevelWindows())
        if (auto* q = qobject_cast<QQuickWindow*>(w); q && q->isVisible())
            return q;
    return nullptr;
}

bool shownItem(QObject* o) {
    auto* item = qobject_cast<QQuickItem*>(o);
    return item && item->isVisible() && item->window();
}

// The X server's test extension, for keys and clicks that come the way a
// user's do: through the server, to the window it has given the focus.
// Loaded when first asked for; without libXtst or the extension the
// driver falls back to the events QTest hands the window.
class XTest {
  public:
    static XTest& get() {
        static XTest x;
        return x;
    }
    bool ok() const { return dpy_ != nullptr; }
    bool key(const char* keysym) {
        const unsigned long sym = stringToKeysym_(keysym);
        const unsigned char code = sym ? keysymToKeycode_(dpy_, sym) : 0;
        if (!code)
            return false;
        fakeKey_(dpy_, code, 1, 0);
        fakeKey_(dpy_, code, 0, 0);
        sync_(dpy_, 0);
        return true;
    }
    void click(QPoint global) {
        fakeMotion_(dpy_, -1, global.x(), global.y(), 0);
        fakeButton_(dpy_, 1, 1, 0);
        fakeButton_(dpy_, 1, 0, 0);
        sync_(dpy_, 0);
    }

  private:
    XTest() {
        void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        void* xtst = ::dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!x11 || !xtst)
            return;
        auto open = reinterpret_cast<void* (*)(const char*)>(::dlsym(x11, "XOpenDisplay"));
        stringToKeysym_ =
            reinterpret_cast<unsigned long (*)(const char*)>(::dlsym(x11, "XStringToKeysym"));
        keysymToKeycode_ = reinterpret_cast<unsigned char (*)(void*, unsigned long)>(
            ::dlsym(x11, "XKeysymToKeycode"));
        sync_ = reinterpret_cast<int (*)(void*, int)>(::dlsym(x11, "XSync"));
        auto query = reinterpret_cast<int (*)(void*, int*, int*, int*, int*)>(
            ::dlsym(xtst, "XTestQueryExtension"));
        fakeKey_ = reinterpret_cast<int (*)(void*, unsigned, int, unsigned long)>(
            ::dlsym(xtst, "XTestFakeKeyEvent"));
        fakeButton_ = reinterpret_cast<int (*)(void*, unsigned, int, unsigned long)>(
            ::dlsym(xtst, "XTestFakeButtonEvent"));
        fakeMotion_ = reinterpret_cast<int (*)(void*, int, int, int, unsigned long)>(
            ::dlsym(xtst, "XTestFakeMotionEvent"));
        if (!open || !stringToKeysym_ || !keysymToKeycode_ || !sync_ || !query || !fakeKey_ ||
            !fakeButton_ || !fakeMotion_)
            return;
        void* dpy = open(nullptr);
        int event = 0, error = 0, major = 0, minor = 0;
        if (dpy && query(dpy, &event, &error, &major, &minor))
            dpy_ = dpy;
    }
    void* dpy_ = nullptr;
    unsigned long (*stringToKeysym_)(const char*) = nullptr;
    unsigned char (*keysymToKeycode_)(void*, unsigned long) = nullptr;
    int (*sync_)(void*, int) = nullptr;
    int (*fakeKey_)(void*, unsigned, int, unsigned long) = nullptr;
    int (*fakeButton_)(void*, unsigned, int, unsigned long) = nullptr;
    int (*fakeMotion_)(void*, int, int, int, unsigned long) = nullptr;
};

// Runs the window's events until it has had an event of `type`, or 3 s.
// The script waits for each answer, so no other command comes meanwhile.
class AwaitEvent : public QObject {
  public:
    AwaitEvent(QWindow* w, QEvent::Type type) : window_(w), type_(type) {
        window_->installEventFilter(this);
    }
    ~AwaitEvent() override { window_->removeEventFilter(this); }
    bool wait() {
        if (!seen_) {
            QTimer::singleShot(3000, &loop_, &QEventLoop::quit);
            loop_.exec();
        }
        return seen_;
    }
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == type_) {
            seen_ = true;
            loop_.quit();
        }
        return false;
    }

  private:
    QWindow* window_;
    QEvent::Type type_;
    bool seen_ = false;
    QEventLoop loop_;
};

// The window has the keyboard: asked for it, and waited for up to 3 s.
bool activate(QWindow* w) {
    if (w->isActive())
        return true;
    AwaitEvent focusIn(w, QEvent::FocusIn);
    w->requestActivate();
    return focusIn.wait() || w->isActive();
}

struct KeyName {
    const char* x11;
    int qt;
};
constexpr KeyName kKeys[] = {{"Escape", Qt::Key_Escape},
                             {"Tab", Qt::Key_Tab},
                             {"Return", Qt::Key_Return},
                             {"space", Qt::Key_Space}};

}  // namespace

// `drv` in the scripts.
class Driver : public QObject {
    Q_OBJECT
  public:
    // Every object of the window whose type, objectName or screenName is `name`.
    Q_INVOKABLE QVariantList find(const QString& name) const { return matching(all(), name); }
    // The same below one object.
    Q_INVOKABLE QVariantList within(QObject* top, const QString& name) const {
        QSet<QObject*> seen;
        QObjectList below;
        collect(top, seen, below);
        return matching(below, name);
    }
    // The shown screen (or item) named `name`, the last one in the tree
    // when several are shown; a route's name gives its page's screen. Null
    // when none is shown.
    Q_INVOKABLE QObject* shown(const QString& name) const {
        QObject* last = nullptr;
        for (QObject* o : all()) {
            if (!shownItem(o))
                continue;
            if (typeName(o) == QLatin1String("RoutePage") &&
                o->property("routeName").toString() == name) {
                if (auto* s = o->property("screenItem").value<QObject*>(); shownItem(s))
                    last = s;
            } else if (typeName(o) == name || o->objectName() == name ||
                       o->property("screenName").toString() == name) {
                last = o;
            }
        }
        return last;
    }
    Q_INVOKABLE QString typeOf(QObject* o) const { return o ? typeName(o) : QString(); }
    // The window as the user sees it.
    Q_INVOKABLE bool shot(const QString& path) const {
        QQuickWindow* w = shownWindow();
        return w && w->grabWindow().save(path);
    }
    // The part of the window an item covers.
    Q_INVOKABLE bool shotItem(QObject* o, const QString& path) const {
        auto* item = qobject_cast<QQuickItem*>(o);
        QQuickWindow* w = item ? item->window() : nullptr;
        if (!w)
            return false;
        const QImage whole = w->grabWindow();
        const qreal dpr = whole.devicePixelRatio();
        const QRectF r = item->mapRectToScene(item->boundingRect());
        const QRect px(int(r.x() * dpr), int(r.y() * dpr), int(r.width() * dpr),
                       int(r.height() * dpr));
        return whole.copy(px).save(path);
    }
    Q_INVOKABLE void quit() const { QCoreApplication::quit(); }
    // The shown window itself: its size, its activeFocusItem.
    Q_INVOKABLE QObject* window() const {
        // The program owns its window; the script's engine must never collect it.
        QQuickWindow* w = shownWindow();
        if (w)
            QJSEngine::setObjectOwnership(w, QJSEngine::CppOwnership);
        return w;
    }
    // A key pressed and let go (Escape, Tab, Return, space), answered once
    // the window has it: "x11" when it came through the X server, "qt"
    // when QTest handed it to the window (no XTEST here).
    // A lower-case letter or a digit is its own key name, as X names them.
    Q_INVOKABLE QString key(const QString& name) const {
        QQuickWindow* w = shownWindow();
        const KeyName* k = nullptr;
        for (const KeyName& each : kKeys)
            if (name == QLatin1String(each.x11))
                k = &each;
        const bool plain = name.size() == 1 && ((name[0] >= u'a' && name[0] <= u'z') ||
                                                (name[0] >= u'0' && name[0] <= u'9'));
        if (!w || (!k && !plain))
            return {};
        if (XTest::get().ok() && activate(w)) {
            AwaitEvent release(w, QEvent::KeyRelease);
            const QByteArray sym = name.toLatin1();
            if (XTest::get().key(k ? k->x11 : sym.constData()) && release.wait())
                return QStringLiteral("x11");
            return {};
        }
        if (k)
            QTest::keyClick(w, Qt::Key(k->qt));
        else
            QTest::keyClick(w, name[0].toLatin1());
        return QStringLiteral("qt");
    }
    // A left click in the middle of a shown item, the same two ways.
    Q_INVOKABLE QString click(QObject* o) const {
        auto* item = qobject_cast<QQuickItem*>(o);
        QQuickWindow* w = item && item->isVisible() ? item->window() : nullptr;
        if (!w)
            return {};
        const QPointF local = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        if (XTest::get().ok()) {
            AwaitEvent release(w, QEvent::MouseButtonRelease);
            XTest::get().click(w->mapToGlobal(local.toPoint()));
            return release.wait() ? QStringLiteral("x11") : QString();
        }
        QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, local.toPoint());
        return QStringLiteral("qt");
    }

  private:
    static QVariantList matching(const QObjectList& objects, const QString& name) {
        QVariantList hits;
        for (QObject* o : objects) {
            if (typeName(o) == name || o->objectName() == name ||
                o->property("screenName").toString() == name)
                hits << QVariant::fromValue(o);
        }
        return hits;
    }
    QObjectList all() const {
        QSet<QObject*> seen;
        QObjectList out;
        for (QWindow* w : QGuiApplication::topLevelWindows())
            if (auto* q = qobject_cast<QQuickWindow*>(w))
                collect(q->contentItem(), seen, out);
        return out;
    }
};

namespace {

QQmlEngine* windowEngine() {
    QQuickWindow* w = shownWindow();
    if (!w)
        return nullptr;
    for (QQuickItem* c : w->contentItem()->childItems())
        if (QQmlEngine* e = qmlEngine(c))
            return e;
    return nullptr;
}

FILE* answers = nullptr;

void answer(const QByteArray& line) {
    std::fwrite(line.constData(), 1, size_t(line.size()), answers);
    std::fputc('\n', answers);
    std::fflush(answers);
}

void run(const QByteArray& line, Driver& driver) {
    QQmlEngine* engine = windowEngine();
    if (!engine) {
        answer(R"({"error":"no window yet"})");
        return;
    }
    // The global object of a QML engine is locked: `drv` comes in as an argument.
    QJSEngine::setObjectOwnership(&driver, QJSEngine::CppOwnership);
    const QJSValue fn = engine->evaluate(QStringLiteral("(function(drv) { return (") +
                                         QString::fromUtf8(line) + QStringLiteral("\n) })"));
    const QJSValue value = fn.isError() ? fn : fn.call({engine->newQObject(&driver)});
    if (value.isError()) {
        const QJSValue text = engine->toScriptValue(value.toString());
        answer("{\"error\":" +
               engine->evaluate(QStringLiteral("JSON.stringify")).call({text}).toString().toUtf8() +
               "}");
        return;
    }
    const QJSValue json = engine
                              ->evaluate(QStringLiteral("(function(v) { try { "
                                                        "return JSON.stringify(v === undefined ? "
                                                        "null : v) } catch (e) { return "
                                                        "JSON.stringify(String(v)) } })"))
                              .call({value});
    answer("{\"value\":" + (json.isString() ? json.toString().toUtf8() : QByteArray("null")) + "}");
}

}  // namespace

int main(int argc, char** argv) {
    // Answers keep the original stdout; whatever else prints goes to stderr.
    answers = ::fdopen(::dup(STDOUT_FILENO), "w");
    ::dup2(STDERR_FILENO, STDOUT_FILENO);

    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("corvane"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Corvane"));
    QGuiApplication::setDesktopFileName(QStringLiteral("corvane"));
    const QStringList args = QCoreApplication::arguments();
    const qsizetype at = args.indexOf(QStringLiteral("--engine-library"));
    if (at < 0 || at + 1 >= args.size()) {
        std::fprintf(stderr, "usage: corvane_window_driver --engine-library FILE\n");
        return 2;
    }
    crvn::host::HostApp host({args.at(at + 1), {}});
    if (!host.start())
        return 1;

    Driver driver;
    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buf[65536];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;  // a signal came first: the notifier fires again
        if (n <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(buf, n);
        for (qsizetype nl; (nl = pending.indexOf('\n')) >= 0;) {
            const QByteArray line = pending.left(nl).trimmed();
            pending.remove(0, nl + 1);
            if (!line.isEmpty())
                run(line, driver);
        }
    });
    return app.exec();
}

#include "window_driver.moc"
