/*
 * Finds the engine library, loads it and hands out its exports as function pointers looked up by
 * name. tryOpen turns the locations into a candidate list, takes the first file that exists, loads
 * it and calls one export as a probe before giving the object away. Later calls go through
 * resolve, which keeps each pointer it finds in a table shared under a mutex.
 */
#include "crvn_ffi.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cstdio>

#include "engine_error.h"

namespace crvn::ui {

const char* CrvnFfi::exportName(Export e) {
#define CRVN_FFI_NAME(field, sym, sig) #sym,
    // Built from the same list as the Export enum, so an enumerator's value is also the index of
    // its name; count has no entry here and must not be passed.
    static constexpr const char* names[] = {CRVN_FFI_EXPORTS(CRVN_FFI_NAME)};
#undef CRVN_FFI_NAME
    return names[int(e)];
}

void* CrvnFfi::resolve(Export e) {
    std::lock_guard lock(mutex_);
    // A reference into the table: a successful lookup is stored for later calls, while a failed
    // one leaves null behind.
    void*& slot = bound_[size_t(e)];
    if (!slot) {
        slot = reinterpret_cast<void*>(library_->resolve(exportName(e)));
        if (!slot)
            throw EngineError(EngineError::Kind::Lookup,
                              QStringLiteral("Failed to lookup symbol '%1': %2")
                                  .arg(QLatin1String(exportName(e)), library_->errorString()));
    }
    return slot;
}

QString CrvnFfi::takeString(char* text) {
    if (!text)
        return {};
    const QString s = QString::fromUtf8(text);
    // The text is copied above first, since the pointer must not be read after this call.
    stringFree()(text);
    return s;
}

LibraryLocations CrvnFfi::defaultLocations(const QString& explicit_path) {
    LibraryLocations where;
    where.explicitPath = explicit_path;
    const QString exe_dir = QCoreApplication::applicationDirPath();
    where.executableDir = exe_dir;
#ifdef CRVN_INSTALL_ENGINE_REL
    where.installEngineDir =
        QDir::cleanPath(exe_dir + QLatin1Char('/') + QStringLiteral(CRVN_INSTALL_ENGINE_REL));
#endif
#if defined(CRVN_BUILD_TREE) && defined(CRVN_DEV_ENGINE_DIR)
    // Only a program that itself lives in the build tree looks there.
    const QString tree = QDir::cleanPath(QStringLiteral(CRVN_BUILD_TREE));
    // The added slash keeps a sibling folder out: with the tree /src/build, /src/build2/bin does
    // not match.
    if (QDir::cleanPath(exe_dir).startsWith(tree + QLatin1Char('/')))
        where.devEngineDir = QStringLiteral(CRVN_DEV_ENGINE_DIR);
#endif
    return where;
}

QStringList CrvnFfi::candidates(const LibraryLocations& where) {
    // No fallback here: if the configured file is missing, opening fails instead of picking
    // another copy.
    if (!where.explicitPath.isEmpty())
        return {where.explicitPath};
    const QString file = QLatin1String(kLibraryFile);
    QStringList out;
    auto add = [&](const QString& dir) {
        if (!dir.isEmpty())
            out << QDir(dir).filePath(file);
    };
    add(where.executableDir);
    if (!where.executableDir.isEmpty())
        add(QDir(where.executableDir).filePath(QStringLiteral("native")));
    add(where.installEngineDir);
    add(where.devEngineDir);
    return out;
}

QString CrvnFfi::firstExisting(const QStringList& candidates) {
    for (const QString& c : candidates)
        if (QFileInfo(c).isFile())
            return QFileInfo(c).absoluteFilePath();
    return {};
}

CrvnFfi::OpenResult CrvnFfi::tryOpen(const LibraryLocations& where) {
    const QStringList tried = candidates(where);
    QString error;
    const QString chosen = firstExisting(tried);
    if (chosen.isEmpty()) {
        error = QStringLiteral(
                    "%1 not found (tried %2); build it with "
                    "`cmake --build --preset default --target crvn_ffi` or set "
                    "engine/library in the configuration")
                    .arg(QLatin1String(kLibraryFile), tried.join(QStringLiteral(", ")));
    } else {
        std::printf("[CRVN/engine] loading %s\n", qPrintable(chosen));
        auto lib = std::make_unique<QLibrary>(chosen);
        if (!lib->load()) {
            error = lib->errorString();
        } else {
            // The constructor is private, so make_unique cannot be used.
            std::unique_ptr<CrvnFfi> ffi(new CrvnFfi(std::move(lib)));
            try {
                // Shows that exports can be resolved and called; a missing symbol throws and
                // becomes the returned error. Other exports are still looked up only on first use.
                ffi->defaultPort()();
                return {std::move(ffi), {}};
            } catch (const EngineError& e) {
                error = e.message();
            }
        }
    }
    std::printf("[CRVN/engine] ffi tryOpen failed: %s\n", qPrintable(error));
    std::fflush(stdout);
    return {nullptr, error};
}

}  // namespace crvn::ui
