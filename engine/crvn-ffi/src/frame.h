#pragma once
// What every export shares: the engine lock around the one engine, the
// last-error slot, argument decoding, rejections, the status mapping and
// text results.

#include <crvn/engine/engine.h>

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace crvn::ffi {

inline constexpr std::string_view kTarget = "crvn_ffi";

struct EngineUnavailable {};

// The one engine, made with the slot at the first call and freed with it,
// when the library is closed or the process ends: its threads are stopped
// and joined then, before any static they use is destroyed (frame.cpp). The
// poisoned mark is set when the engine could not be made or an operation
// ended by an exception.
struct EngineSlot {
    EngineSlot();
    ~EngineSlot();
    EngineSlot(const EngineSlot&) = delete;
    EngineSlot& operator=(const EngineSlot&) = delete;

    std::mutex mutex;
    std::optional<engine::Engine> engine;
    bool poisoned = false;
};
EngineSlot& engine_slot();

void report_poisoned();

// Runs fn(Engine&) under the engine lock.
template <class F>
auto run_on_engine(F&& fn)
    -> std::expected<std::invoke_result_t<F, engine::Engine&>, EngineUnavailable> {
    using R = std::invoke_result_t<F, engine::Engine&>;
    auto& slot = engine_slot();
    std::unique_lock lock(slot.mutex);
    if (slot.poisoned || !slot.engine) {
        lock.unlock();
        report_poisoned();
        return std::unexpected(EngineUnavailable{});
    }
    try {
        if constexpr (std::is_void_v<R>) {
            std::forward<F>(fn)(*slot.engine);
            return {};
        } else {
            return std::forward<F>(fn)(*slot.engine);
        }
    } catch (...) {
        slot.poisoned = true;
        lock.unlock();
        report_poisoned();
        return std::unexpected(EngineUnavailable{});
    }
}

enum class Reject {
    null_pointer,
    invalid_utf8,
    invalid_json,
    missing_paths,
    missing_session_id,
    empty_file_list
};
std::string_view to_string(Reject reason);

std::expected<std::string, Reject> decode_text_arg(const char* text);
void reject_input(std::string_view operation, Reject reason);

// The engine's result as an outcome: success, failure text, or unavailable.
using Outcome = std::expected<engine::Result<>, EngineUnavailable>;
std::int32_t finish_status(std::string_view operation, const Outcome& outcome);

void set_last_error(std::string text);

// Failure reason logged for a failure text.
std::string failure_reason(std::string_view text);

// NULL when the text holds a NUL byte.
char* into_c_string(std::string_view text);

// Printable characters (no control characters), at most `limit`.
std::string platform_label_filter(std::string_view text, std::size_t limit);

}  // namespace crvn::ffi
