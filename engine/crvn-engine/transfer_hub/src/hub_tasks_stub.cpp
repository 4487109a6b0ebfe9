// Stand-ins for the hub tasks that are not in this build yet. Each releases
// the mark it owns, so the hub's bookkeeping stays exact while they are stubs.

#include <crvn/common/log.h>
#include <crvn/transfer_hub/hub_tasks.h>

namespace crvn::transfer_hub {

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, Watch<bool> stop,
                                  HubSharedPtr shared) {
    (void)shared;
    // Keeps the port bound until the loop is told to stop.
    for (;;) {
        const std::uint64_t seen = stop.version();
        if (stop.get()) {
            break;
        }
        auto changed = stop.changed(seen);
        const auto [value, version] = co_await std::move(changed);
        (void)version;
        if (value) {
            break;
        }
    }
    std::error_code ec;
    listener.close(ec);
}

asio::awaitable<void> outbound_queue_worker(HubSharedPtr shared, std::string peer_id) {
    QueueWorkerGuard claim(shared, peer_id);
    log::debug(kLogTarget, "outbound queue worker not available", {{"peer_id", peer_id}});
    co_return;
}

asio::awaitable<void> pairing_dial_task(HubSharedPtr shared, std::string host, std::string peer_id,
                                        std::string offer_text, std::uint16_t port) {
    (void)shared;
    (void)offer_text;
    log::debug(kLogTarget, "pairing dial not available",
               {{"host", host}, {"peer_id", peer_id}, {"port", port}});
    co_return;
}

asio::awaitable<void> trust_probe_task(std::string peer_id, std::string host, std::uint16_t port,
                                       HubSharedPtr shared) {
    ProbeInFlightGuard mark(shared, peer_id);
    log::debug(kLogTarget, "trust probe not available",
               {{"host", host}, {"peer_id", peer_id}, {"port", port}});
    mark.settle(TrustVerdict::Unknown);
    co_return;
}

asio::awaitable<void> pull_receive_task(std::string host, std::string peer_id, HubSharedPtr shared,
                                        std::uint16_t port) {
    ReceivePendingGuard pending(shared);
    log::debug(kLogTarget, "pull receive not available",
               {{"host", host}, {"peer_id", peer_id}, {"port", port}});
    co_return;
}

}  // namespace crvn::transfer_hub
