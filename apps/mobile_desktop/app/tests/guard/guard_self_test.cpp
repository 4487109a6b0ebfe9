#include <QtQuickTest>

#include "quick_test_guard.h"

// The guard's own check: the runner must fail the folder whose test prints a
// QML error, and pass the one whose warnings are all expected.
class Setup : public QObject {
    Q_OBJECT
};

CRVN_QUICK_TEST_MAIN_WITH_SETUP(quick_test_guard, Setup)
#include "guard_self_test.moc"
