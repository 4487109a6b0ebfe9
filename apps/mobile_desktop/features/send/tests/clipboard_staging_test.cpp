#include "clipboard_staging.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "core/history/transfer_history.h"
#include "core/session/engine_session.h"
#include "core/settings/app_settings.h"
#include "core/trust/trusted_device_store.h"
#include "tests/scripted_engine.h"

namespace crvn::ui {
namespace {

class ByHand final : public PollTimer {
  public:
    void start(std::chrono::milliseconds, std::function<void()>) override {}
    void stop() override {}
};

struct StagingRig {
    QTemporaryDir base;
    testing::ScriptedEngine engine;
    TransferHistoryStore history{nullptr};
    AppSettings settings{nullptr};
    TrustedDeviceStore trusted{nullptr};
    std::unique_ptr<EngineSession> session;

    StagingRig() {
        ClipboardStaging::instance().setBaseForTests(base.path());
        EngineSession::Seams seams;
        seams.timer = std::make_unique<ByHand>();
        session = std::make_unique<EngineSession>(engine, nullptr, history, settings, trusted,
                                                  std::move(seams));
    }
    // One poll showing the engine's state.
    void shows(TransferPhase phase, const QStringList& paths, qint64 queued) {
        engine.snapshotValue.phase = phase;
        engine.snapshotValue.sessionPaths = paths;
        engine.snapshotValue.queuedFileCount = queued;
        engine.snapshotValue.progress += 0.01;  // every poll is a change the listeners hear
        session->tick().waitForFinished();
    }
};

}  // namespace

// A clipboard text sent while another batch runs waits in the engine's
// queue: it must still be there when its own batch starts, and go once that
// batch has ended.
TEST(ClipboardStaging, AQueuedTextLivesUntilItsOwnBatchEnds) {
    struct Case {
        const char* name;
        bool ownBatchListsIt;  // the finished batch names the staged file
    };
    for (const Case& c : {Case{"listed by its batch", true}, Case{"queue drained", false}}) {
        SCOPED_TRACE(c.name);
        StagingRig rig;
        const QStringList running{QStringLiteral("/home/u/movie.mkv")};
        rig.shows(TransferPhase::transferring, running, 0);
        const QString text =
            ClipboardStaging::instance().stage(QStringLiteral("clip.txt"), QStringLiteral("hi"));
        ClipboardStaging::instance().releaseAfterTransfer({text}, rig.session.get());

        rig.shows(TransferPhase::transferring, running, 1);
        rig.shows(TransferPhase::completed, running, 1);  // the first batch ended
        EXPECT_TRUE(QFile::exists(text));
        const QStringList own = c.ownBatchListsIt ? QStringList{text} : QStringList{};
        rig.shows(TransferPhase::transferring, own, 0);
        EXPECT_TRUE(QFile::exists(text));
        rig.shows(TransferPhase::completed, own, 0);
        EXPECT_FALSE(QFile::exists(text));
    }
}

// A text whose batch began and ended between two polls goes too, and a
// finished phase left from before the send keeps it.
TEST(ClipboardStaging, ABatchSeenOnlyFinishedStillReleasesItsText) {
    StagingRig rig;
    rig.shows(TransferPhase::completed, {QStringLiteral("/home/u/old.txt")}, 0);
    const QString text =
        ClipboardStaging::instance().stage(QStringLiteral("clip.txt"), QStringLiteral("hi"));
    ClipboardStaging::instance().releaseAfterTransfer({text}, rig.session.get());
    rig.shows(TransferPhase::completed, {QStringLiteral("/home/u/old.txt")}, 0);
    EXPECT_TRUE(QFile::exists(text));
    rig.shows(TransferPhase::completed, {text}, 0);
    EXPECT_FALSE(QFile::exists(text));
}

}  // namespace crvn::ui
