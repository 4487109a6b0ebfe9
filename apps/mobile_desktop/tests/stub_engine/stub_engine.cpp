// A stand-in for the engine library with scripted results, for the loader
// and binding tests. Each int export answers its scripted value (0 unless
// set), each text export a fresh copy of its scripted text (null unless set).
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#define STUB_API extern "C" __attribute__((visibility("default")))

namespace {

// One instance holds both the script and the record of calls. The mutex guards every field,
// because a held export runs on another thread than the test.
struct Stub {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, int32_t> ints;
    std::map<std::string, std::string> texts;  // absent: null result
    std::map<std::string, std::string> lastArgs;
    std::string lastError;
    std::string calls;
    std::string blocked;
    bool released = false;
    int freed = 0;
    // Strings handed out and not yet freed: two text results and one crvn_string_free leave live
    // at 1 and freed at 1.
    int live = 0;
    // Only the latest export entered, not a set of those seen.
    std::string arrived;
};

// Built on first use and shared by the whole loaded library, so scripting calls and bound exports
// see the same state.
Stub& stub() {
    static Stub s;
    return s;
}

// Records the call before any waiting, so a test can see a held call in the list while it is still
// inside. Names are joined by commas, as in "crvn_start_discovery,crvn_status_json".
void note(const char* name, const char* arg = nullptr) {
    auto& s = stub();
    std::unique_lock lock(s.mutex);
    if (!s.calls.empty())
        s.calls += ',';
    s.calls += name;
    if (arg)
        s.lastArgs[name] = arg;
    s.arrived = name;
    s.cv.notify_all();
    // The wait gives up the mutex, so the test can still script, inspect and release the stub
    // meanwhile. Once released is true, later calls pass straight through until stub_block arms it
    // again.
    if (s.blocked == name)
        s.cv.wait(lock, [&] { return s.released; });
}

// note() locks the mutex itself and must return before this lock is taken, since std::mutex is not
// recursive. The value is looked up after any hold, so one set while the call is held is the one
// returned.
int32_t intResult(const char* name, const char* arg = nullptr) {
    note(name, arg);
    std::lock_guard lock(stub().mutex);
    auto it = stub().ints.find(name);
    return it == stub().ints.end() ? 0 : it->second;
}

char* textResult(const char* name, const char* arg = nullptr) {
    note(name, arg);
    std::lock_guard lock(stub().mutex);
    auto it = stub().texts.find(name);
    if (it == stub().texts.end())
        return nullptr;
    // Counted here and taken off again in crvn_string_free, so the caller must hand each non-null
    // result back. strdup matches the std::free there.
    ++stub().live;
    return strdup(it->second.c_str());
}

}  // namespace

// Scripting interface of the stub.
STUB_API void stub_reset() {
    auto& s = stub();
    std::lock_guard lock(s.mutex);
    s.ints.clear();
    s.texts.clear();
    s.lastArgs.clear();
    s.lastError.clear();
    s.calls.clear();
    s.blocked.clear();
    s.released = false;
    s.freed = 0;
    s.live = 0;
}
STUB_API void stub_set_int(const char* name, int32_t v) {
    std::lock_guard lock(stub().mutex);
    stub().ints[name] = v;
}
STUB_API void stub_set_text(const char* name, const char* text) {
    std::lock_guard lock(stub().mutex);
    // Null removes the entry and makes the export return null again; an empty text is kept and
    // comes back as an empty string.
    if (text)
        stub().texts[name] = text;
    else
        stub().texts.erase(name);
}
STUB_API void stub_set_last_error(const char* text) {
    std::lock_guard lock(stub().mutex);
    stub().lastError = text;
}
STUB_API int stub_freed() {
    std::lock_guard lock(stub().mutex);
    return stub().freed;
}
STUB_API int stub_live() {
    std::lock_guard lock(stub().mutex);
    return stub().live;
}
// Copies into buf; the text arguments and call list of the stub.
STUB_API void stub_last_arg(const char* name, char* buf, size_t size) {
    std::lock_guard lock(stub().mutex);
    // An export never called with an argument reads as empty text; longer text is cut to size - 1
    // bytes and stays terminated.
    std::snprintf(buf, size, "%s", stub().lastArgs[name].c_str());
}
STUB_API void stub_calls(char* buf, size_t size) {
    std::lock_guard lock(stub().mutex);
    std::snprintf(buf, size, "%s", stub().calls.c_str());
}
// The named export waits inside its call until stub_release().
STUB_API void stub_block(const char* name) {
    std::lock_guard lock(stub().mutex);
    stub().blocked = name;
    // Must be cleared, or a release from an earlier hold would let the next call through at once.
    stub().released = false;
}
STUB_API void stub_wait_arrived(const char* name) {
    std::unique_lock lock(stub().mutex);
    // Returns at once if the name is already the latest arrival, so the call may come before the
    // wait.
    stub().cv.wait(lock, [&] { return stub().arrived == name; });
}
STUB_API void stub_release() {
    std::lock_guard lock(stub().mutex);
    stub().released = true;
    stub().cv.notify_all();
}

