#include <crvn/transfer_hub/freed_memory.h>
#include <crvn/transfer_hub/hub_shared.h>
#include <malloc.h>

#include <asio/post.hpp>

namespace crvn::transfer_hub {

void return_freed_memory(const HubShared& hub) {
    if (const auto workers = hub.workers()) {
        asio::post(workers->hashing, [] { ::malloc_trim(0); });
        return;
    }
    ::malloc_trim(0);
}

}  // namespace crvn::transfer_hub
