// Walks every export's frame through the library as the UI loads it: by
// file name, each function bound by name.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class Lib {
  public:
    Lib() : handle_(dlopen(CRVN_FFI_LIB, RTLD_NOW | RTLD_LOCAL)) {}
    // F is a function type such as `std::int32_t(const char*)`. It must match the export's real
    // signature, because dlsym gives an untyped address and nothing checks the cast.
    template <class F>
    F* fn(const char* name) const {
        return reinterpret_cast<F*>(dlsym(handle_, name));
    }
    void* handle() const { return handle_; }

    // Takes a returned text and frees it exactly once.
    std::string take(char* text) const {
        // A null text fails the test but still gives a printable value, so the caller's comparison
        // can go on. Otherwise the bytes are copied before the library frees them; the caller must
        // not use `text` afterwards.
        EXPECT_NE(text, nullptr);
        if (text == nullptr)
            return "<null>";
        std::string out(text);
        fn<void(char*)>("crvn_string_free")(text);
        return out;
    }
    // Reading also empties the slot, so a second call gives "" until another text is stored. Tests
    // call it twice to check both the text and that it is handed out once.
    std::string last_error() const { return take(fn<char*()>("crvn_take_last_error")()); }
    // `call(name, nullptr)` picks this form and passes a NULL text; `call(name)` picks the form
    // for exports without parameters. Mixing them up would call an export with the wrong
    // signature.
    std::int32_t call(const char* name, const char* arg) const {
        return fn<std::int32_t(const char*)>(name)(arg);
    }
    std::int32_t call(const char* name) const { return fn<std::int32_t()>(name)(); }

  private:
    void* handle_;
};

const fs::path& root() {
    static const fs::path path =
        fs::temp_directory_path() / ("crvn-ffi-table-" + std::to_string(getpid()));
    return path;
}

// The tests share this one engine, so state that one leaves behind, such as the last error,
// carries over to the next. The environment is set before `new Lib()` loads the library, and the
// data folder is chosen before a test gets the instance.
const Lib& lib() {
    static Lib* instance = [] {
        // The local name hides the function from here on, its own initializer included, so the
        // call needs the `::`.
        const fs::path& root = ::root();
        fs::create_directories(root / "xdg");
        setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
        setenv("CRVN_QR_HOST_OVERRIDE", "10.9.8.7", 1);
        auto* l = new Lib();
        EXPECT_EQ(l->call("crvn_set_data_dir", (root / "data").c_str()), 0);
        return l;
    }();
    return *instance;
}

// The bytes 0xff and 0xfe occur nowhere in valid UTF-8. The string is neither null nor empty, so
// it exercises a different rejection from the null argument.
constexpr const char* kBadUtf8 = "\xff\xfe";

// Leaves a known text in the last-error slot.
void preset_last_error() {
    // The peer is unknown, so the call fails and stores "peer not found for pairing". A test that
    // later reads this text knows the exports in between neither cleared nor replaced it. A failed
    // ASSERT here leaves only this helper, not the calling test.
    ASSERT_EQ(lib().call("crvn_begin_pairing", "no-such-peer"), -1);
}

TEST(ExportsTable, LibraryLoadsByFileNameAndBindsAllExports) {
    ASSERT_NE(lib().handle(), nullptr) << dlerror();
    for (const char* name : {"crvn_set_data_dir", "crvn_status_json", "crvn_take_last_error",
                             "crvn_string_free", "crvn_discover_reflexive",
                             "crvn_send_files_relay_json", "crvn_export_crossnet_qr_json"}) {
        EXPECT_NE(dlsym(lib().handle(), name), nullptr) << name;
    }
    EXPECT_EQ(lib().fn<std::uint16_t()>("crvn_default_port")(), 39551);
    EXPECT_EQ(lib().take(lib().fn<char*()>("crvn_engine_version")()), "0.1.0");
    lib().fn<void(char*)>("crvn_string_free")(nullptr);
}