// The bound exports.
STUB_API char* crvn_take_last_error() {
    note("crvn_take_last_error");
    std::lock_guard lock(stub().mutex);
    if (stub().lastError.empty())
        return nullptr;
    ++stub().live;
    char* out = strdup(stub().lastError.c_str());
    stub().lastError.clear();
    return out;
}
STUB_API void crvn_string_free(char* p) {
    // Null is ignored and leaves both counters alone.
    if (!p)
        return;
    std::free(p);
    std::lock_guard lock(stub().mutex);
    ++stub().freed;
    --stub().live;
}
#ifndef STUB_NO_PROBE
// A build with STUB_NO_PROBE lacks this symbol, so looking it up fails there.
STUB_API uint16_t crvn_default_port() {
    note("crvn_default_port");
    return 39551;
}
#endif
STUB_API int32_t crvn_set_display_name(const char* a) {
    return intResult("crvn_set_display_name", a);
}
STUB_API int32_t crvn_set_device_os(const char* a) {
    return intResult("crvn_set_device_os", a);
}
STUB_API int32_t crvn_start_discovery() {
    return intResult("crvn_start_discovery");
}
STUB_API int32_t crvn_stop_discovery() {
    return intResult("crvn_stop_discovery");
}
STUB_API char* crvn_status_json() {
    return textResult("crvn_status_json");
}
STUB_API char* crvn_list_devices_json() {
    return textResult("crvn_list_devices_json");
}
STUB_API char* crvn_connect_manual(const char* host, uint16_t port) {
    // Both parameters are folded into one recorded argument: host "pc" and port 80 read back as
    // "pc:80".
    const std::string arg = std::string(host) + ":" + std::to_string(port);
    return textResult("crvn_connect_manual", arg.c_str());
}
STUB_API int32_t crvn_begin_pairing(const char* a) {
    return intResult("crvn_begin_pairing", a);
}
STUB_API int32_t crvn_confirm_sas(const char* a) {
    return intResult("crvn_confirm_sas", a);
}
STUB_API int32_t crvn_cancel_pairing() {
    return intResult("crvn_cancel_pairing");
}
STUB_API int32_t crvn_set_data_dir(const char* a) {
    return intResult("crvn_set_data_dir", a);
}
STUB_API char* crvn_list_trusted_json() {
    return textResult("crvn_list_trusted_json");
}
STUB_API int32_t crvn_forget_device(const char* a) {
    return intResult("crvn_forget_device", a);
}
STUB_API int32_t crvn_note_discovered_peer_json(const char* a) {
    return intResult("crvn_note_discovered_peer_json", a);
}
STUB_API int32_t crvn_note_xfer_invite_json(const char* a) {
    return intResult("crvn_note_xfer_invite_json", a);
}
STUB_API int32_t crvn_send_files_json(const char* a) {
    return intResult("crvn_send_files_json", a);
}
STUB_API int32_t crvn_accept_transfer() {
    return intResult("crvn_accept_transfer");
}
STUB_API int32_t crvn_reject_transfer() {
    return intResult("crvn_reject_transfer");
}
STUB_API int32_t crvn_pause_transfer() {
    return intResult("crvn_pause_transfer");
}
STUB_API int32_t crvn_resume_transfer() {
    return intResult("crvn_resume_transfer");
}
STUB_API int32_t crvn_cancel_transfer() {
    return intResult("crvn_cancel_transfer");
}
STUB_API char* crvn_transfer_snapshot_json() {
    return textResult("crvn_transfer_snapshot_json");
}
#ifndef STUB_NO_DIAGNOSTICS
STUB_API char* crvn_export_diagnostics() {
    return textResult("crvn_export_diagnostics");
}
#endif
STUB_API char* crvn_export_qr_json() {
    return textResult("crvn_export_qr_json");
}
STUB_API char* crvn_export_crossnet_qr_json() {
    return textResult("crvn_export_crossnet_qr_json");
}
STUB_API int32_t crvn_import_qr(const char* a) {
    return intResult("crvn_import_qr", a);
}
STUB_API int32_t crvn_set_connected_json(const char* a) {
    return intResult("crvn_set_connected_json", a);
}
STUB_API int32_t crvn_set_relay_endpoint(const char* a) {
    return intResult("crvn_set_relay_endpoint", a);
}
STUB_API int32_t crvn_set_stun_endpoint(const char* a) {
    return intResult("crvn_set_stun_endpoint", a);
}
STUB_API char* crvn_export_trust_vault(const char* a) {
    return textResult("crvn_export_trust_vault", a);
}
STUB_API int32_t crvn_import_trust_vault(const char* v, const char* p) {
    // Recorded as one text, so "v" and "p" read back as "v|p"; note() copies it, so the local
    // string may end with the call.
    const std::string arg = std::string(v) + "|" + p;
    return intResult("crvn_import_trust_vault", arg.c_str());
}
STUB_API int32_t crvn_revoke_device(const char* a) {
    return intResult("crvn_revoke_device", a);
}
