/*
 * Chains the store's first reads onto its open and hands both to the binder as one result. start()
 * waits for it up to a limit and passes a slower one to watch(), retry() goes to watch() directly,
 * and both paths end in take(), which alone sets the state to open or failed. A fast open emits
 * opened() before start() returns, so whoever connects afterwards must check state() first.
 */
#include "store_opening.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include "../core/common/future_util.h"
#include "../core/db/app_data_store.h"
#include "../core/log/crvn_log.h"

namespace crvn::ui {
namespace {

// Waits for a future while the event loop runs; false when the limit passed.
template <typename T>
bool waitForStoreWithin(const QFuture<T>& future, std::chrono::milliseconds limit) {
    if (future.isFinished())
        return true;
    QEventLoop loop;
    QFutureWatcher<T> watcher;
    QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    watcher.setFuture(future);
    if (!future.isFinished())
        loop.exec();
    // Asks the future rather than which signal ended the loop, so a result that lands together
    // with the timeout still counts.
    return future.isFinished();
}

// The open and the first reads, all off the UI thread: on a slow disk the
// reads are as slow as the open, and the splash keeps drawing meanwhile.
QFuture<OpenedStore> openAndRead(QFuture<std::shared_ptr<AppDataStore>> opening) {
    // If the open throws, this continuation is skipped and its exception passes into the returned
    // future, where take() meets it.
    return opening.then(QtFuture::Launch::Async, [](std::shared_ptr<AppDataStore> store) {
        OpenedStore out;
        out.settings = store->loadAppSettings().result();
        out.history = store->loadHistory().result();
        out.store = std::move(store);
        return out;
    });
}

}  // namespace

StoreOpening::StoreOpening(QString dir, Opener opener, Binder binder, QObject* parent)
    : QObject(parent),
      dir_(std::move(dir)),
      opener_(std::move(opener)),
      binder_(std::move(binder)) {}

StoreOpening::~StoreOpening() = default;

QString StoreOpening::stateName() const {
    switch (state_) {
        case State::open:
            return QStringLiteral("open");
        case State::opening:
            return QStringLiteral("opening");
        case State::failed:
            return QStringLiteral("failed");
    }
    return QStringLiteral("opening");
}

void StoreOpening::start(std::chrono::milliseconds limit) {
    QFuture<OpenedStore> loading = openAndRead(opener_(dir_));
    if (waitForStoreWithin(loading, limit)) {
        take(loading);
        return;
    }
    CrvnLog::e(QStringLiteral("engine"),
               QStringLiteral("data store slow: opening the data store took longer than ") +
                   QString::number(limit.count()) + QStringLiteral(" ms; the splash waits for it"));
    watch(loading);
}

void StoreOpening::retry() {
    if (state_ != State::failed)
        return;
    // Leaving failed before the open begins makes a second retry() during it return at the check
    // above.
    state_ = State::opening;
    failure_.clear();
    Q_EMIT changed();
    CrvnLog::engine(QStringLiteral("data store: opening again"));
    watch(openAndRead(opener_(dir_)));
}

void StoreOpening::watch(QFuture<OpenedStore> loading) {
    watcher_ = std::make_unique<QFutureWatcher<OpenedStore>>();
    connect(watcher_.get(), &QFutureWatcherBase::finished, this, [this, loading] {
        // Dropped only after this slot has returned.
        watcher_.release()->deleteLater();
        take(loading);
    });
    // Set after the connection, so the finished signal cannot come before the slot is there to
    // take it.
    watcher_->setFuture(loading);
}

void StoreOpening::take(QFuture<OpenedStore> loading) {
    try {
        const OpenedStore got = loading.result();
        // Stored before the binder runs, because the start-up's binder reads setAside() from this
        // object.
        if (!got.store->setAsidePath().isEmpty())
            setAside_ = QFileInfo(got.store->setAsidePath()).fileName();
        // Bound before the state changes, so listeners of opened() find the settings and history
        // in place; a binder that throws ends in failed, like a failed open.
        binder_(got);
        state_ = State::open;
        Q_EMIT changed();
        Q_EMIT opened();
    } catch (...) {
        failure_ = failureText(std::current_exception());
        state_ = State::failed;
        CrvnLog::e(QStringLiteral("engine"), QStringLiteral("setDataDir failed: ") + failure_);
        Q_EMIT changed();
    }
}

}  // namespace crvn::ui