// Status exports with one text argument: NULL and non-UTF-8 are rejected
// before the engine runs, and the last error is left as it was.
TEST(ExportsTable, StatusExportsRejectNullAndInvalidUtf8WithoutTouchingLastError) {
    const std::vector<const char*> exports = {
        "crvn_set_data_dir",          "crvn_set_display_name",
        "crvn_set_device_os",         "crvn_set_connected_json",
        "crvn_set_relay_endpoint",    "crvn_set_stun_endpoint",
        "crvn_begin_pairing",         "crvn_import_qr",
        "crvn_send_files_json",       "crvn_join_relay_session",
        "crvn_send_files_relay_json", "crvn_confirm_sas",
        "crvn_accept_transfer_json",  "crvn_reject_transfer_json",
        "crvn_pause_transfer_json",   "crvn_resume_transfer_json",
        "crvn_cancel_transfer_json"};
    for (const char* name : exports) {
        SCOPED_TRACE(name);
        preset_last_error();
        // True for the five names from accept to cancel. NULL is no bad input to them: in the
        // results table below, `crvn_accept_transfer_json` with NULL fails with "no pending
        // offer", which would replace the preset text.
        const bool by_id = std::string(name).ends_with("transfer_json");
        if (!by_id) {
            EXPECT_EQ(lib().call(name, nullptr), -1);
        }
        EXPECT_EQ(lib().call(name, kBadUtf8), -1);
        EXPECT_EQ(lib().last_error(), "peer not found for pairing");
        EXPECT_EQ(lib().last_error(), "");
    }
}

