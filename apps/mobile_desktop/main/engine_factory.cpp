/*
 * Picks the engine for a start: an opened library handle moves into NativeEngine, while a null one
 * yields MockEngine plus the open error.
 */
#include "engine_factory.h"

#include "../core/engine/mock_engine.h"
#include "../core/engine/native_engine.h"

namespace crvn::ui {

EngineBoot createEngine(const LibraryLocations& where) {
    CrvnFfi::OpenResult opened = CrvnFfi::tryOpen(where);
    if (opened.ffi)
        return {std::make_unique<NativeEngine>(std::move(opened.ffi)), EngineBackend::native, {}};
    return {std::make_unique<MockEngine>(), EngineBackend::mock, opened.error};
}

}  // namespace crvn::ui
