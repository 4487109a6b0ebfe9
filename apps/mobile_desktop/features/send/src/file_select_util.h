/*
 * Helpers that derive names and selection entries from paths and listed rows, and report whether
 * the active language is Chinese.
 */
#pragma once

#include <QString>
#include <QStringList>

#include "corvane/l10n/app_localizations.h"
#include "file_entry.h"
#include "local_file_browser.h"

// Small helpers shared by the parts of the file select controller.
namespace crvn::ui::file_select {

inline bool zh() {
    return corvane::l10n::activeLanguage() == QLatin1String("zh");
}

inline QString nullable(const QString& s) {
    return s.isEmpty() ? QStringLiteral("null") : s;
}

// Empty parts are skipped, so "/a/b/" gives "b"; "/" has no segments and comes back unchanged.
inline QString lastPathSegment(const QString& path) {
    const QStringList segs = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return segs.isEmpty() ? path : segs.last();
}

inline FileEntry entryFromLocal(const LocalDirEntry& e) {
    return FileEntry{e.path, e.name, QString(), extLabel(e.name), e.size, kindFor(e.name)};
}

}  // namespace crvn::ui::file_select