// Silent exports: a bad argument gives their failure value, nothing else.
TEST(ExportsTable, SilentExportsFailBadArgumentsQuietly) {
    preset_last_error();
    for (const char* name : {"crvn_forget_device", "crvn_revoke_device", "crvn_unrevoke_device",
                             "crvn_note_discovered_peer_json", "crvn_note_xfer_invite_json"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(lib().call(name, nullptr), -1);
        EXPECT_EQ(lib().call(name, kBadUtf8), -1);
    }
    EXPECT_EQ(lib().call("crvn_note_discovered_peer_json", "not json"), -1);
    using TextFn = char*(const char*);
    EXPECT_EQ(lib().fn<TextFn>("crvn_export_trust_vault")(nullptr), nullptr);
    EXPECT_EQ(lib().fn<char*(const char*, std::uint16_t)>("crvn_connect_manual")(nullptr, 1),
              nullptr);
    using ImportFn = std::int32_t(const char*, const char*);
    EXPECT_EQ(lib().fn<ImportFn>("crvn_import_trust_vault")(nullptr, "pass phrase"), -1);
    EXPECT_EQ(lib().fn<ImportFn>("crvn_import_trust_vault")("CRVNV1:x", kBadUtf8), -1);
    EXPECT_EQ(lib().last_error(), "peer not found for pairing");
}

// Every text export answers a text the caller frees once; none touches the
// last error.
TEST(ExportsTable, TextExportsReturnOwnedTextsAndLeaveLastError) {
    preset_last_error();
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> check;
    };
    // Whole texts are compared where the state is known: nobody trusted, no relay, reflexive
    // discovery disabled. For the others only the start is checked. A test that left a trusted
    // device or a relay endpoint behind could break the exact comparisons.
    const std::vector<Case> cases = {
        {"crvn_status_json",
         [](const std::string& t) { return t.starts_with("{\"discoveryRunning\":"); }},
        {"crvn_list_devices_json", [](const std::string& t) { return t.starts_with("["); }},
        {"crvn_list_trusted_json", [](const std::string& t) { return t == "[]"; }},
        {"crvn_transfer_snapshot_json",
         [](const std::string& t) { return t.starts_with("{\"bytesPerSecond\":"); }},
        {"crvn_export_diagnostics",
         [](const std::string& t) { return t.starts_with("crvn-diagnostics\n"); }},
        {"crvn_export_qr_json", [](const std::string& t) { return t.starts_with("CRVN1:"); }},
        {"crvn_export_crossnet_qr_json",
         [](const std::string& t) { return t == R"({"error":"E_RELAY","ok":false})"; }},
        {"crvn_discover_reflexive",
         [](const std::string& t) { return t == R"({"disabled":true,"nat":null,"srflx":null})"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = lib().take(lib().fn<char*()>(c.name)());
        EXPECT_TRUE(c.check(text)) << text;
    }
    EXPECT_EQ(lib().fn<char*()>("crvn_allocate_relay_session")(), nullptr);
    const std::string manual = lib().take(
        lib().fn<char*(const char*, std::uint16_t)>("crvn_connect_manual")("192.168.77.5", 39551));
    EXPECT_EQ(
        manual.rfind(
            R"({"id":"192.168.77.5:39551","name":"192.168.77.5:39551","fingerprintSuffix":")", 0),
        0u)
        << manual;
    EXPECT_NE(manual.find(R"("trusted":false,"remoteTrusted":false,"os":"","via":"manual"})"),
              std::string::npos);
    EXPECT_EQ(lib().last_error(), "peer not found for pairing");
}

// Status exports: 0 clears the last error, -1 leaves the failure text once.
TEST(ExportsTable, StatusResultsAndLastErrorHandOut) {
    struct Case {
        const char* name;
        const char* arg;  // nullptr for the no-argument form
        // Tells the two meanings of a null `arg` apart: `crvn_accept_transfer` takes no parameter,
        // while `crvn_accept_transfer_json` is really passed NULL.
        bool has_arg;
        std::int32_t ret;
        // Null means no exact text is expected: with result 0 the preset text must survive, with
        // -1 any non-empty text will do. An empty string means the call must have cleared the
        // preset; other texts must match exactly and be gone on the second read.
        const char* error;
    };
    // The rows run in order on an engine with no offer or session. Ids that match nothing fail, as
    // "nope" does with "no such session", while an empty session id and the pause and cancel forms
    // without parameters return 0.
    const std::vector<Case> cases = {
        {"crvn_set_display_name", "Desk | one\t", true, 0, nullptr},
        {"crvn_set_relay_endpoint", "", true, 0, nullptr},
        {"crvn_set_connected_json", R"({"nat":false,"relay":false})", true, 0, ""},
        {"crvn_set_connected_json", R"({"nat":1})", true, -1, nullptr},
        {"crvn_set_stun_endpoint", "", true, -1, "E_STUN_ENDPOINT"},
        {"crvn_accept_transfer", nullptr, false, -1, "no pending offer"},
        {"crvn_accept_transfer_json", nullptr, true, -1, "no pending offer"},
        {"crvn_accept_transfer_json", "{}", true, -1, "no pending offer"},
        {"crvn_reject_transfer", nullptr, false, 0, ""},
        {"crvn_reject_transfer_json", R"({"offerId":"nope"})", true, -1, "no pending offer"},
        {"crvn_pause_transfer", nullptr, false, 0, ""},
        {"crvn_pause_transfer_json", R"({"sessionId":"nope"})", true, -1, "no such session"},
        {"crvn_resume_transfer_json", R"({"sessionId":""})", true, 0, ""},
        {"crvn_cancel_transfer_json", R"({"sessionId":"nope"})", true, -1, "no such session"},
        {"crvn_cancel_transfer", nullptr, false, 0, ""},
        {"crvn_join_relay_session", "abc", true, -1, "E_RELAY"},
        {"crvn_import_qr", "hello", true, -1, "E_QR_PREFIX"},
        {"crvn_send_files_json", R"({"paths":["/nonexistent/file"]})", true, -1, "E_UNTRUSTED"},
        {"crvn_cancel_pairing", nullptr, false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.arg ? c.arg : "NULL"));
        preset_last_error();
        const auto ret = c.has_arg ? lib().call(c.name, c.arg) : lib().call(c.name);
        EXPECT_EQ(ret, c.ret);
        if (c.error != nullptr) {
            EXPECT_EQ(lib().last_error(), c.error);
            EXPECT_EQ(lib().last_error(), "");
        } else if (c.ret == 0) {
            // Setters leave the slot alone.
            EXPECT_EQ(lib().last_error(), "peer not found for pairing");
        } else {
            EXPECT_NE(lib().last_error(), "");
        }
    }
}

// A malformed by-id body is rejected, never taken as "any offer".
TEST(ExportsTable, MalformedByIdBodiesAreRejected) {
    // Each body is unusable in its form: not an object, not JSON, or an id of the wrong type. The
    // preset text must survive, unlike with NULL or "{}", which accept takes as far as "no pending
    // offer".
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"crvn_accept_transfer_json", "[1,2]"},
        {"crvn_accept_transfer_json", "not json"},
        {"crvn_reject_transfer_json", R"({"offerId":7})"},
        {"crvn_cancel_transfer_json", R"({"sessionId":true})"},
        {"crvn_pause_transfer_json", "[]"}};
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(std::string(name) + " " + body);
        preset_last_error();
        EXPECT_EQ(lib().call(name, body), -1);
        EXPECT_EQ(lib().last_error(), "peer not found for pairing");
    }
}

