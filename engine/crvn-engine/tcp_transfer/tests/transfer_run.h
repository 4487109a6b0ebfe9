#pragma once
// Test support: one file from the real sender to the real receiver over a
// secured loopback channel, both ends in this process.

#include <crvn/tcp_transfer/offer.h>
#include <crvn/tcp_transfer/receiver.h>
#include <crvn/tcp_transfer/sender.h>

#include <functional>

#include "transfer_support.h"

namespace crvn::tcp_transfer::testing {

using namespace std::chrono_literals;

struct Ends {
    TransferResult<void> sent;
    TransferResult<fs::path> received;
    SendStats send_stats;
    ReceiveStats receive_stats;
};

struct Scenario {
    std::optional<proto::Digest> prefetched;
    std::shared_ptr<const ReadAhead> read_ahead;
    std::optional<FileSendProgress> outbound;
    std::optional<InboundProgress> inbound;
    std::optional<fs::path> inbox;
    std::string name = "file.bin";
    session::SharedFlag send_pause = flag();
    session::SharedFlag send_cancel = flag();
    // Runs on the receiving end once the offer is read, before the receive.
    std::function<void()> on_offer;
    // How the receiving end flushes to its disk; fdatasync when empty. The
    // flushes are timed on `receiver_clock` (the system's when null).
    DataSync receiver_sync;
    const platform::Clock* receiver_clock = nullptr;
    std::uint64_t unflushed_limit = kUnflushedLimit;
    std::uint64_t unflushed_ceiling = kUnflushedCeiling;
    std::chrono::nanoseconds save_span = kSaveSpan;
};

// Offers `source` under `setup.name`; the receiving end reads the offer as
// the inbound session does and receives it into `target`.
inline Ends run_transfer(const fs::path& source, const fs::path& target, Scenario setup = {}) {
    // Declared first, so they outlive both ends.
    std::optional<TransferWorkers> receiver_workers;
    if (setup.receiver_sync) {
        receiver_workers.emplace(setup.receiver_sync, setup.receiver_clock);
    }
    asio::io_context io;
    auto channels = secured_pair(io);
    const auto key = test_session_key();
    ReadFd fd(source);
    Ends ends{std::unexpected(TransferError::canceled()),
              std::unexpected(TransferError::canceled()),
              {},
              {}};

    auto send = [&]() -> asio::awaitable<void> {
        OutgoingFile file;
        file.fd = fd.get();
        file.name = setup.name;
        file.size = fs::file_size(source);
        file.file_id = test_file_id();
        file.prefetched_digest = setup.prefetched;
        file.read_ahead = setup.read_ahead;
        SendOptions options;
        options.stats = &ends.send_stats;
        auto op = send_file(1s, setup.outbound, channels.first, key, std::move(file),
                            setup.send_pause, setup.send_cancel, options);
        ends.sent = co_await std::move(op);
        if (!ends.sent) {
            channels.first.close();
        }
    };
    auto receive = [&]() -> asio::awaitable<void> {
        auto read = read_offer(channels.second);
        auto offer = co_await std::move(read);
        if (!offer) {
            ends.received = std::unexpected(std::move(offer.error()));
            co_return;
        }
        if (setup.on_offer) {
            setup.on_offer();
        }
        ReceiveOptions options;
        options.stats = &ends.receive_stats;
        options.inbox = setup.inbox;
        options.workers = receiver_workers ? &*receiver_workers : nullptr;
        options.unflushed_limit = setup.unflushed_limit;
        options.unflushed_ceiling = setup.unflushed_ceiling;
        options.save_span = setup.save_span;
        auto op = receive_file(channels.second, key, *offer, target, setup.inbound, flag(), flag(),
                               options);
        ends.received = co_await std::move(op);
        if (!ends.received) {
            channels.second.close();
        }
    };
    crvn::testing::run_all(io, send(), receive());
    return ends;
}

}  // namespace crvn::tcp_transfer::testing
