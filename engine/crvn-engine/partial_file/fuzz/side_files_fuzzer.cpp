// Side files lie in the inbox beside a partial file and may be left torn by
// a crash or written by anyone: the readers take any bytes, and a record
// they accept is one that writing it again gives back.

#include <crvn/partial_file/partial_file.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.h"

namespace {

namespace fs = std::filesystem;

const fs::path& scratch() {
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "crvn-fuzz-side-XXXXXX").string();
        CRVN_FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        return fs::path(pattern);
    }();
    return dir;
}

void write(const fs::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace crvn::partial_file;
    const fs::path target = scratch() / "file.bin";
    write(bitmap_path(target), data, size);
    write(resume_path(target), data, size);

    // The count the file claims, and others it may be checked against.
    const std::uint32_t claimed =
        size >= 4 ? (std::uint32_t{data[0]} << 24 | std::uint32_t{data[1]} << 16 |
                     std::uint32_t{data[2]} << 8 | std::uint32_t{data[3]})
                  : 0;
    const std::uint32_t held = size >= 4 ? static_cast<std::uint32_t>((size - 4) * 8) : 0;
    for (const std::uint32_t count : {claimed, 0u, 1u, held}) {
        if (const auto bitmap = load_bitmap(target, count)) {
            CRVN_FUZZ_CHECK(bitmap->bit_count() == count);
            CRVN_FUZZ_CHECK(save_bitmap(target, *bitmap, Flush::Later).has_value());
            const auto again = load_bitmap(target, count);
            CRVN_FUZZ_CHECK(again && *again == *bitmap);
            write(bitmap_path(target), data, size);
        }
    }

    if (const auto record = load_resume(target)) {
        CRVN_FUZZ_CHECK(resume_matches(target, record->sha256, record->size, record->chunk_count));
        CRVN_FUZZ_CHECK(
            save_resume(target, record->sha256, record->size, record->chunk_count, Flush::Later)
                .has_value());
        const auto again = load_resume(target);
        CRVN_FUZZ_CHECK(again && again->sha256 == record->sha256 && again->size == record->size &&
                        again->chunk_count == record->chunk_count);
    }
    return 0;
}
