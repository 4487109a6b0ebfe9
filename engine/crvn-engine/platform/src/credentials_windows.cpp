// The Windows Credential Manager: one generic credential per name, the
// secret kept as UTF-16LE code units without a terminator. Built on Windows
// only.

#include <crvn/platform/credentials.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <wincred.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace crvn::platform {
namespace {

constexpr wchar_t kComment[] = L"Corvane device identity";

// Converts in two passes: the first call, without a buffer, returns the number of UTF-16 units,
// the second fills them. The length is passed explicitly, so no terminator is counted. Empty text
// returns early because the API treats a zero length as an error. The two bytes C3 A9 give one
// unit, a four-byte character gives two.
std::wstring widen(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) {
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                              n);
    }
    return out;
}

// The reverse of widen(), with the same two passes and the same early return for zero length.
// `text` need not be terminated.
std::string narrow(const wchar_t* text, std::size_t length) {
    if (length == 0) {
        return {};
    }
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr,
                              nullptr);
    }
    return out;
}

CredentialError describe(std::string_view operation, DWORD code) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer, so it must be freed with LocalFree. IGNORE_INSERTS leaves placeholders such as %1
    // alone, as no arguments are supplied.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = length ? narrow(text, length) : std::string("unknown error");
    if (text) {
        ::LocalFree(text);
    }
    // System messages end in a line break, which would split the error text. Code 5 gives
    // "CredReadW failed (5): " and then the message on the same line.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
    }
    return CredentialError{std::string(operation) + " failed (" + std::to_string(code) +
                           "): " + message};
}

// CredReadW returns one block holding the structure and what it points to, so the blob is valid
// only as long as this owner lives.
struct CredFreer {
    void operator()(CREDENTIALW* credential) const { ::CredFree(credential); }
};

class WindowsCredentialStore final : public CredentialStore {
  public:
    std::expected<std::optional<std::string>, CredentialError> read(
        const CredentialName& name) override {
        const std::wstring target = widen(name.target());
        CREDENTIALW* raw = nullptr;
        if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
            // Fetched right after the failure, since later API calls may overwrite the thread's
            // last error.
            const DWORD code = ::GetLastError();
            if (code == ERROR_NOT_FOUND) {
                return std::optional<std::string>();
            }
            return std::unexpected(describe("CredReadW", code));
        }
        const std::unique_ptr<CREDENTIALW, CredFreer> credential(raw);
        // An odd byte count cannot be UTF-16; the trailing byte is dropped and
        // the caller's decoding decides whether the rest is usable.
        const std::size_t units = credential->CredentialBlobSize / sizeof(wchar_t);
        std::wstring wide(units, L'\0');
        if (units) {
            std::memcpy(wide.data(), credential->CredentialBlob, units * sizeof(wchar_t));
        }
        // An empty blob yields an empty string, which stays distinct from the empty optional for a
        // missing credential.
        return std::optional<std::string>(narrow(wide.data(), wide.size()));
    }

    std::expected<void, CredentialError> write(const CredentialName& name,
                                               std::string_view secret) override {
        // CREDENTIALW takes non-const pointers, so even the constant comment is copied into a
        // string. These locals must outlive the CredWriteW call, as the structure only points into
        // them.
        std::wstring target = widen(name.target());
        std::wstring user = widen(name.user);
        std::wstring comment = kComment;
        std::wstring blob = widen(secret);

        CREDENTIALW credential{};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = target.data();
        credential.UserName = user.data();
        credential.Comment = comment.data();
        credential.Persist = CRED_PERSIST_ENTERPRISE;
        // The size is in bytes, not units: a secret of 12 ASCII characters takes 24.
        credential.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(wchar_t));
        credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
        // An existing generic credential with the same target is overwritten.
        if (!::CredWriteW(&credential, 0)) {
            return std::unexpected(describe("CredWriteW", ::GetLastError()));
        }
        return {};
    }
};

}  // namespace

CredentialStores default_credential_stores() {
    // Built on the first call and shared by later ones; callers get a pointer to it and must not
    // delete it.
    static WindowsCredentialStore store;
    return CredentialStores{&store, true, nullptr};
}

}  // namespace crvn::platform