TEST(ExportsTable, SendBodiesRejectedBeforeTheEngine) {
    // No entry yields a path: empty lists, no list, a number instead of a string, or no JSON at
    // all. A body with a path gets further and fails with "E_UNTRUSTED", as the results table
    // shows.
    for (const char* body : {"[]", R"({"items":[]})", R"({"paths":[]})", "{}", "[3]", "nope"}) {
        SCOPED_TRACE(body);
        preset_last_error();
        EXPECT_EQ(lib().call("crvn_send_files_json", body), -1);
        EXPECT_EQ(lib().last_error(), "peer not found for pairing");
    }
    for (const char* body :
         {"{}", R"({"sessionId":"s"})", R"({"sessionId":"s","paths":[]})", "x"}) {
        SCOPED_TRACE(body);
        preset_last_error();
        EXPECT_EQ(lib().call("crvn_send_files_relay_json", body), -1);
        EXPECT_EQ(lib().last_error(), "peer not found for pairing");
    }
}

TEST(ExportsTable, YesNoAndSasAnswers) {
    preset_last_error();
    // For an unknown id 0 is the answer "no", and the last error stays as it was. Forgetting a
    // device that is trusted gives 1, as the relay send test shows.
    EXPECT_EQ(lib().call("crvn_forget_device", "unknown"), 0);
    EXPECT_EQ(lib().call("crvn_revoke_device", "unknown"), 0);
    EXPECT_EQ(lib().call("crvn_unrevoke_device", "unknown"), 0);
    // No pairing in progress: not matched, not counted.
    EXPECT_EQ(lib().call("crvn_confirm_sas", "123456"), 0);
    EXPECT_EQ(lib().last_error(), "peer not found for pairing");
}

TEST(ExportsTable, VaultRoundTripThroughTheExports) {
    using TextFn = char*(const char*);
    EXPECT_EQ(lib().fn<TextFn>("crvn_export_trust_vault")("short"), nullptr);
    const std::string vault =
        lib().take(lib().fn<TextFn>("crvn_export_trust_vault")("correct horse"));
    ASSERT_TRUE(vault.starts_with("CRVNV1:"));
    using ImportFn = std::int32_t(const char*, const char*);
    EXPECT_EQ(lib().fn<ImportFn>("crvn_import_trust_vault")(vault.c_str(), "correct horse"), 0);
    // The one trailing space makes this a different pass phrase, so it must not be trimmed away.
    // No preset is needed: this call itself has to store the error read next.
    EXPECT_EQ(lib().fn<ImportFn>("crvn_import_trust_vault")(vault.c_str(), "correct horse "), -1);
    EXPECT_EQ(lib().last_error(), "E_VAULT_BADSIG");
}

TEST(ExportsTable, DeviceOsFilterAndLogLines) {
    EXPECT_EQ(lib().call("crvn_set_device_os", "Linux 6 (x86)"), 0);
    const std::string diag = lib().take(lib().fn<char*()>("crvn_export_diagnostics")());
    EXPECT_NE(diag.find("\nlocal_os=linux6x86\n"), std::string::npos) << diag;
    // Nothing is left of "()" once the brackets are dropped. The call still returns 0 and the
    // earlier value stays: "Linux 6 (x86)" was kept as "linux6x86", lower-cased and without spaces
    // and brackets.
    EXPECT_EQ(lib().call("crvn_set_device_os", "()"), 0);
    const std::string again = lib().take(lib().fn<char*()>("crvn_export_diagnostics")());
    EXPECT_NE(again.find("\nlocal_os=linux6x86\n"), std::string::npos);
}

