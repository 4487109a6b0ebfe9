#include <crvn/transfer_hub/freed_memory.h>
#include <crvn/transfer_hub/hub_shared.h>
#include <malloc.h>

#include <asio/post.hpp>

// Under a sanitizer the heap is the sanitizer's own: glibc's trim would walk
// arenas glibc never set up (and crashes doing so), and has nothing to give back.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CRVN_GLIBC_HEAP 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define CRVN_GLIBC_HEAP 0
#endif
#endif
#ifndef CRVN_GLIBC_HEAP
#define CRVN_GLIBC_HEAP 1
#endif

namespace crvn::transfer_hub {

void return_freed_memory(const HubShared& hub) {
    if constexpr (CRVN_GLIBC_HEAP) {
        if (const auto workers = hub.workers()) {
            asio::post(workers->hashing, [] { ::malloc_trim(0); });
            return;
        }
        ::malloc_trim(0);
    } else {
        (void)hub;
    }
}

}  // namespace crvn::transfer_hub
