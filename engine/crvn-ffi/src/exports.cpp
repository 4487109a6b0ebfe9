// The exported functions: each decodes its arguments outside the engine
// lock, runs one engine operation under it and maps the result.
#include <crvn/common/log.h>
#include <crvn/engine/engine.h>
#include <crvn/engine/vault_envelope.h>
#include <crvn/ffi/crvn_ffi.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "engine_log.h"
#include "frame.h"

using crvn::engine::Engine;
using crvn::engine::Result;
using nlohmann::json;
namespace ffi = crvn::ffi;

namespace {

// Runs a status operation and maps it.
template <class F>
std::int32_t status_call(std::string_view op, F&& fn) {
    // Naming Result<> as the lambda's return type makes run_on_engine yield exactly the Outcome
    // that finish_status takes. The engine lock is already released when finish_status runs, so
    // storing the last error and logging do not hold up other exports.
    return ffi::finish_status(op, ffi::run_on_engine([&](Engine& e) -> Result<> { return fn(e); }));
}

// A status export with one text argument.
template <class F>
std::int32_t status_text(std::string_view op, const char* arg, F&& fn) {
    // The text is checked and copied before the lock is taken. A rejected argument gives -1 and a
    // log warning but leaves the last error as it was, because reject_input does not write that
    // slot.
    auto text = ffi::decode_text_arg(arg);
    if (!text) {
        ffi::reject_input(op, text.error());
        return -1;
    }
    return status_call(op, [&](Engine& e) { return fn(e, *text); });
}

// The id of a by-id body. NULL, a blank text, an object without the member
// and an empty string name no id; a body that is not UTF-8, not JSON, not an
// object, or whose member is not a string is malformed and rejected.
std::expected<std::optional<std::string>, ffi::Reject> body_id(const char* body,
                                                               const char* member) {
    // NULL has to be caught before decode_text_arg, which would report null_pointer and turn "no
    // id given" into a rejection.
    if (body == nullptr)
        return std::optional<std::string>{};
    auto text = ffi::decode_text_arg(body);
    if (!text)
        return std::unexpected(text.error());
    // A blank body must be settled before parsing, since the parser treats text without a value as
    // a syntax error and it would end up as invalid_json.
    if (text->find_first_not_of(" \t\r\n") == std::string::npos)
        return std::optional<std::string>{};
    // The false argument turns parser exceptions off, so bad JSON comes back as a discarded value
    // that the next line tests. No exception may leave through the C functions that call this.
    const json j = json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::unexpected(ffi::Reject::invalid_json);
    const auto it = j.find(member);
    if (it == j.end())
        return std::optional<std::string>{};
    if (!it->is_string())
        return std::unexpected(ffi::Reject::invalid_json);
    auto value = it->get<std::string>();
    // With member "offerId", {"offerId":"a1"} gives a1, {"offerId":""} and {} both give no id, and
    // {"offerId":7} was already rejected above.
    if (value.empty())
        return std::optional<std::string>{};
    return std::optional<std::string>(std::move(value));
}

// Like status_text, but the argument is a JSON body and fn receives an optional id. An absent id
// is not an error here: it reaches the engine as nullopt, and the engine operation decides what
// that means.
template <class F>
std::int32_t status_by_id(std::string_view op, const char* body, const char* member, F&& fn) {
    auto id = body_id(body, member);
    if (!id) {
        ffi::reject_input(op, id.error());
        return -1;
    }
    // The id may be moved out because run_on_engine calls the function at most once, and does so
    // before it returns, which also keeps the reference capture valid.
    return status_call(op, [&](Engine& e) { return fn(e, std::move(*id)); });
}

// A text export: the text, or the fixed answer when the engine is unavailable.
template <class F>
char* text_call(const char* unavailable, F&& fn) {
    // The text is built while the lock is held, so it reflects one state of the engine. An
    // exception inside fn poisons the slot, and this call and later ones then get the fixed
    // answer.
    auto text = ffi::run_on_engine([&](Engine& e) -> std::string { return fn(e); });
    if (!text)
        return unavailable ? ffi::into_c_string(unavailable) : nullptr;
    // The result is allocated with malloc and belongs to the caller, who gives it back through
    // crvn_string_free. A text holding a NUL byte becomes NULL, even for exports that have a fixed
    // answer.
    return ffi::into_c_string(*text);
}

// yes/no exports: 1, 0, or -1; nothing is logged and the last error stays.
template <class F>
std::int32_t yes_no(const char* arg, F&& fn) {
    auto text = ffi::decode_text_arg(arg);
    if (!text)
        return -1;
    auto answer = ffi::run_on_engine([&](Engine& e) -> bool { return fn(e, *text); });
    if (!answer)
        return -1;
    return *answer ? 1 : 0;
}

// The same for trust changes: -1 with the failure text in the last error
// when the change could not be stored.
template <class F>
std::int32_t yes_no_stored(const char* arg, F&& fn) {
    auto text = ffi::decode_text_arg(arg);
    if (!text)
        return -1;
    // The answer is nested: the outer level says whether the engine ran, the inner one whether the
    // change was stored, and the value inside is the yes or no. Of the three ways to get -1, just
    // the failed store writes the last error; the other two leave an older text there.
    auto answer = ffi::run_on_engine([&](Engine& e) { return fn(e, *text); });
    if (!answer)
        return -1;
    const auto& stored = *answer;
    if (!stored) {
        ffi::set_last_error(stored.error().text);
        return -1;
    }
    return *stored ? 1 : 0;
}

// For engine setters whose result is not looked at: 0 means the setter ran, -1 that the argument
// was rejected or the engine was unavailable. Unlike status_call, success does not clear the last
// error.
template <class F>
std::int32_t setter(std::string_view op, const char* arg, F&& fn) {
    auto text = ffi::decode_text_arg(arg);
    if (!text) {
        ffi::reject_input(op, text.error());
        return -1;
    }
    return ffi::run_on_engine([&](Engine& e) { fn(e, *text); }) ? 0 : -1;
}

// Gives nullopt for NULL, invalid UTF-8 or a syntax error. Any well-formed JSON passes, including
// a bare number or an array, so the member helpers below check for an object themselves.
std::optional<json> parse_json(const char* arg) {
    auto text = ffi::decode_text_arg(arg);
    if (!text)
        return std::nullopt;
    json j = json::parse(*text, nullptr, false);
    if (j.is_discarded())
        return std::nullopt;
    return j;
}

// A missing member, a member of another type and a body that is not an object all give the empty
// text, so callers cannot tell these from an empty string.
std::string member_text(const json& j, const char* key) {
    if (!j.is_object())
        return {};
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The receiver named by a send body: "peerId", or "peer_id" when "peerId" is
// absent altogether. Only a string counts, so a "peerId" of another type
// names no peer and hides "peer_id".
std::optional<std::string> peer_id_member(const json& j) {
    if (!j.is_object())
        return std::nullopt;
    auto it = j.find("peerId");
    if (it == j.end())
        it = j.find("peer_id");
    if (it == j.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// Reads a non-negative integer: 5 gives 5, while -1, 5.0 and "5" give nullopt. The caller picks
// the default for an absent or unusable value.
std::optional<std::uint64_t> member_unsigned(const json& j, const char* key) {
    if (!j.is_object())
        return std::nullopt;
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer())
        return std::nullopt;
    // The JSON library keeps unsigned and signed integers apart. Reading the unsigned kind
    // directly preserves values above the int64 range.
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>();
    const auto v = it->get<std::int64_t>();
    // Without this test the cast below would wrap, turning -1 into 18446744073709551615.
    if (v < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

}  // namespace

extern "C" {

// ---- lifecycle and settings ------------------------------------------------------

int32_t crvn_set_data_dir(const char* dir) {
    auto text = ffi::decode_text_arg(dir);
    if (!text) {
        ffi::reject_input("set_data_dir", text.error());
        return -1;
    }
    // A log folder that cannot be set up is reported on standard error and does not fail the call.
    // The return value comes from open_data_dir alone.
    if (auto ok = crvn::engine_log::set_directory(std::filesystem::path(*text) / "logs"); !ok) {
        std::fprintf(stderr, "[CRVN/engine-log] initialization failed: %s\n", ok.error().c_str());
    }
    crvn::log::info(ffi::kTarget, "native engine data directory configured",
                    {{"event", "set_data_dir"}});
    return status_call("set_data_dir", [&](Engine& e) { return e.open_data_dir(*text); });
}

int32_t crvn_set_display_name(const char* name) {
    return setter("set_display_name", name,
                  [](Engine& e, const std::string& t) { e.set_display_name(t); });
}

int32_t crvn_set_device_os(const char* os) {
    auto text = ffi::decode_text_arg(os);
    if (!text) {
        ffi::reject_input("set_device_os", text.error());
        return -1;
    }
    // The log's platform label and the line below are set outside the engine lock, so they take
    // effect even if the engine turns out to be unavailable and the call returns -1. The filter's
    // limit of 32 counts characters, not bytes, so a multi-byte character is not cut.
    crvn::engine_log::set_platform(*text);
    crvn::log::info(ffi::kTarget, "device platform configured",
                    {{"platform", ffi::platform_label_filter(*text, 32)}});
    return ffi::run_on_engine([&](Engine& e) { e.set_device_os(*text); }) ? 0 : -1;
}

int32_t crvn_set_connected_json(const char* json_text) {
    return status_text("set_connected", json_text,
                       [](Engine& e, const std::string& t) { return e.set_connected(t); });
}

int32_t crvn_set_relay_endpoint(const char* endpoint) {
    auto text = ffi::decode_text_arg(endpoint);
    if (!text) {
        ffi::reject_input("set_relay_endpoint", text.error());
        return -1;
    }
    // Logged before the engine is asked, so the line shows that the call arrived, not that it
    // succeeded. It does not carry the endpoint text.
    crvn::log::info(ffi::kTarget, "relay endpoint configured",
                    {{"event", "relay_endpoint_configured"}});
    return ffi::run_on_engine([&](Engine& e) { e.set_relay_endpoint(*text); }) ? 0 : -1;
}

int32_t crvn_set_stun_endpoint(const char* endpoint) {
    return status_text("set_stun_endpoint", endpoint,
                       [](Engine& e, const std::string& t) { return e.set_stun_endpoint(t); });
}

uint16_t crvn_default_port(void) {
    // Answers from a constant without touching the engine slot, so it neither creates the engine
    // nor depends on its being available. The version export below works the same way.
    return crvn::transfer_hub::kDefaultTransferPort;
}

char* crvn_engine_version(void) {
    return ffi::into_c_string(crvn::engine::kEngineVersion);
}

// ---- discovery ------------------------------------------------------------------------

int32_t crvn_start_discovery(void) {
    return status_call("start_discovery", [](Engine& e) { return e.start_discovery(); });
}

int32_t crvn_stop_discovery(void) {
    return status_call("stop_discovery", [](Engine& e) { return e.stop_discovery(); });
}

int32_t crvn_note_discovered_peer_json(const char* body) {
    const auto j = parse_json(body);
    if (!j)
        return -1;
    std::string fp;
    // The presence of "fp" decides, not its type: {"fp":7,"fingerprintSuffix":"ab"} gives an empty
    // text, while {"fingerprintSuffix":"ab"} gives ab.
    if (j->is_object() && j->contains("fp")) {
        fp = member_text(*j, "fp");
    } else {
        fp = member_text(*j, "fingerprintSuffix");
    }
    // A missing, negative or non-integer port becomes 0. Larger values keep their low 16 bits, so
    // 70000 becomes 4464.
    const auto port = static_cast<std::uint16_t>(member_unsigned(*j, "port").value_or(0) & 0xFFFF);
    auto done = ffi::run_on_engine([&](Engine& e) {
        return e.note_discovered_peer(member_text(*j, "id"), member_text(*j, "name"),
                                      member_text(*j, "host"), port, fp, member_text(*j, "os"));
    });
    // Success needs both an engine that ran and an answer that tests true. Failures are not told
    // apart, and this export does not write the last error.
    return done && *done ? 0 : -1;
}

int32_t crvn_note_xfer_invite_json(const char* body) {
    const auto j = parse_json(body);
    if (!j)
        return -1;
    const auto port = static_cast<std::uint16_t>(member_unsigned(*j, "port").value_or(0) & 0xFFFF);
    const auto count_raw = member_unsigned(*j, "count");
    // An absent or unusable count means one file, but an explicit 0 stays 0. The mask keeps the
    // low 32 bits, so 4294967297 becomes 1.
    const auto count = count_raw ? static_cast<std::uint32_t>(*count_raw & 0xFFFFFFFF) : 1U;
    std::string name = member_text(*j, "name");
    // Covers an absent name, a name that is not a string and an empty one alike, since member_text
    // returns the empty text for each.
    if (name.empty())
        name = "file";
    auto done = ffi::run_on_engine([&](Engine& e) {
        return e.note_xfer_invite(member_text(*j, "fromId"), member_text(*j, "host"), port, name,
                                  member_unsigned(*j, "bytes").value_or(0), count);
    });
    return done && *done ? 0 : -1;
}

char* crvn_connect_manual(const char* host, uint16_t port) {
    auto text = ffi::decode_text_arg(host);
    if (!text)
        return nullptr;
    // The record is serialized inside the lambda, so what leaves the lock is a finished string and
    // not a record tied to the engine. A failure gives NULL without a new last error.
    auto record =
        ffi::run_on_engine([&](Engine& e) { return e.connect_manual(*text, port).serialize(); });
    return record ? ffi::into_c_string(*record) : nullptr;
}

// ---- polling -------------------------------------------------------------------------------

char* crvn_status_json(void) {
    // Status is read and turned into JSON under one lock. The fixed answers of the polling exports
    // match the shape of the normal result, an object here and an array for the lists, so a caller
    // can parse either.
    return text_call("{}", [](Engine& e) { return crvn::engine::status_to_json(e.status()); });
}

char* crvn_list_devices_json(void) {
    return text_call("[]",
                     [](Engine& e) { return crvn::engine::devices_to_json(e.list_devices()); });
}

char* crvn_list_trusted_json(void) {
    return text_call("[]",
                     [](Engine& e) { return crvn::engine::trusted_to_json(e.list_trusted()); });
}

char* crvn_transfer_snapshot_json(void) {
    return text_call(
        "{}", [](Engine& e) { return crvn::engine::snapshot_to_json(e.transfer_snapshot()); });
}

char* crvn_export_diagnostics(void) {
    // Here the fixed answer is an allocated empty string, not NULL, so it has to be freed like any
    // other result.
    return text_call("", [](Engine& e) { return e.export_diagnostics(); });
}

// ---- pairing and trust -------------------------------------------------------------------------

int32_t crvn_begin_pairing(const char* peer_id) {
    return status_text("begin_pairing", peer_id,
                       [](Engine& e, const std::string& t) { return e.begin_pairing(t); });
}

int32_t crvn_cancel_pairing(void) {
    return status_call("cancel_pairing", [](Engine& e) -> Result<> {
        e.cancel_pairing();
        // The engine's cancel is run for its effect. Returning an empty Result makes status_call
        // report 0 and clear the last error whenever the engine ran.
        return {};
    });
}

int32_t crvn_confirm_sas(const char* code) {
    auto text = ffi::decode_text_arg(code);
    if (!text) {
        ffi::reject_input("confirm_sas", text.error());
        return -1;
    }
    // Needs three answers, so it does not go through status_call: 1 or 0 is the engine's verdict
    // on the code, and -1 means rejected input, no engine or a failed operation.
    auto answer = ffi::run_on_engine([&](Engine& e) { return e.confirm_sas(*text); });
    if (!answer) {
        crvn::log::error(ffi::kTarget, "native engine unavailable",
                         {{"event", "ffi_engine_unavailable"}, {"operation", "confirm_sas"}});
        return -1;
    }
    if (!*answer) {
        // The failure text goes to the log as it is, where finish_status would log a reduced
        // reason, and the last error is left unchanged.
        crvn::log::error(ffi::kTarget, "pairing confirmation failed",
                         {{"event", "ffi_operation_failed"},
                          {"operation", "confirm_sas"},
                          {"error", answer->error().text}});
        return -1;
    }
    return **answer ? 1 : 0;
}

char* crvn_export_qr_json(void) {
    return text_call("", [](Engine& e) { return e.export_qr(); });
}

int32_t crvn_import_qr(const char* qr_text) {
    return status_text("import_qr", qr_text,
                       [](Engine& e, const std::string& t) { return e.import_qr(t); });
}

char* crvn_export_crossnet_qr_json(void) {
    // Errors travel inside the JSON instead of the last error, so a caller looks at "ok" in each
    // case. The fixed answer for an unavailable engine has the same form as a failure.
    return text_call(R"({"ok":false,"error":"E_INTERNAL"})", [](Engine& e) {
        std::string out;
        auto qr = e.export_crossnet_qr();
        if (qr) {
            out = R"({"ok":true,"payload":)";
            crvn::engine::append_json_string(out, *qr);
            out += R"(,"sessionId":)";
            // The session id is read after the export succeeded and under the same lock, so no
            // other export can change the session between the two reads. Without an id the member
            // is still written, as an empty string.
            crvn::engine::append_json_string(out, e.crossnet_session_id().value_or(""));
        } else {
            out = R"({"error":)";
            crvn::engine::append_json_string(out, qr.error().text);
            out += R"(,"ok":false)";
        }
        // Closes the object for both branches, which is why neither writes its own brace.
        out += "}";
        return out;
    });
}

int32_t crvn_forget_device(const char* device_id) {
    return yes_no_stored(device_id,
                         [](Engine& e, const std::string& id) { return e.forget_device(id); });
}

int32_t crvn_revoke_device(const char* device_id) {
    return yes_no_stored(device_id,
                         [](Engine& e, const std::string& id) { return e.revoke_device(id); });
}

int32_t crvn_unrevoke_device(const char* device_id) {
    return yes_no_stored(device_id,
                         [](Engine& e, const std::string& id) { return e.unrevoke_device(id); });
}

char* crvn_export_trust_vault(const char* pass_phrase) {
    auto text = ffi::decode_text_arg(pass_phrase);
    if (!text)
        return nullptr;
    // The key is derived before the lock and the rows sealed after it: the
    // engine is held only while its rows are read.
    auto sealer = crvn::engine::prepare_vault_sealer(*text);
    auto rows = ffi::run_on_engine([&](Engine& e) { return e.trust().export_records(); });
    // Both results are tested here, so the engine is asked for its rows even when the key could
    // not be prepared. Either failure gives NULL, with no text in the last error.
    if (!sealer || !rows)
        return nullptr;
    auto vault = crvn::engine::seal_trust_vault(*sealer, *rows);
    if (!vault)
        return nullptr;
    return ffi::into_c_string(*vault);
}

namespace {

// A vault text far past the longest vault is refused before its argument is
// even checked and copied: white space around it is all that may be left
// out of the count here (the import applies the exact bound).
bool far_past_longest_vault(const char* vault) {
    // NULL is not too long; the caller passes it on to decode_text_arg, which rejects it.
    if (vault == nullptr)
        return false;
    // Counting stops one byte past the limit, which is enough to tell "fits" from "longer" without
    // walking a huge text. The full length is measured below just for texts that fail this test.
    std::string_view text(vault, ::strnlen(vault, crvn::engine::kVaultMaxTextBytes + 1));
    if (text.size() <= crvn::engine::kVaultMaxTextBytes)
        return false;
    text = std::string_view(vault);
    constexpr std::string_view kBlank = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(kBlank);
    // A text made of blanks alone has no vault to measure and is left to the normal import path.
    if (first == std::string_view::npos)
        return false;
    const auto last = text.find_last_not_of(kBlank);
    // Both positions are inclusive, hence the + 1. With a limit of 100, a text of 105 bytes with
    // 10 blanks around it counts as 95 and is let through.
    return last - first + 1 > crvn::engine::kVaultMaxTextBytes;
}

}  // namespace

int32_t crvn_import_trust_vault(const char* vault, const char* pass_phrase) {
    if (far_past_longest_vault(vault)) {
        // The refusal goes through run_on_engine although it needs nothing from the engine. An
        // unavailable engine is thus reported as such, and E_VAULT_FORMAT is stored just when the
        // engine could have answered.
        auto refused = ffi::run_on_engine(
            [](Engine&) -> Result<std::uint32_t> { return crvn::engine::fail("E_VAULT_FORMAT"); });
        if (refused)
            ffi::set_last_error(refused->error().text);
        return -1;
    }
    auto v = ffi::decode_text_arg(vault);
    auto p = ffi::decode_text_arg(pass_phrase);
    if (!v || !p)
        return -1;
    // Decoding the vault and deriving its key take long for a large count
    // and need no engine: only the merge of the rows holds the lock.
    auto rows = crvn::engine::open_trust_vault(*v, *p);
    // A vault that could not be opened still passes through here, so an unavailable engine takes
    // precedence over the vault error, as in the refusal above. The rows are moved, so they must
    // not be used after this call.
    auto added = ffi::run_on_engine([&](Engine& e) -> Result<std::uint32_t> {
        if (!rows)
            return std::unexpected(rows.error());
        return e.import_vault_rows(std::move(*rows));
    });
    if (!added)
        return -1;
    if (!*added) {
        ffi::set_last_error(added->error().text);
        return -1;
    }
    // Clamped before the cast, because a count above INT32_MAX would turn negative and read as a
    // failure: 3000000000 is returned as 2147483647.
    return static_cast<int32_t>(std::min<std::uint32_t>(**added, INT32_MAX));
}

// ---- transfers
// -----------------------------------------------------------------------------------

int32_t crvn_send_files_json(const char* body) {
    auto text = ffi::decode_text_arg(body);
    if (!text) {
        ffi::reject_input("send_files", text.error());
        return -1;
    }
    const json j = json::parse(*text, nullptr, false);
    if (j.is_discarded()) {
        ffi::reject_input("send_files", ffi::Reject::invalid_json);
        return -1;
    }
    // An empty array also passes all_of, which is why emptiness is tested inside. An array with
    // even one entry that is not a string skips this branch and ends as missing_paths at the
    // bottom.
    if (j.is_array() &&
        std::all_of(j.begin(), j.end(), [](const json& v) { return v.is_string(); })) {
        if (j.empty()) {
            ffi::reject_input("send_files", ffi::Reject::empty_file_list);
            return -1;
        }
        std::vector<std::string> paths;
        for (const auto& v : j)
            paths.push_back(v.get<std::string>());
        // The plain array form has no place for a receiver, so the engine gets nullopt.
        return status_call("send_files",
                           [&](Engine& e) { return e.send_files(paths, std::nullopt); });
    }
    const std::optional<std::string> peer = peer_id_member(j);
    if (j.is_object()) {
        // "items" wins over "paths" as soon as it is an array, even if nothing usable is in it.
        // With {"items":5,"paths":["a"]} the items are passed over and "a" is sent.
        if (const auto items = j.find("items"); items != j.end() && items->is_array()) {
            std::vector<crvn::transfer_hub::SendFileItem> list;
            for (const auto& item : *items) {
                // Unusable entries are skipped, not fatal: [{"path":"a"},{"name":"b"},7] sends the
                // one file a.
                if (!item.is_object())
                    continue;
                const auto path = item.find("path");
                if (path == item.end() || !path->is_string())
                    continue;
                // The name is optional; an absent one is handed on as an empty text.
                list.push_back({path->get<std::string>(), member_text(item, "name")});
            }
            if (list.empty()) {
                ffi::reject_input("send_files_named", ffi::Reject::empty_file_list);
                return -1;
            }
            return status_call("send_files_named",
                               [&](Engine& e) { return e.send_files_named(list, peer); });
        }
        if (const auto paths = j.find("paths"); paths != j.end() && paths->is_array()) {
            std::vector<std::string> list;
            for (const auto& v : *paths) {
                if (v.is_string())
                    list.push_back(v.get<std::string>());
            }
            // A "paths" array without any string falls through to missing_paths, whereas an empty
            // top-level array is reported as empty_file_list.
            if (!list.empty()) {
                return status_call("send_files",
                                   [&](Engine& e) { return e.send_files(list, peer); });
            }
        }
    }
    ffi::reject_input("send_files", ffi::Reject::missing_paths);
    return -1;
}

int32_t crvn_accept_transfer(void) {
    return status_call("accept_transfer", [](Engine& e) { return e.accept_transfer(); });
}

int32_t crvn_accept_transfer_json(const char* body) {
    // The by-id exports come in pairs with a version that takes no argument. A body that names no
    // id does not call that version; it calls the by-id operation with nullopt.
    return status_by_id(
        "accept_transfer_json", body, "offerId",
        [](Engine& e, std::optional<std::string> id) { return e.accept_offer(std::move(id)); });
}

int32_t crvn_reject_transfer(void) {
    return status_call("reject_transfer", [](Engine& e) { return e.reject_transfer(); });
}

int32_t crvn_reject_transfer_json(const char* body) {
    return status_by_id(
        "reject_transfer_json", body, "offerId",
        [](Engine& e, std::optional<std::string> id) { return e.reject_offer(std::move(id)); });
}

int32_t crvn_pause_transfer(void) {
    return status_call("pause_transfer", [](Engine& e) { return e.pause_transfer(); });
}

int32_t crvn_pause_transfer_json(const char* body) {
    return status_by_id(
        "pause_transfer_json", body, "sessionId",
        [](Engine& e, std::optional<std::string> id) { return e.pause_session(std::move(id)); });
}

int32_t crvn_resume_transfer(void) {
    return status_call("resume_transfer", [](Engine& e) { return e.resume_transfer(); });
}

int32_t crvn_resume_transfer_json(const char* body) {
    return status_by_id(
        "resume_transfer_json", body, "sessionId",
        [](Engine& e, std::optional<std::string> id) { return e.resume_session(std::move(id)); });
}

int32_t crvn_cancel_transfer(void) {
    return status_call("cancel_transfer", [](Engine& e) { return e.cancel_transfer(); });
}

int32_t crvn_cancel_transfer_json(const char* body) {
    return status_by_id(
        "cancel_transfer_json", body, "sessionId",
        [](Engine& e, std::optional<std::string> id) { return e.cancel_session(std::move(id)); });
}

// ---- relay sessions
// ---------------------------------------------------------------------------------

char* crvn_allocate_relay_session(void) {
    auto id = ffi::run_on_engine([](Engine& e) { return e.allocate_relay_session(); });
    // Tests the engine first and the allocation second, as *id may be read just when the engine
    // ran. Both failures give NULL, and the failure text is not passed on.
    if (!id || !*id)
        return nullptr;
    return ffi::into_c_string(**id);
}

int32_t crvn_join_relay_session(const char* session_id) {
    return status_text("join_relay_session", session_id,
                       [](Engine& e, const std::string& t) { return e.join_relay_session(t); });
}

int32_t crvn_send_files_relay_json(const char* body) {
    constexpr std::string_view op = "send_files_relay";
    auto text = ffi::decode_text_arg(body);
    if (!text) {
        ffi::reject_input(op, text.error());
        return -1;
    }
    const json j = json::parse(*text, nullptr, false);
    if (j.is_discarded()) {
        ffi::reject_input(op, ffi::Reject::invalid_json);
        return -1;
    }
    // The order of the tests matters: operator[] on a const object needs the key to exist, so
    // contains comes first. A body that lacks both the session and the files is reported as
    // missing_session_id. An empty session id passes and is left to the engine.
    if (!j.is_object() || !j.contains("sessionId") || !j["sessionId"].is_string()) {
        ffi::reject_input(op, ffi::Reject::missing_session_id);
        return -1;
    }
    std::vector<std::string> paths;
    if (const auto it = j.find("paths"); it != j.end() && it->is_array()) {
        for (const auto& v : *it) {
            if (v.is_string())
                paths.push_back(v.get<std::string>());
        }
    }
    // An absent "paths", one that is not an array and one without strings all end here with the
    // same reason, unlike in send_files.
    if (paths.empty()) {
        ffi::reject_input(op, ffi::Reject::empty_file_list);
        return -1;
    }
    const std::string session = j["sessionId"].get<std::string>();
    // The relay operation is given the receiver as plain text, so no peer is passed as the empty
    // string where send_files passes nullopt.
    const std::string peer = peer_id_member(j).value_or(std::string());
    return status_call(op, [&](Engine& e) { return e.send_files_relay(session, paths, peer); });
}

char* crvn_discover_reflexive(void) {
    // The lookup runs under the engine lock, so other exports that need the engine wait until it
    // returns. The fixed answer has null results and "disabled" set to false.
    return text_call(R"({"srflx":null,"nat":null,"disabled":false})",
                     [](Engine& e) { return e.discover_reflexive_json(); });
}

}  // extern "C"
