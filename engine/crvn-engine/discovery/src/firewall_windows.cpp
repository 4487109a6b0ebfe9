// Runs netsh without a console window, its output captured and its input
// closed. Compiled only on Windows.

#include <crvn/discovery/firewall.h>
#include <windows.h>

#include <string>
#include <thread>

namespace crvn::firewall {
namespace {

// Supplies the command runner that the two-argument ensure_inbound_rules needs on Windows.
// run_netsh widens and quotes the arguments into one command line, starts the child with both
// output streams on pipes, drains them at the same time and then collects the exit code. It blocks
// until netsh has ended, and returns the output as raw bytes for the caller to decode.
std::wstring widen(const std::string& text) {
    // MultiByteToWideChar fails on a length of 0, so empty text is answered here.
    if (text.empty()) {
        return {};
    }
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// One argument quoted the way the C runtime splits a command line.
std::wstring quote(const std::wstring& arg) {
    // An empty argument still needs quotes, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote: there each is doubled and one more escapes
        // the quote, so one backslash and a quote become three backslashes and a quote. Elsewhere
        // they stay as they are.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    // The closing quote comes next, so trailing backslashes are doubled to keep them from escaping
    // it.
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

std::string system_text(DWORD code) {
    char* buffer = nullptr;
    FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text = buffer != nullptr ? buffer : "error " + std::to_string(code);
    // The system allocated the buffer, so it is freed here once copied; if no message was found it
    // is still null, which LocalFree accepts.
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

std::string read_all(HANDLE pipe) {
    std::string out;
    char buffer[4096];
    DWORD n = 0;
    // ReadFile fails once the last write end is closed, which is the normal end of the output.
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        out.append(buffer, n);
    }
    return out;
}

CommandResult run_netsh(const std::vector<std::string>& arguments) {
    CommandResult result;
    std::wstring line = L"netsh";
    for (const std::string& a : arguments) {
        line += L' ';
        line += quote(widen(a));
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    CreatePipe(&out_read, &out_write, &sa, 0);
    CreatePipe(&err_read, &err_write, &sa, 0);
    // Only the write ends are meant for the child; the read ends stay private to this process.
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = out_write;
    si.hStdError = err_write;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may modify the command line, so it gets a writable buffer. Handle inheritance
    // must be on for the pipes to reach the child.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi)) {
        // Read before the CloseHandle calls, which could change the last error.
        result.spawn_error = system_text(GetLastError());
        CloseHandle(out_read), CloseHandle(out_write), CloseHandle(err_read),
            CloseHandle(err_write);
        return result;
    }
    // While this process holds a write end, the reads below would never see the end of the output.
    CloseHandle(out_write);
    CloseHandle(err_write);
    std::string err;
    // Read one after the other, a full error pipe could block netsh while this side still waits on
    // its standard output.
    std::thread err_reader([&] { err = read_all(err_read); });
    result.out = read_all(out_read);
    err_reader.join();
    result.err = std::move(err);
    // Until the process has ended, GetExitCodeProcess gives STILL_ACTIVE instead of a real exit
    // code.
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    result.exit_code = static_cast<int>(code);
    CloseHandle(pi.hProcess), CloseHandle(pi.hThread), CloseHandle(out_read), CloseHandle(err_read);
    return result;
}

}  // namespace

FirewallReport ensure_inbound_rules(std::uint16_t tcp_port) {
    return ensure_inbound_rules(CommandRunner(run_netsh), tcp_port);
}

}  // namespace crvn::firewall
