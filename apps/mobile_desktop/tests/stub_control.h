/*
 * Offers tests typed calls into the scripted library; the fn arguments are export names such as
 * crvn_status_json.
 */
#pragma once

#include <QLibrary>
#include <QString>
#include <cstdint>

#include "core/engine/crvn_ffi.h"

namespace crvn::ui::test {

// Drives the scripted stub library loaded from one of the stub folders.
class StubControl {
  public:
    explicit StubControl(const QString& variant = QStringLiteral("full"));

    static QString dir(const QString& variant);
    LibraryLocations locations() const;

    void reset();
    void setInt(const char* fn, int32_t v);
    void setText(const char* fn, const char* text);
    void setLastError(const char* text);
    int freed();
    int live();
    QString lastArg(const char* fn);
    QString calls();
    // Needed order: block, start the call on another thread, waitArrived, release.
    void block(const char* fn);
    void waitArrived(const char* fn);
    void release();

  private:
    // F must match the exported signature exactly, as the cast checks nothing; a name the library
    // lacks resolves to null.
    template <typename F>
    F sym(const char* name) {
        return reinterpret_cast<F>(lib_.resolve(name));
    }
    QString variant_;
    QLibrary lib_;
};

}  // namespace crvn::ui::test
