#pragma once
// The hub thread "crvn-transfer": a 4-worker Asio runtime, the transfer
// listener and the command loop that starts every other hub task.

#include <crvn/common/channel.h>
#include <crvn/transfer_hub/hub_command.h>
#include <crvn/transfer_hub/hub_handle.h>
#include <crvn/transfer_hub/hub_shared.h>

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace crvn::transfer_hub {

inline constexpr std::string_view kHubThreadName = "crvn-transfer";
// "crvn-xfer-worker" cut to the 15 characters a Linux thread name holds.
inline constexpr std::string_view kWorkerThreadName = "crvn-xfer-worke";
inline constexpr int kRuntimeWorkers = 4;
inline constexpr std::string_view kDiedBeforeReady = "transfer hub died before ready";

struct HubOptions {
    // The listener's address; 0.0.0.0 in the product, 127.0.0.1 in tests.
    std::string bind_address = "0.0.0.0";
    // Runs first on the hub thread; an exception thrown here ends the thread
    // before it reports (tests use it for the "died before ready" path).
    std::function<void()> on_thread_start;
};

// The bound port, or the text of why the hub could not start.
using ReadyReport = std::expected<std::uint16_t, std::string>;

// Starts the hub thread and waits, without a limit, until it reports. The
// caller must not be a thread of an Asio runtime. Port 0 picks a free port.
std::expected<HubHandle, std::string> start_hub(std::uint16_t port, HubSharedPtr shared,
                                                HubOptions options = {});

// The body of the hub thread; returns when the hub has stopped and its
// runtime is gone.
void run_hub_thread(HubSharedPtr shared, UnboundedChannel<HubCommand> commands,
                    OneShotSender<ReadyReport> ready, std::uint16_t port, std::string bind_address);

// The hub's main task: bind, report, start the accept loop, serve commands
// until Shutdown or a closed channel, then wait for the accept loop.
asio::awaitable<void> hub_main(HubSharedPtr shared, UnboundedChannel<HubCommand> commands,
                               OneShotSender<ReadyReport> ready, std::uint16_t port,
                               std::string bind_address);

// Sum of the sizes the file system reports; an unreadable path adds 0.
std::uint64_t batch_total_bytes(std::span<const SendFileItem> files);

}  // namespace crvn::transfer_hub
