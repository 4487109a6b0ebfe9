#pragma once

#include <QObject>

class QQmlEngine;

namespace corvane::testing {

// Runs the QML test files as quick_test_main_with_setup does, with `setup`'s
// slots called as it calls them, and fails on every QML warning or error that
// a test did not expect (ignoreWarning): inside a test function that function
// fails, outside any (loading a file, tearing a scene down) the run does.
int runGuardedQuickTests(int argc, char** argv, const char* name, const char* sourceDir,
                         QObject* setup);

}  // namespace corvane::testing

#ifdef QUICK_TEST_SOURCE_DIR
#define CRVN_QUICK_TEST_SOURCE_DIR QUICK_TEST_SOURCE_DIR
#else
#define CRVN_QUICK_TEST_SOURCE_DIR nullptr
#endif

// QUICK_TEST_MAIN_WITH_SETUP, failing on QML warnings.
#define CRVN_QUICK_TEST_MAIN_WITH_SETUP(name, SetupClass)                                  \
    int main(int argc, char** argv) {                                                      \
        QTEST_SET_MAIN_SOURCE_PATH                                                         \
        SetupClass setup;                                                                  \
        return corvane::testing::runGuardedQuickTests(argc, argv, #name,                   \
                                                      CRVN_QUICK_TEST_SOURCE_DIR, &setup); \
    }
