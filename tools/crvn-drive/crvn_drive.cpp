// crvn-drive: loads the engine library by its file name, binds the exports
// by name and runs a script of calls, one JSON object per line, printing one
// JSON result line per call. For tests and for driving an engine without a
// window.
//
//   crvn-drive [--lib PATH] [SCRIPT]     (the script is read from stdin without SCRIPT)
//
// Script lines:
//   {"call":"crvn_set_data_dir","args":["/tmp/a"]}
//   {"call":"crvn_connect_manual","args":["10.1.0.2",39551]}
//   {"poll":"crvn_status_json","path":"inboundPairingSas","not":"","timeout_ms":20000}
//   {"echo":"any text"}
// A result line: {"call":..., "ret":0} or {"call":..., "text":"..."}; a poll
// answers {"poll":..., "ok":true, "text":"..."}; a bad line {"error":"..."}.
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

using nlohmann::json;

namespace {

// Turns lines of JSON into calls on a library opened at run time, with nothing linked against it.
// The signature table gives an export one of these shapes, and run_call takes from it the pointer
// type for the cast, the arguments to read and the result field, "ret" or "text". run_poll repeats
// run_call and tests the text it gets. main holds the one Library for the whole run, and returned
// texts pass through its take, which copies and frees them. The names put the result first:
// IntTextText returns an integer and takes two texts.
enum class Kind { TextVoid, IntVoid, IntText, IntTextText, TextText, TextTextPort, PortVoid };

// The only tie between an export's name and its C signature. dlsym gives a bare address, so
// nothing checks a row against the library: a wrong Kind makes run_call call through the wrong
// pointer type, which is undefined behavior. A new export needs a row here before a script can
// call it.
const std::map<std::string, Kind>& signatures() {
    static const std::map<std::string, Kind> table = {
        {"crvn_set_data_dir", Kind::IntText},
        {"crvn_set_display_name", Kind::IntText},
        {"crvn_set_device_os", Kind::IntText},
        {"crvn_set_connected_json", Kind::IntText},
        {"crvn_set_relay_endpoint", Kind::IntText},
        {"crvn_set_stun_endpoint", Kind::IntText},
        {"crvn_default_port", Kind::PortVoid},
        {"crvn_engine_version", Kind::TextVoid},
        {"crvn_start_discovery", Kind::IntVoid},
        {"crvn_stop_discovery", Kind::IntVoid},
        {"crvn_note_discovered_peer_json", Kind::IntText},
        {"crvn_note_xfer_invite_json", Kind::IntText},
        {"crvn_connect_manual", Kind::TextTextPort},
        {"crvn_status_json", Kind::TextVoid},
        {"crvn_list_devices_json", Kind::TextVoid},
        {"crvn_list_trusted_json", Kind::TextVoid},
        {"crvn_transfer_snapshot_json", Kind::TextVoid},
        {"crvn_export_diagnostics", Kind::TextVoid},
        {"crvn_begin_pairing", Kind::IntText},
        {"crvn_cancel_pairing", Kind::IntVoid},
        {"crvn_confirm_sas", Kind::IntText},
        {"crvn_export_qr_json", Kind::TextVoid},
        {"crvn_import_qr", Kind::IntText},
        {"crvn_export_crossnet_qr_json", Kind::TextVoid},
        {"crvn_forget_device", Kind::IntText},
        {"crvn_revoke_device", Kind::IntText},
        {"crvn_unrevoke_device", Kind::IntText},
        {"crvn_export_trust_vault", Kind::TextText},
        {"crvn_import_trust_vault", Kind::IntTextText},
        {"crvn_send_files_json", Kind::IntText},
        {"crvn_accept_transfer", Kind::IntVoid},
        {"crvn_accept_transfer_json", Kind::IntText},
        {"crvn_reject_transfer", Kind::IntVoid},
        {"crvn_reject_transfer_json", Kind::IntText},
        {"crvn_pause_transfer", Kind::IntVoid},
        {"crvn_pause_transfer_json", Kind::IntText},
        {"crvn_resume_transfer", Kind::IntVoid},
        {"crvn_resume_transfer_json", Kind::IntText},
        {"crvn_cancel_transfer", Kind::IntVoid},
        {"crvn_cancel_transfer_json", Kind::IntText},
        {"crvn_allocate_relay_session", Kind::TextVoid},
        {"crvn_join_relay_session", Kind::IntText},
        {"crvn_send_files_relay_json", Kind::IntText},
        {"crvn_discover_reflexive", Kind::TextVoid},
        {"crvn_take_last_error", Kind::TextVoid},
    };
    return table;
}

class Library {
  public:
    // RTLD_NOW resolves the library's symbols at load, so a missing dependency shows up here and
    // not in the middle of a script. RTLD_LOCAL keeps its symbols out of the lookups of libraries
    // loaded later.
    explicit Library(const std::string& path)
        : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        // A null handle means RTLD_DEFAULT to glibc's dlsym, which would then search the program
        // itself.
        if (handle_)
            free_ = reinterpret_cast<void (*)(char*)>(dlsym(handle_, "crvn_string_free"));
    }
    // A library that opens but lacks crvn_string_free is refused too, since take could not release
    // its texts.
    bool ok() const { return handle_ != nullptr && free_ != nullptr; }
    void* symbol(const std::string& name) const { return dlsym(handle_, name.c_str()); }
    // Takes over a returned text; none for NULL.
    std::optional<std::string> take(char* text) const {
        if (text == nullptr)
            return std::nullopt;
        // Copied before the free, so the result no longer depends on the library's memory.
        std::string out(text);
        free_(text);
        return out;
    }

