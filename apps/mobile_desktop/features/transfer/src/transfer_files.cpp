/*
 * Opens files and checks whether they can launch programs, handing each result to a script
 * callback. Each request parks its callback in pending_ under a new id, and answer() takes it out
 * when the result arrives.
 */
#include "transfer_files.h"

#include <QtConcurrent/QtConcurrentRun>

#include "core/common/deliver.h"
#include "core/services/platform_services.h"
#include "file_preview_controller.h"

namespace crvn::ui {

void TransferFiles::open(const QString& path, const QJSValue& then, QObject* context) {
    const int id = ++nextCheck_;
    pending_.insert(id, Pending{then, context, context != nullptr});
    deliver(this, OpenFileService::instance()->open(path),
            [this, id](bool opened) { answer(id, opened); });
}

void TransferFiles::answer(int id, bool value) {
    // Taking the entry out means a callback runs at most once. hadContext tells a context that has
    // since been destroyed, which silences the callback, from one that was never given, which does
    // not.
    Pending p = pending_.take(id);
    if ((p.hadContext && !p.context) || !p.then.isCallable())
        return;
    p.then.call({QJSValue(value)});
}

bool TransferFiles::needsConfirm(const QString& path) const {
    return FilePreviewController::isLaunchable(path);
}

void TransferFiles::checkLaunchable(const QString& path, const QJSValue& then, QObject* context) {
    // The callback stays on the UI thread; only the answer crosses over.
    const int id = ++nextCheck_;
    pending_.insert(id, Pending{then, context, context != nullptr});
    deliver(this, QtConcurrent::run([path] { return FilePreviewController::isLaunchable(path); }),
            [this, id](bool launchable) { answer(id, launchable); });
}

}  // namespace crvn::ui
