#include "frame.h"

#include <crvn/common/log.h>
#include <crvn/crypto/algorithms.h>
#include <crvn/ffi/crvn_ffi.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <asio/error.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace crvn::ffi {
namespace {

struct LastError {
    std::mutex mutex;
    std::string text;
};
LastError& last_error_slot() {
    static LastError slot;
    return slot;
}

bool valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < n) {
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        if (c < 0)
            return false;
    }
    return true;
}

constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

}  // namespace

EngineSlot::EngineSlot() {
    // Statics are destroyed in the reverse order of their making, when the
    // process ends and when the library is closed. Everything the engine's
    // threads and its teardown reach that lives in a static made on first
    // use is made here, before the slot, so that all of it outlives the
    // engine: Asio's error categories (a failed read names its error while
    // the hub stops), the algorithms of every transfer, and whatever the
    // engine's own construction makes. The logs and the clock are made
    // before any code runs.
    (void)asio::error::get_misc_category();
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    (void)asio::system_category();
    crypto::prepare_algorithms();
    try {
        engine.emplace();
    } catch (...) {
        poisoned = true;
    }
}

EngineSlot::~EngineSlot() {
    // Stops the hub and discovery and joins their threads; an export still
    // running on another thread finishes first.
    std::lock_guard lock(mutex);
    engine.reset();
}

EngineSlot& engine_slot() {
    static EngineSlot slot;
    return slot;
}

void report_poisoned() {
    std::fprintf(stderr, "[CRVN/ffi] engine lock poisoned: %.*s\n",
                 static_cast<int>(kPoisoned.size()), kPoisoned.data());
    log::error(kTarget, "native engine unavailable",
               {{"event", "engine_lock_poisoned"}, {"error", kPoisoned}});
}

std::string_view to_string(Reject reason) {
    switch (reason) {
        case Reject::null_pointer:
            return "null_pointer";
        case Reject::invalid_utf8:
            return "invalid_utf8";
        case Reject::invalid_json:
            return "invalid_json";
        case Reject::missing_paths:
            return "missing_paths";
        case Reject::missing_session_id:
            return "missing_session_id";
        case Reject::empty_file_list:
            return "empty_file_list";
    }
    return "invalid_json";
}

std::expected<std::string, Reject> decode_text_arg(const char* text) {
    if (text == nullptr)
        return std::unexpected(Reject::null_pointer);
    const std::string_view view(text);
    if (!valid_utf8(view))
        return std::unexpected(Reject::invalid_utf8);
    return std::string(view);
}

void reject_input(std::string_view operation, Reject reason) {
    log::warn(
        kTarget, "native input rejected",
        {{"event", "ffi_input_rejected"}, {"operation", operation}, {"reason", to_string(reason)}});
}

void set_last_error(std::string text) {
    auto& slot = last_error_slot();
    std::lock_guard lock(slot.mutex);
    slot.text = std::move(text);
}

std::string failure_reason(std::string_view text) {
    const bool code =
        text.size() >= 2 && text.size() <= 64 && text.starts_with("E_") &&
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string_view::npos;
    if (code)
        return std::string(text);
    if (text.starts_with("missing file:"))
        return "missing_file";
    if (text == "no paths")
        return "empty_file_list";
    if (text == "no pending offer")
        return "no_pending_offer";
    return "operation_error";
}

std::int32_t finish_status(std::string_view operation, const Outcome& outcome) {
    if (!outcome) {
        set_last_error("engine_unavailable");
        log::error(kTarget, "native engine unavailable",
                   {{"event", "ffi_engine_unavailable"}, {"operation", operation}});
        return -1;
    }
    if (*outcome) {
        set_last_error({});
        return 0;
    }
    const std::string& text = outcome->error().text;
    set_last_error(text);
    log::error(kTarget, "native operation failed",
               {{"event", "ffi_operation_failed"},
                {"operation", operation},
                {"reason", failure_reason(text)}});
    return -1;
}

char* into_c_string(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        return nullptr;
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr)
        std::abort();
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

std::string platform_label_filter(std::string_view text, std::size_t limit) {
    std::string out;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    std::size_t kept = 0;
    while (i < n && kept < limit) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        if (c < 0 || u_iscntrl(c))
            continue;
        out.append(
            text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        ++kept;
    }
    return out;
}

}  // namespace crvn::ffi

extern "C" char* crvn_take_last_error(void) {
    auto& slot = crvn::ffi::last_error_slot();
    std::string text;
    {
        std::lock_guard lock(slot.mutex);
        text = std::exchange(slot.text, {});
    }
    char* out = crvn::ffi::into_c_string(text);
    return out != nullptr ? out : crvn::ffi::into_c_string("last_error_invalid_utf8");
}

extern "C" void crvn_string_free(char* s) {
    std::free(s);
}
