#include "quick_test_guard.h"

#include <QtQuickTest/quicktest.h>

#include <QCoreApplication>
#include <QMutex>
#include <QQmlEngine>
#include <QQmlError>
#include <QStringList>
#include <QTest>
#include <QThread>
#include <cstdio>

namespace corvane::testing {

namespace {

QMutex g_strayLock;
QStringList g_stray;

// Every warning the QML engine reports (script errors, binding loops,
// unresolved members and types) passes here before the engine prints it.
void onQmlWarnings(const QList<QQmlError>& errors) {
    const bool onTestThread = QCoreApplication::instance() &&
                              QThread::currentThread() == QCoreApplication::instance()->thread();
    for (const QQmlError& e : errors) {
        const QString text = e.toString();
        if (onTestThread && QTest::currentTestFunction()) {
            // The test log fails the running test when it is handed this
            // exact line, unless the test expects it (ignoreWarning).
            if (e.messageType() == QtWarningMsg)
                QTest::failOnWarning(text.toUtf8().constData());
            else
                QTest::qFail(qPrintable(QStringLiteral("QML error: ") + text), __FILE__, __LINE__);
            continue;
        }
        const QMutexLocker lock(&g_strayLock);
        g_stray.append(text);
    }
}

// Stands between the test runner and the caller's setup object: watches each
// engine the runner makes and forwards each slot the caller's setup has.
class GuardSetup : public QObject {
    Q_OBJECT
  public:
    explicit GuardSetup(QObject* inner) : inner_(inner) {}

  public Q_SLOTS:
    void applicationAvailable() { forward("applicationAvailable()"); }
    void qmlEngineAvailable(QQmlEngine* engine) {
        QObject::connect(engine, &QQmlEngine::warnings, engine, &onQmlWarnings,
                         Qt::DirectConnection);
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
