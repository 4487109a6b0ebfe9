#pragma once

#include <memory>

#include "../core/engine/crvn_ffi.h"
#include "../core/engine/engine_api.h"

namespace crvn::ui {

struct EngineBoot {
    std::unique_ptr<EngineApi> engine;
    EngineBackend backend = EngineBackend::mock;
    // Why the engine library is not in use, for the log and the notice.
    QString unavailableReason;
};

// The engine library when it opens and answers its probe, else MockEngine.
EngineBoot createEngine(const LibraryLocations& where);

}  // namespace crvn::ui
