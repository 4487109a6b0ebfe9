#include "quick_test_guard.h"

#include <QtQuickTest/quicktest.h>

#include <QCoreApplication>
#include <QMutex>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>
#include <QThread>
#include <cstdio>

namespace corvane::testing {

bool isQmlMessage(QtMsgType type, const char* category, const QString& text) {
    if (type != QtWarningMsg && type != QtCriticalMsg && type != QtFatalMsg)
        return false;
    // console.warn and console.error, and the engine's own categories.
    const QLatin1StringView cat(category ? category : "");
    if (cat == QLatin1StringView("qml") || cat == QLatin1StringView("js") ||
        cat.startsWith(QLatin1StringView("qt.qml")))
        return true;
    // Errors and qmlWarning lines carry the QML file's place, or say they
    // have none; binding loops and unresolved members name the QML type.
    static const QRegularExpression place(QStringLiteral(
        R"(^(?:(?:file|qrc):[^\s]*\.(?:qml|js|mjs)(?::\d+)+|<Unknown File>)(?::|\s))"));
    static const QRegularExpression engineNote(
        QStringLiteral(R"(^(?:QML [\w.]+:|QQmlComponent:|QQmlExpression:|qrc:|file:[^\s]*\.qml))"));
    return place.match(text).hasMatch() || engineNote.match(text).hasMatch();
}

namespace {

QtMessageHandler g_previous = nullptr;
QMutex g_strayLock;
QStringList g_stray;

void guardHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (!isQmlMessage(type, context.category, text)) {
        g_previous(type, context, text);
        return;
    }
    const bool onTestThread = QCoreApplication::instance() &&
                              QThread::currentThread() == QCoreApplication::instance()->thread();
    if (onTestThread && QTest::runningTest() && QTest::currentTestFunction()) {
        // The test log's handler fails the running test on this exact text
        // unless the test expects it (an ignoreWarning it has not used up).
        if (type == QtWarningMsg)
            QTest::failOnWarning(text.toUtf8().constData());
        g_previous(type, context, text);
        if (type == QtCriticalMsg)
            QTest::qFail(qPrintable(QStringLiteral("QML error: ") + text), context.file,
                         context.line);
        return;
    }
    g_previous(type, context, text);
    const QMutexLocker lock(&g_strayLock);
    g_stray.append(text);
}

// Stands between the test runner and the caller's setup object: installs the
// handler once the test log has its own (the runner installs it before the
// first engine) and forwards each slot the caller's setup has.
class GuardSetup : public QObject {
    Q_OBJECT
  public:
    explicit GuardSetup(QObject* inner) : inner_(inner) {}

  public Q_SLOTS:
    void applicationAvailable() { forward("applicationAvailable()"); }
    void qmlEngineAvailable(QQmlEngine* engine) {
        if (!g_previous)
            g_previous = qInstallMessageHandler(guardHandler);
        if (has("qmlEngineAvailable(QQmlEngine*)"))
            QMetaObject::invokeMethod(inner_, "qmlEngineAvailable", Qt::DirectConnection,
                                      Q_ARG(QQmlEngine*, engine));
    }
    void cleanupTestCase() { forward("cleanupTestCase()"); }

  private:
    bool has(const char* signature) const {
        return inner_ && inner_->metaObject()->indexOfMethod(signature) >= 0;
    }
    void forward(const char* signature) {
        if (!has(signature))
            return;
        QByteArray name(signature);
        name.truncate(name.indexOf('('));
        QMetaObject::invokeMethod(inner_, name.constData(), Qt::DirectConnection);
    }
    QObject* inner_;
};

}  // namespace

int runGuardedQuickTests(int argc, char** argv, const char* name, const char* sourceDir,
                         QObject* setup) {
    GuardSetup guard(setup);
    const int rc = quick_test_main_with_setup(argc, argv, name, sourceDir, &guard);
    if (g_previous) {
        qInstallMessageHandler(nullptr);
        g_previous = nullptr;
    }
    const QMutexLocker lock(&g_strayLock);
    if (g_stray.isEmpty())
        return rc;
    std::fprintf(stderr, "FAIL: %lld QML warning(s) outside any test function:\n",
                 static_cast<long long>(g_stray.size()));
    for (const QString& s : std::as_const(g_stray))
        std::fprintf(stderr, "  %s\n", qPrintable(s));
    return rc ? rc : 1;
}

}  // namespace corvane::testing

#include "quick_test_guard.moc"
