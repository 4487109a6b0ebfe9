#pragma once

#include <QString>

namespace crvn::ui {

// Where received files are saved: the platform's default folder and the
// write check a chosen folder has to pass.
class ReceiveLocationService {
  public:
    // The Downloads folder, else "Downloads" in the documents folder; throws
    // "Unable to get application documents directory" without either.
    static QString defaultDirectory();
    // Creates the folder with its parents, writes and removes a one-byte
    // probe; throws with the reason when the folder cannot be written.
    static void validateWritable(const QString& path);
    // "…/parent/name" for paths of three or more "/" pieces, else the path.
    static QString displayPath(const QString& path);
};

}  // namespace crvn::ui
