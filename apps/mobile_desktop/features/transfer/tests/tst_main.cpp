/*
 * Runs three test suites under one QGuiApplication and adds up their results, so a failing suite
 * does not keep the later ones from running.
 */
#include <QGuiApplication>
#include <QTest>

#include "core/log/crvn_log.h"

int runTransferRulesTests(int argc, char** argv);
int runTransferControllerTests(int argc, char** argv);
int runTransferViewTests(int argc, char** argv);

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    crvn::ui::CrvnLog::resetForTests();
    int failures = runTransferRulesTests(argc, argv);
    failures += runTransferControllerTests(argc, argv);
    failures += runTransferViewTests(argc, argv);
    // Reduced to 0 or 1 because an exit status may keep only its low eight bits, where 256
    // failures would read as success.
    return failures == 0 ? 0 : 1;
}
