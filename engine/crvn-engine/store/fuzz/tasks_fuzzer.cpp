// tasks.json: whatever parses is written back and reads as the same file.

#include <crvn/store/task_store.h>

#include <cstdint>
#include <string_view>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace crvn::task_store;
    const auto file = parse_task_file(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!file) {
        return 0;
    }
    const auto again = parse_task_file(task_file_to_pretty(*file));
    CRVN_FUZZ_CHECK(again.has_value());
    CRVN_FUZZ_CHECK(again->version == file->version);
    CRVN_FUZZ_CHECK(again->tasks == file->tasks);
    return 0;
}
