#pragma once

#include <QString>

namespace crvn::ui {

// Whether opening the file with the desktop's opener could run a program:
// decided by its type (the toolkit's MIME database, by name and content, as
// the opener itself decides) and by the names of scripts, launchers,
// installers and archives that run. Received files never carry the exec bit,
// so the bit alone says little; it still counts.
bool fileCanRunPrograms(const QString& path);

}  // namespace crvn::ui
