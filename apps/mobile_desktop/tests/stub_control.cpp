/*
 * Loads one variant of the stub library and turns each call into a lookup and call of one of its
 * exported stub_ functions, so a test can script results, read back what was called and hold a
 * call open. The script lives inside the library, not in this object.
 */
#include "stub_control.h"

#include <stdexcept>

namespace crvn::ui::test {

QString StubControl::dir(const QString& variant) {
    return QStringLiteral(CRVN_STUB_DIR) + QStringLiteral("/stub_") + variant;
}

StubControl::StubControl(const QString& variant)
    : variant_(variant), lib_(dir(variant) + QStringLiteral("/libcrvn_ffi.so")) {
    if (!lib_.load())
        throw std::runtime_error(lib_.errorString().toStdString());
    // The library's state is one static object that outlives a StubControl, since QLibrary does
    // not unload on destruction; without the reset an earlier test's script would carry over.
    reset();
}

LibraryLocations StubControl::locations() const {
    LibraryLocations l;
    l.executableDir = dir(variant_);
    return l;
}

void StubControl::reset() {
    sym<void (*)()>("stub_reset")();
}
void StubControl::setInt(const char* fn, int32_t v) {
    sym<void (*)(const char*, int32_t)>("stub_set_int")(fn, v);
}
void StubControl::setText(const char* fn, const char* t) {
    sym<void (*)(const char*, const char*)>("stub_set_text")(fn, t);
}
void StubControl::setLastError(const char* t) {
    sym<void (*)(const char*)>("stub_set_last_error")(t);
}
int StubControl::freed() {
    return sym<int (*)()>("stub_freed")();
}
int StubControl::live() {
    return sym<int (*)()>("stub_live")();
}
QString StubControl::lastArg(const char* fn) {
    char buf[4096];
    sym<void (*)(const char*, char*, size_t)>("stub_last_arg")(fn, buf, sizeof buf);
    return QString::fromUtf8(buf);
}
QString StubControl::calls() {
    // Text past 65535 bytes is cut; static keeps the large buffer off the stack.
    static char buf[65536];
    sym<void (*)(char*, size_t)>("stub_calls")(buf, sizeof buf);
    return QString::fromUtf8(buf);
}
void StubControl::block(const char* fn) {
    sym<void (*)(const char*)>("stub_block")(fn);
}
void StubControl::waitArrived(const char* fn) {
    sym<void (*)(const char*)>("stub_wait_arrived")(fn);
}
void StubControl::release() {
    sym<void (*)()>("stub_release")();
}

}  // namespace crvn::ui::test