  private:
    void* handle_;
    // Stays null when the load or the lookup fails; main checks ok() before anything can reach
    // take.
    void (*free_)(char*) = nullptr;
};

// A JSON argument as the C text it stands for: strings as they are, other
// values (objects for the JSON-bodied exports) in their compact form; null
// passes NULL.
std::optional<std::string> text_arg(const json& args, std::size_t i) {
    // An index past the end, or args that are no array, counts as null too: with ["a"], i = 1
    // gives none, while "" stays an empty text.
    if (!args.is_array() || i >= args.size() || args[i].is_null())
        return std::nullopt;
    // get leaves off the quotes that dump would put around a string; the number 5 becomes the text
    // 5.
    return args[i].is_string() ? args[i].get<std::string>() : args[i].dump();
}

json run_call(const Library& lib, const std::string& name, const json& args) {
    const auto sig = signatures().find(name);
    void* fn = lib.symbol(name);
    // Both are needed: a symbol without a row has no known signature, and a row without a symbol
    // has nothing to call. A library that lacks a listed export thus answers like a misspelled
    // name, and the script goes on.
    if (sig == signatures().end() || fn == nullptr)
        return {{"call", name}, {"error", "unknown export"}};
    json out = {{"call", name}};
    // Named locals and not temporaries, because p0 and p1 point into their strings and must stay
    // valid through the call.
    const auto a0 = text_arg(args, 0);
    const auto a1 = text_arg(args, 1);
    const char* p0 = a0 ? a0->c_str() : nullptr;
    const char* p1 = a1 ? a1->c_str() : nullptr;
    // A NULL from the export becomes JSON null, which keeps it apart from an empty text.
    const auto text_result = [&](char* raw) {
        const auto text = lib.take(raw);
        out["text"] = text ? json(*text) : json(nullptr);
    };
    switch (sig->second) {
        case Kind::TextVoid:
            text_result(reinterpret_cast<char* (*)()>(fn)());
            break;
        case Kind::IntVoid:
            out["ret"] = reinterpret_cast<std::int32_t (*)()>(fn)();
            break;
        case Kind::IntText:
            out["ret"] = reinterpret_cast<std::int32_t (*)(const char*)>(fn)(p0);
            break;
        case Kind::IntTextText:
            out["ret"] = reinterpret_cast<std::int32_t (*)(const char*, const char*)>(fn)(p0, p1);
            break;
        case Kind::TextText:
            text_result(reinterpret_cast<char* (*)(const char*)>(fn)(p0));
            break;
        case Kind::TextTextPort: {
            // The parser stores non-negative integers as unsigned, so 39551 passes. A missing
            // port, the string "39551" or -1 is sent as 0.
            const auto port = args.is_array() && args.size() > 1 && args[1].is_number_unsigned()
                                  ? args[1].get<std::uint16_t>()
                                  : std::uint16_t{0};
            text_result(reinterpret_cast<char* (*)(const char*, std::uint16_t)>(fn)(p0, port));
            break;
        }
        // Kept apart from IntVoid because the cast has to name the real 16-bit return type.
        case Kind::PortVoid:
            out["ret"] = reinterpret_cast<std::uint16_t (*)()>(fn)();
            break;
    }
    return out;
}

