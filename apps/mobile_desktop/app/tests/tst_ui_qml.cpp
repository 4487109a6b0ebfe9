/*
 * Runs the QML tests under the warning guard, on engines set up by prepareEngine.
 */
#include <QQmlEngine>
#include <QtQuickTest>

#include "corvane/app/ui_module.h"
#include "quick_test_guard.h"

class Setup : public QObject {
    Q_OBJECT
  public Q_SLOTS:
    // The guard looks this slot up by its exact signature; renamed, it would silently not be
    // called.
    void qmlEngineAvailable(QQmlEngine* engine) { corvane::app::prepareEngine(*engine); }
};

CRVN_QUICK_TEST_MAIN_WITH_SETUP(corvane_ui, Setup)
#include "tst_ui_qml.moc"
