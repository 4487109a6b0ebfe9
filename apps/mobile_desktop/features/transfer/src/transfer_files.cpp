#include "transfer_files.h"

#include "file_preview_controller.h"

namespace crvn::ui {

bool TransferFiles::open(const QString& path) const {
    FilePreviewController c;
    c.setPath(path);
    return c.openWithSystem();
}

bool TransferFiles::needsConfirm(const QString& path) const {
    return FilePreviewController::isLaunchable(path);
}

}  // namespace crvn::ui
