#pragma once
// Gives the memory a finished batch freed back to the system. The C library
// keeps freed blocks for reuse, and a large batch leaves its heap riddled
// with them between the records that stay (each batch's lists): without
// this the process keeps a large batch's peak for good.

namespace crvn::transfer_hub {

class HubShared;

// Runs on the hub's pool when it has one, so no network task waits for it.
void return_freed_memory(const HubShared& hub);

}  // namespace crvn::transfer_hub