// The value at a dotted path ("sessions.0.phase") of a JSON text.
std::optional<json> at_path(const std::string& text, const std::string& path) {
    // With exceptions off, text that is not JSON gives a discarded value. run_poll relies on this
    // when a call brought no text and it passes an empty one.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded())
        return std::nullopt;
    std::size_t start = 0;
    // For "sessions.0.phase" start goes 0, 9, 11 and the parts are sessions, 0 and phase. An empty
    // path skips the loop and yields the whole document; after a trailing dot start equals the
    // size, and the last part is an empty key.
    while (start <= path.size() && !path.empty()) {
        const auto dot = path.find('.', start);
        const std::string part =
            path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // Objects are tried first, so "0" is a key in an object and an index only in an array.
        if (j.is_object() && j.contains(part)) {
            // The json assignment takes its operand by value, so the child is copied out before
            // its parent is dropped.
            j = j[part];
        } else if (j.is_array() && !part.empty() &&
                   part.find_first_not_of("0123456789") == std::string::npos &&
                   std::stoul(part) < j.size()) {
            j = j[std::stoul(part)];
        } else {
            return std::nullopt;
        }
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return j;
}

// Polls a text export until its value at `path` equals "equals" (or differs
// from "not"), or the text contains "contains", or the limit passes.
json run_poll(const Library& lib, const json& line) {
    const std::string name = line.value("poll", "");
    const auto limit = std::chrono::milliseconds(line.value("timeout_ms", 30000));
    // The steady clock keeps the limit right when the system time is changed during a poll.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    json last;
    while (true) {
        last = run_call(lib, name, line.value("args", json::array()));
        // An integer result, a NULL text and an unknown export all read as an empty text. at_path
        // finds nothing in that, so a path test keeps waiting.
        const std::string text = last.contains("text") && last["text"].is_string()
                                     ? last["text"].get<std::string>()
                                     : "";
        bool ok = false;
        // "contains" wins over "path" when a line has both. With neither, no try succeeds and the
        // poll ends at its limit.
        if (line.contains("contains")) {
            ok = text.find(line["contains"].get<std::string>()) != std::string::npos;
        } else if (line.contains("path")) {
            // A missing path satisfies neither test. With "not":"" the poll waits while the member
            // is absent or "", and ends once it holds any other value, null included.
            const auto value = at_path(text, line["path"].get<std::string>());
            if (line.contains("equals"))
                ok = value && *value == line["equals"];
            if (line.contains("not"))
                ok = value && *value != line["not"];
        }
        if (ok)
            return {{"poll", name}, {"ok", true}, {"text", text}};
        // Checked after the try, so a timeout of 0 still makes one call, and the last text is
        // reported with the failure.
        if (std::chrono::steady_clock::now() >= deadline)
            return {{"poll", name}, {"ok", false}, {"text", text}};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A name without a slash makes dlopen use the system's library search; a --lib value with a
    // slash is opened as that path.
    std::string lib_path = "libcrvn_ffi.so";
    std::string script;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--lib" && i + 1 < argc) {
            lib_path = argv[++i];
        } else {
            script = arg;
        }
    }
    Library lib(lib_path);
    if (!lib.ok()) {
        // dlerror tells of the latest failed dl call, so it fits both a failed load and a missing
        // crvn_string_free.
        std::cerr << "crvn-drive: cannot load " << lib_path << ": " << dlerror() << "\n";
        return 2;
    }
    std::ifstream file;
    if (!script.empty()) {
        file.open(script);
        if (!file) {
            std::cerr << "crvn-drive: cannot read " << script << "\n";
            return 2;
        }
    }
    std::istream& in = script.empty() ? std::cin : file;
    std::string text;
    while (std::getline(in, text)) {
        // These lines print no result. The # must be in the first column; after a space the line
        // is parsed and answered as an error.
        if (text.find_first_not_of(" \t\r") == std::string::npos || text.starts_with("#"))
            continue;
        const json line = json::parse(text, nullptr, false);
        json out;
        if (line.is_discarded() || !line.is_object()) {
            out = {{"error", "not a JSON object"}};
        } else if (line.contains("call")) {
            out = run_call(lib, line["call"].get<std::string>(), line.value("args", json::array()));
        } else if (line.contains("poll")) {
            out = run_poll(lib, line);
        } else if (line.contains("echo")) {
            out = {{"echo", line["echo"]}};
        } else {
            out = {{"error", "no call"}};
        }
        // dump throws on text that is not valid UTF-8 unless told to replace the bad bytes. endl
        // flushes, so a program reading through a pipe gets each result at once.
        std::cout << out.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
    }
    // Failed calls and polls show only in their result lines; the exit code 2 is for a library or
    // script that cannot be opened.
    return 0;
}
