// Offered file names come from the peer: the safe name is relative, of the
// allowed characters, idempotent, and the target made from it lies inside
// the inbox, however the name is built.

#include <crvn/tcp_transfer/target_path.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_check.h"

namespace {

namespace fs = std::filesystem;

const fs::path& scratch() {
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "crvn-fuzz-names-XXXXXX").string();
        CRVN_FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        return fs::path(pattern);
    }();
    return dir;
}

bool inside(const fs::path& path, const fs::path& folder) {
    const auto rel = path.lexically_normal().lexically_relative(folder);
    return !rel.empty() && *rel.begin() != ".." && rel.is_relative();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace crvn::tcp_transfer;
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const std::string safe = safe_relative_name(name);
    CRVN_FUZZ_CHECK(!safe.empty());
    CRVN_FUZZ_CHECK(safe_relative_name(safe) == safe);
    CRVN_FUZZ_CHECK(safe.front() != '/' && safe.back() != '/');
    CRVN_FUZZ_CHECK(safe.find("//") == std::string::npos);
    CRVN_FUZZ_CHECK(safe.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                           "0123456789._-/") == std::string::npos);
    for (const auto& part : fs::path(safe)) {
        CRVN_FUZZ_CHECK(part != "." && part != "..");
    }

    // The inbox starts empty for every input, so each name meets the same
    // tree; folders it makes are removed afterwards.
    const fs::path inbox = scratch() / "inbox";
    std::error_code ec;
    fs::remove_all(inbox, ec);
    fs::create_directories(inbox);
    const fs::path target = unique_target_path(inbox, name);
    CRVN_FUZZ_CHECK(inside(target, inbox));
    const fs::path real = fs::weakly_canonical(target, ec);
    CRVN_FUZZ_CHECK(ec || inside(real, fs::canonical(inbox)));
    return 0;
}
