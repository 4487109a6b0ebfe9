#pragma once

#include <QByteArray>
#include <QFuture>
#include <QFutureWatcher>
#include <QList>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

#include "../core/settings/app_settings_values.h"

namespace crvn::ui {

class AppDataStore;

// What the start-up reads from the UI's store before anything is bound to it.
struct OpenedStore {
    std::shared_ptr<AppDataStore> store;
    AppSettingsValues settings;
    QList<QByteArray> history;  // oldest first
};

// The UI's own store on its way in. A store that is slow to open is waited
// for behind the splash, and one that failed is opened again on Retry: a
// start never goes on as a new installation while the user's settings and
// history may still be there, and nothing is written over them meanwhile.
class StoreOpening : public QObject {
    Q_OBJECT
    // "open", "opening" or "failed".
    Q_PROPERTY(QString state READ stateName NOTIFY changed)
    // Why the last open failed, as the store said it; empty otherwise.
    Q_PROPERTY(QString failure READ failure NOTIFY changed)
    // The damaged file the open set aside (its file name); empty when none.
    Q_PROPERTY(QString setAside READ setAside NOTIFY changed)
  public:
    enum class State { open, opening, failed };
    using Opener = std::function<QFuture<std::shared_ptr<AppDataStore>>(const QString& dir)>;
    // Binds what was read to the objects the start-up made; runs on the UI
    // thread, once per open that succeeded.
    using Binder = std::function<void(const OpenedStore&)>;

    StoreOpening(QString dir, Opener opener, Binder binder, QObject* parent = nullptr);
    ~StoreOpening() override;

    // Opens the store and waits for it with the event loop running, at most
    // limit; a slower open goes on behind the splash.
    void start(std::chrono::milliseconds limit);
    // After a failure: opens the store again, with no limit.
    Q_INVOKABLE void retry();

    State state() const { return state_; }
    QString stateName() const;
    QString failure() const { return failure_; }
    QString setAside() const { return setAside_; }

  Q_SIGNALS:
    void changed();
    // The store is open and bound.
    void opened();

  private:
    void watch(QFuture<OpenedStore> loading);
    void take(QFuture<OpenedStore> loading);

    QString dir_;
    Opener opener_;
    Binder binder_;
    State state_ = State::opening;
    QString failure_;
    QString setAside_;
    std::unique_ptr<QFutureWatcher<OpenedStore>> watcher_;
};

}  // namespace crvn::ui