std::string read_log() {
    std::ifstream in(root() / "data" / "logs" / "crvn-engine.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Failures reach the log as reasons only; every line carries the platform.
TEST(ExportsTable, EngineLogRecordsReasonsAndRejections) {
    EXPECT_EQ(lib().call("crvn_send_files_json", R"({"paths":["/secret/path/x"]})"), -1);
    EXPECT_EQ(lib().call("crvn_begin_pairing", nullptr), -1);
    lib().last_error();
    const std::string log = read_log();
    std::size_t lines = 0;
    for (std::size_t pos = 0; pos < log.size();) {
        const auto end = log.find('\n', pos);
        EXPECT_EQ(log.compare(pos, 10, "[platform="), 0) << log.substr(pos, 80);
        ++lines;
        pos = end == std::string::npos ? log.size() : end + 1;
    }
    // An empty or unreadable log would pass the loop above without a single check; the count rules
    // that out.
    EXPECT_GT(lines, 3u);
    EXPECT_NE(log.find("native operation failed event=ffi_operation_failed operation=send_files "
                       "reason=E_UNTRUSTED"),
              std::string::npos);
    EXPECT_NE(log.find("native input rejected event=ffi_input_rejected operation=begin_pairing "
                       "reason=null_pointer"),
              std::string::npos);
    EXPECT_EQ(log.find("/secret/path"), std::string::npos);
}

// The relay send reads "peer_id" when "peerId" is absent, so a batch for a
// stranger never goes to the one trusted device. Relay is off here: a body
// that gets past the receiver check stops at "E_RELAY".
TEST(ExportsTable, RelaySendReadsPeerIdWhenPeerIdIsAbsent) {
    ASSERT_NE(lib().handle(), nullptr);
    const fs::path data = root() / "data";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the engine is pointed at the folder again. That second call is what makes it read the
    // new trust list.
    std::ofstream(data / "trust.json")
        << R"([{"id":"friend-1","name":"Friend","fingerprintSuffix":"f1f1","trustedAt":5}])";
    ASSERT_EQ(lib().call("crvn_set_data_dir", data.c_str()), 0);
    const fs::path file = root() / "relay-send.bin";
    std::ofstream(file) << "payload";
    struct Case {
        std::string peer_members;
        const char* error;
    };
    // The second row decides precedence: "peerId" wins, for if "peer_id" were read the trusted
    // friend would pass and the error would be "E_RELAY". In the last row no peer is named, and
    // the body gets past the receiver check the same way.
    const std::vector<Case> cases = {
        {R"("peer_id":"stranger")", "E_UNTRUSTED"},
        {R"("peerId":"stranger","peer_id":"friend-1")", "E_UNTRUSTED"},
        {R"("peer_id":"friend-1")", "E_RELAY"},
        // A "peerId" that is not a string names no peer and hides "peer_id".
        {R"("peerId":7,"peer_id":"stranger")", "E_RELAY"},
        {R"("peer_id":7)", "E_RELAY"},
    };
    for (const auto& c : cases) {
        const std::string body =
            R"({"sessionId":"s1","paths":[")" + file.string() + R"("],)" + c.peer_members + "}";
        SCOPED_TRACE(body);
        EXPECT_EQ(lib().call("crvn_send_files_relay_json", body.c_str()), -1);
        EXPECT_EQ(lib().last_error(), c.error);
    }
    // 1 means the device was trusted and has been removed. This also undoes the trust file for
    // tests that share the engine and expect "[]".
    EXPECT_EQ(lib().call("crvn_forget_device", "friend-1"), 1);
    EXPECT_EQ(lib().take(lib().fn<char*()>("crvn_list_trusted_json")()), "[]");
}

}  // namespace
