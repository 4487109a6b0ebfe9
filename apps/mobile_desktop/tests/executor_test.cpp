#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <memory>

#include "core/common/serial_executor.h"
#include "core/db/app_data_store.h"

using namespace crvn::ui;

// The last owner drops the executor from inside one of its tasks (as a store
// whose open failed does): the tasks queued behind still run, and the worker
// ends without touching the freed executor (ASan sees it when it does).
TEST(SerialExecutor, DroppedByItsOwnTaskStillRunsWhatIsQueued) {
    for (int round = 0; round < 20; ++round) {
        auto executor = std::make_shared<SerialExecutor>("crvn-test");
        std::atomic<bool> dropped = false;
        QPromise<void> gate;
        gate.start();
        QFuture<void> opened = gate.future();
        // The first task waits until the test has let go, so it holds the last reference.
        QFuture<void> first = executor->run([&, keep = executor]() mutable {
            opened.waitForFinished();
            keep.reset();
        });
        std::atomic<bool> ran = false;
        QFuture<void> behind = executor->run([&] { ran = true; });
        QFuture<void> last = executor->run([&] { dropped = true; });
        executor.reset();
        gate.finish();
        last.waitForFinished();
        EXPECT_TRUE(ran);
        EXPECT_TRUE(dropped);
        EXPECT_TRUE(first.isFinished());
        EXPECT_TRUE(behind.isFinished());
    }
}

// An open nobody waits for any more (the start-up's limit passed) ends on
// the store's own worker once the open is done.
TEST(AppDataStore, AnOpenLeftBehindFinishesOnItsOwn) {
    QTemporaryDir dir;
    for (int round = 0; round < 20; ++round) {
        QFuture<std::shared_ptr<AppDataStore>> opening =
            AppDataStore::open(dir.filePath(QStringLiteral("d%1").arg(round)));
        opening = {};
    }
    // A store that does open is still usable afterwards.
    auto store = AppDataStore::open(dir.filePath(QStringLiteral("kept"))).result();
    store->addHistoryEntry("{}").waitForFinished();
    EXPECT_EQ(store->loadHistory().result().size(), 1);
}
