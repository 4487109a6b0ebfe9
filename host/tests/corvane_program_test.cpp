// The installed-style program itself, started offscreen in a fresh home on
// the engine library of this build tree (and without one).
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "core/db/app_data_store.h"
#include "rerun_wrapped.h"

using namespace crvn::ui;

namespace {

// A home of its own for each test, deleted with the object. data() must match the XDG_DATA_HOME
// that runOnce() sets: "share" under the home, then the application's name.
struct Home {
    QTemporaryDir dir;
    QString data() const { return dir.path() + QStringLiteral("/share/corvane"); }
    QString log() const { return data() + QStringLiteral("/logs/crvn.log"); }
};

// A file that cannot be opened reads as empty, so a missing log or device id shows up as a failed
// expectation.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Runs the program until its start-up is done, then ends it as a session
// end would (SIGTERM); answers its exit code and what it printed.
struct ProgramRun {
    // Stays -1 unless the program exits normally; death by a signal counts as -1 too.
    int exitCode = -1;
    QByteArray output;
};
ProgramRun runOnce(const Home& home, const QStringList& args = {}) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), home.dir.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.dir.path() + QStringLiteral("/share"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.dir.path() + QStringLiteral("/config"));
    p.setProcessEnvironment(env);
    // Both streams are merged, so the wait below sees its marker whichever one carries it.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(CRVN_PROGRAM), args);
    EXPECT_TRUE(p.waitForStarted());
    ProgramRun r;
    // The last line of the start-up sequence, logged either way.
    while (p.state() == QProcess::Running && !r.output.contains("data directory") &&
           !r.output.contains("setDataDir failed")) {
        // No time limit is needed for a program that dies early: the wait returns, the state is no
        // longer Running and the loop ends.
        p.waitForReadyRead(-1);
        r.output += p.readAll();
    }
    ::kill(pid_t(p.processId()), SIGTERM);
    p.waitForFinished(-1);
    r.output += p.readAll();
    // An exit code of 0 thus also shows that SIGTERM was handled, since its default action would
    // kill the process and give -1.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

}  // namespace

TEST(CorvaneProgram, StartsOnTheEngineLibraryAndKeepsSettingsOverARestart) {
    Home home;
    const ProgramRun first = runOnce(home);
    EXPECT_EQ(first.exitCode, 0) << first.output.constData();
    EXPECT_TRUE(readAll(home.log()).contains("backend=native")) << first.output.constData();
    EXPECT_FALSE(first.output.contains("setDataDir failed")) << first.output.constData();
    // Kept to compare after the second run: a restart must not create a new identity.
    const QByteArray deviceId = readAll(home.data() + QStringLiteral("/device_id.txt"));
    EXPECT_FALSE(deviceId.isEmpty());

    // Settings as the settings screen stores them, between two runs.
    AppSettingsValues chosen;
    chosen.themeMode = ThemeMode::dark;
    chosen.locale = UiLocale::fromTag(QStringLiteral("zh_CN"));
    chosen.connectedAnalytics = true;
    {
        // The inner scope lets go of the store before the second run opens the same directory.
        // result() and waitForFinished() block until the work is done, so the settings are written
        // by then.
        auto store = AppDataStore::open(home.data()).result();
        store->persistAppSettings(chosen).waitForFinished();
    }

    const ProgramRun second = runOnce(home);
    EXPECT_EQ(second.exitCode, 0) << second.output.constData();
    // Opened only after the second process has ended, so this reads what that run left behind.
    auto store = AppDataStore::open(home.data()).result();
    const AppSettingsValues kept = store->loadAppSettings().result();
    EXPECT_EQ(kept.themeMode, ThemeMode::dark);
    // An assertion rather than an expectation, because the next line dereferences the locale.
    ASSERT_TRUE(kept.locale);
    EXPECT_EQ(kept.locale->toTag(), QStringLiteral("zh_CN"));
    EXPECT_TRUE(kept.connectedAnalytics);
    EXPECT_EQ(readAll(home.data() + QStringLiteral("/device_id.txt")), deviceId);
}

TEST(CorvaneProgram, WithoutTheEngineLibraryRunsOnTheMockAndSaysSo) {
    Home home;
    // The home is freshly made, so nothing can exist at this path and loading has to fail.
    const ProgramRun run =
        runOnce(home, {QStringLiteral("--engine-library"),
                       home.dir.path() + QStringLiteral("/missing/libcrvn_ffi.so")});
    // A missing engine is no start-up failure: the program must still run and end with 0, and only
    // the log tells the difference.
    EXPECT_EQ(run.exitCode, 0) << run.output.constData();
    const QByteArray log = readAll(home.log());
    EXPECT_TRUE(log.contains("backend=mock")) << log.constData();
    EXPECT_TRUE(log.contains("transfers are unavailable")) << log.constData();
}

int main(int argc, char** argv) {
    crvn::host::test::rerunWrapped(argc, argv);
    // The user interface runs in the child process, so a core application is enough here.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
