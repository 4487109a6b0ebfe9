/*
 * Runs the QML tests, giving them a SettingsTestKit as the context property "kit".
 */
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

#include "corvane/app/ui_module.h"
#include "quick_test_guard.h"
#include "settings_test_kit.h"

class Setup : public QObject {
    Q_OBJECT
  public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine* engine) {
        corvane::app::prepareEngine(*engine);
        // The engine is its parent, so the kit and what it owns go with the engine.
        engine->rootContext()->setContextProperty(QStringLiteral("kit"),
                                                  new SettingsTestKit(engine));
    }
};

CRVN_QUICK_TEST_MAIN_WITH_SETUP(corvane_settings_screens, Setup)
#include "tst_settings_qml.moc"
