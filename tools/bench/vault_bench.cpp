// What an oversized trust vault costs through the exports: the import's time
// and result for a well-formed 1 GiB envelope and for 1 GiB of base64 junk,
// and how long a status call from another thread waits meanwhile. Prints
// figures, asserts nothing. Usage: vault_bench [MiB] (default 1024).
#include <crvn/ffi/crvn_ffi.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string b64(std::size_t chars, char seed) {
    std::string s(chars, 'A');
    for (std::size_t i = 0; i < chars; ++i)
        s[i] = kAlphabet[(i * 7 + seed) & 63];
    return s;
}

// base64url without padding of `text`, written straight into `out`.
void append_b64(std::string& out, const std::string& text) {
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    for (; i + 3 <= text.size(); i += 3) {
        const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    if (text.size() - i == 1) {
        const unsigned v = byte(i) << 16;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
    } else if (text.size() - i == 2) {
        const unsigned v = byte(i) << 16 | byte(i + 1) << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
    }
}

// A vault of about `bytes` bytes whose envelope parses and whose sealed part
// is junk, so the import derives the key and fails authentication.
std::string well_formed(std::size_t bytes) {
    const std::size_t sealed_chars = bytes / 4 * 3;
    std::string envelope =
        "{\"c\":\"" + b64(sealed_chars & ~std::size_t{3}, 1) +
        "\",\"n\":\"AAAAAAAAAAAAAAAA\",\"r\":600000,\"s\":\"AAAAAAAAAAAAAAAAAAAAAA\"}";
    std::string vault = "CRVNV1:";
    vault.reserve(7 + envelope.size() / 3 * 4 + 4);
    append_b64(vault, envelope);
    return vault;
}

void run(const char* label, const std::string& vault) {
    std::atomic<bool> done{false};
    double longest_wait = 0;
    std::size_t polls = 0;
    std::thread poller([&] {
        // Give the import a head start, then time each status call.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        while (!done.load()) {
            const auto start = Clock::now();
            char* status = crvn_status_json();
            const double waited = seconds_since(start);
            crvn_string_free(status);
            ++polls;
            if (waited > longest_wait)
                longest_wait = waited;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const auto start = Clock::now();
    const int32_t result = crvn_import_trust_vault(vault.c_str(), "pass phrase");
    const double took = seconds_since(start);
    done = true;
    poller.join();
    char* error = crvn_take_last_error();
    std::printf(
        "%-22s %8.1f MiB  import %8.3f s  result %d %-16s  status: %zu calls, longest wait %.3f "
        "s\n",
        label, static_cast<double>(vault.size()) / (1 << 20), took, result, error, polls,
        longest_wait);
    crvn_string_free(error);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const auto dir =
        std::filesystem::temp_directory_path() / ("crvn-vault-bench-" + std::to_string(getpid()));
    if (crvn_set_data_dir(dir.c_str()) != 0)
        return 1;
    char* small = crvn_export_trust_vault("pass phrase");
    if (small != nullptr) {
        run("exported (small)", small);
        crvn_string_free(small);
    }
    {
        const std::string vault = well_formed(mib << 20);
        run("well-formed envelope", vault);
    }
    {
        const std::string junk = "CRVNV1:" + b64((mib << 20) & ~std::size_t{3}, 3);
        run("base64 junk", junk);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
