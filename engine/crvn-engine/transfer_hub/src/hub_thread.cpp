/*
 * Runs the transfer hub on its own thread, from start to clean stop. start_hub launches the thread
 * and blocks until one ready report says whether the listener is up. run_hub_thread attaches the
 * workers, builds the runtime and spawns hub_main, which binds the port, starts the accept loop
 * and turns queued commands into spawned tasks. Copies of the command channel and the shared state
 * link the handle, the thread and those tasks. On shutdown the accept loop drains first, then the
 * runtime is stopped, joined and destroyed, and last the shared state is reset.
 */
#include <crvn/common/log.h>
#include <crvn/common/with_timeout.h>
#include <crvn/crypto/random.h>
#include <crvn/tcp_transfer/receiver.h>
#include <crvn/transfer_hub/hub_tasks.h>
#include <crvn/transfer_hub/hub_thread.h>
#include <crvn/transfer_hub/relay_tasks.h>
#include <crvn/transfer_hub/runtime_pool.h>
#include <fmt/format.h>
#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace crvn::transfer_hub {
namespace {

// How long a stopping hub waits for its sessions to end.
constexpr std::chrono::seconds kStopDrainLimit{5};

// Linux allows 16 bytes for a thread name with its terminating zero, and rejects a longer name
// instead of cutting it. So a 20-character name is cut to its first 15 here, and the copy into a
// string supplies the terminator that a string_view may lack.
void name_this_thread(std::string_view name) {
    const std::string text(name.substr(0, 15));
    pthread_setname_np(pthread_self(), text.c_str());
}

// Completion of a spawned task: a failure stays inside the task's own report.
auto log_task_end(std::string_view task) {
    // The handler owns a copy of the name, because it runs long after the caller's view may be
    // gone. It also swallows the failure after logging it: an exception leaving a completion
    // handler would come out of the runtime worker that runs it.
    return [task = std::string(task)](std::exception_ptr failure) {
        if (!failure) {
            return;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            log::error(kLogTarget, "transfer hub task failed",
                       {{"task", task}, {"error", e.what()}});
        } catch (...) {
            log::error(kLogTarget, "transfer hub task failed", {{"task", task}});
        }
    };
}

// Returns a listening acceptor for the first resolved endpoint that can be opened, bound and
// listened on. When none can, the error is that of the last endpoint tried, or the preset text if
// the resolver gave an empty list. An acceptor that fails midway is closed by its destructor
// before the next try.
std::expected<asio::ip::tcp::acceptor, std::string> bind_listener(const asio::any_io_executor& ex,
                                                                  const std::string& address,
                                                                  std::uint16_t port) {
    asio::ip::tcp::resolver resolver(ex);
    std::error_code ec;
    // The numeric flags rule out name lookups, so this blocking call does not wait on the network;
    // a host name in place of an address is an error. Passive makes the result suitable for
    // binding.
    const auto results = resolver.resolve(address, std::to_string(port),
                                          asio::ip::resolver_base::numeric_host |
                                              asio::ip::resolver_base::numeric_service |
                                              asio::ip::resolver_base::passive,
                                          ec);
    if (ec) {
        return std::unexpected(ec.message());
    }
    std::string last_error = "could not resolve to any address";
    for (const auto& entry : results) {
        const auto endpoint = entry.endpoint();
        asio::ip::tcp::acceptor acceptor(ex);
        if (acceptor.open(endpoint.protocol(), ec); ec) {
            last_error = ec.message();
            continue;
        }
        // As the usual listeners do: a restart may rebind while old
        // connections sit in TIME_WAIT; a live listener still refuses.
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (acceptor.bind(endpoint, ec); ec) {
            last_error = ec.message();
            continue;
        }
        if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
            last_error = ec.message();
            continue;
        }
        return acceptor;
    }
    return std::unexpected(last_error);
}

// Starts the work for one command and returns without waiting for it, so a long transfer does not
// hold up the next command. Fields are moved out of the command, which is this function's own
// copy. Cancelling a pairing and answering an offer happen inline, so they are done before the
// next command is read.
void handle_command(const asio::any_io_executor& ex, const HubSharedPtr& shared,
                    HubCommand::Variant command) {
    std::visit(
        [&](auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, HubCommand::Send>) {
                QueuedBatch batch;
                // An explicit total is kept even when it is zero; sizes are read from disk only
                // when none was given. This has to come before the files are moved into the batch,
                // or the sum would run over an emptied list.
                batch.total_bytes = c.total_bytes ? *c.total_bytes : batch_total_bytes(c.files);
                batch.session_id = crypto::random_uuid_v4();
                batch.host = std::move(c.host);
                batch.files = std::move(c.files);
                batch.peer_id = std::move(c.peer_id);
                batch.port = c.port;
                // A worker is spawned only when enqueue_send hands back a peer id. The worker's
                // guard then holds the claim for that peer and releases it when the task ends.
                if (auto peer = shared->enqueue_send(std::move(batch))) {
                    asio::co_spawn(task_executor(ex),
                                   outbound_queue_worker(shared, std::move(*peer)),
                                   log_task_end("outbound_queue_worker"));
                }
            } else if constexpr (std::is_same_v<C, HubCommand::BeginPairing>) {
                asio::co_spawn(task_executor(ex),
                               pairing_dial_task(shared, std::move(c.host), std::move(c.peer_id),
                                                 std::move(c.offer_text), c.port, c.generation,
                                                 std::move(c.gate)),
                               log_task_end("pairing_dial_task"));
            } else if constexpr (std::is_same_v<C, HubCommand::TrustProbe>) {
                asio::co_spawn(
                    task_executor(ex),
                    trust_probe_task(std::move(c.peer_id), std::move(c.host), c.port, shared),
                    log_task_end("trust_probe_task"));
            } else if constexpr (std::is_same_v<C, HubCommand::IdentityProbe>) {
                asio::co_spawn(task_executor(ex),
                               identity_probe_task(shared, std::move(c.host), std::move(c.peer_id),
                                                   c.port, c.ticket, c.once),
                               log_task_end("identity_probe_task"));
            } else if constexpr (std::is_same_v<C, HubCommand::CancelPairing>) {
                shared->cancel_pairing(c.generation);
            } else if constexpr (std::is_same_v<C, HubCommand::PullReceive>) {
                if (is_active(shared->phase())) {
                    log::warn(kLogTarget,
                              "reverse transfer request ignored because another transfer is active",
                              {{"event", "pull_receive_rejected"}});
                    return;
                }
                // Set before the spawn, not inside the task, so the mark is already visible when
                // the next command is handled. The task's guard takes it over and clears it.
                shared->receive_pending.store(true);
                asio::co_spawn(
                    task_executor(ex),
                    pull_receive_task(std::move(c.host), std::move(c.peer_id), shared, c.port),
                    log_task_end("pull_receive_task"));
            } else if constexpr (std::is_same_v<C, HubCommand::RelaySend>) {
                asio::co_spawn(
                    task_executor(ex),
                    relay_send_task(std::move(c.relay_endpoint), std::move(c.relay_session_id),
                                    std::move(c.relay_credential), std::move(c.candidates),
                                    std::move(c.files), std::move(c.peer_id), shared),
                    log_task_end("relay_send_task"));
            } else if constexpr (std::is_same_v<C, HubCommand::RelayInbound>) {
                asio::co_spawn(
                    task_executor(ex),
                    relay_inbound_task(std::move(c.relay_endpoint), std::move(c.relay_session_id),
                                       std::move(c.relay_credential), std::move(c.candidates),
                                       shared, c.wait_limit_ms),
                    log_task_end("relay_inbound_task"));
            } else if constexpr (std::is_same_v<C, HubCommand::CrossnetPairing>) {
                asio::co_spawn(
                    task_executor(ex),
                    crossnet_pairing_task(shared, std::move(c.relay_endpoint),
                                          std::move(c.relay_session_id),
                                          std::move(c.relay_credential), std::move(c.candidates),
                                          std::move(c.offer_text), c.generation, std::move(c.gate)),
                    log_task_end("crossnet_pairing_task"));
            } else if constexpr (std::is_same_v<C, HubCommand::AcceptOffer>) {
                // The offer is resolved first and the pending mark cleared after it, in the same
                // order for accept and reject.
                shared->resolve_offer(c.offer_id, true);
                shared->receive_pending.store(false);
            } else if constexpr (std::is_same_v<C, HubCommand::RejectOffer>) {
                shared->resolve_offer(c.offer_id, false);
                shared->receive_pending.store(false);
            } else {
                // A command type added without a branch above fails to compile here. Shutdown
                // itself needs no action, as hub_main leaves its loop on it before calling this
                // function.
                static_assert(std::is_same_v<C, HubCommand::Shutdown>);
            }
        },
        command);
}

}  // namespace

// Adds up the sizes on disk at the time of the call. A file whose size cannot be read counts as
// zero and does not fail the batch: sizes 100, unreadable and 50 give 150. An empty list gives 0.
std::uint64_t batch_total_bytes(std::span<const SendFileItem> files) {
    std::uint64_t total = 0;
    for (const auto& file : files) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(std::filesystem::path(file.path), ec);
        if (!ec) {
            total += size;
        }
    }
    return total;
}

// The hub's main task. Each of its return paths sends one ready report, since start_hub blocks
// until it has one. Both early returns also close the command channel, so nothing can be queued
// for a loop that will not run.
asio::awaitable<void> hub_main(HubSharedPtr shared, UnboundedChannel<HubCommand> commands,
                               OneShotSender<ReadyReport> ready, std::uint16_t port,
                               std::string bind_address) {
    const auto ex = co_await asio::this_coro::executor;
    auto listener = bind_listener(ex, bind_address, port);
    if (!listener) {
        ready.send(std::unexpected(fmt::format("tcp bind {}: {}", port, listener.error())));
        commands.close();
        co_return;
    }
    std::error_code ec;
    const auto local = listener->local_endpoint(ec);
    if (ec) {
        ready.send(std::unexpected(ec.message()));
        commands.close();
        co_return;
    }
    // Read back from the socket because the requested port may be 0, which lets the system choose.
    // A request for 0 that gets 49152 stores and reports 49152.
    const std::uint16_t bound = local.port();
    // Noted before the report, so start_hub returns with them in place.
    shared->bound_port.store(bound);
    const std::string actual = fmt::format("{}:{}", bind_address, bound);
    shared->set_last_error("listen_ready " + actual);
    log::info(kLogTarget, "transfer TCP listener ready", {{"actual", actual}});
    ready.send(bound);

    Watch<bool> stop(false);
    // Sent when the accept loop ends, by failure as well as by return, so the drain below does not
    // sit out its whole limit after a crashed loop.
    OneShot<bool> accept_done;
    asio::co_spawn(task_executor(ex), accept_loop(std::move(*listener), stop, shared),
                   [accept_done, report = log_task_end("accept_loop")](std::exception_ptr e) {
                       report(e);
                       accept_done.send(true);
                   });

    for (;;) {
        auto next = commands.recv();
        std::optional<HubCommand> command = co_await std::move(next);
        // An empty result means the channel was closed, and is treated like a shutdown. Commands
        // queued behind a Shutdown are not carried out.
        if (!command || std::holds_alternative<HubCommand::Shutdown>(command->value)) {
            break;
        }
        handle_command(ex, shared, std::move(command->value));
    }
    // The accept loop and its connection tasks all watch this signal. It must be set before the
    // wait below, which would otherwise run into its limit with the listener still accepting.
    stop.set(true);
    // Released right away: a command posted from now on fails at once.
    commands.close();
    // Every session ends promptly on the stop (a paused or stalled one too);
    // the limit only keeps a stop from waiting on one that does not, as the
    // runtime's stop then drops what is left.
    auto finished = with_timeout(kStopDrainLimit, accept_done.recv());
    if (!co_await std::move(finished)) {
        log::warn(kLogTarget, "transfer hub stop: sessions still running after the drain limit");
    }
}

namespace {

// Before the listener opens, so no receive of the same files runs yet: what
// the inbox holds in full from a receiver stopped before its final check is
// moved into place, since its sender counted it as delivered.
void finish_held_files(const HubShared& shared) {
    // With no inbox configured, or none on disk yet, there is nothing to finish. The error code
    // keeps a failed directory check from throwing and aborting the start.
    const std::filesystem::path inbox = shared.inbox_dir();
    std::error_code ec;
    if (inbox.empty() || !std::filesystem::is_directory(inbox, ec)) {
        return;
    }
    for (const auto& landed : tcp_transfer::finish_held_files(inbox)) {
        log::info(kLogTarget, "fully held file finished at start", {{"path", landed.string()}});
    }
}

}  // namespace

// Blocks the hub thread for the whole life of the hub; the tasks themselves run on the runtime's
// workers. The order of the locals matters, since they are destroyed in reverse, on an exception
// too: first the runtime, then the detach guard, then the two worker owners.
void run_hub_thread(HubSharedPtr shared, UnboundedChannel<HubCommand> commands,
                    OneShotSender<ReadyReport> ready, std::uint16_t port,
                    std::string bind_address) {
    finish_held_files(*shared);
    // The disk worker for task records lives exactly as long as this run:
    // what it holds is written and its thread joined before the hub reports
    // stopped.
    auto task_writer = std::make_shared<TaskRecordWriter>(shared->task_store());
    shared->attach_task_writer(task_writer);
    // So do its transfer workers and hashing pool.
    auto hub_workers = std::make_shared<HubWorkers>(shared->disk_sync, shared->disk_clock);
    shared->attach_workers(hub_workers);
    // Clears the pointers in the shared state before the local owners go, so the shared state,
    // which outlives this run, does not keep the workers alive. It covers the early return below
    // as well.
    struct DetachWriter {
        HubShared& shared;
        ~DetachWriter() {
            shared.attach_task_writer(nullptr);
            shared.attach_workers(nullptr);
        }
    } detach_writer{*shared};
    // Optional so that it can be destroyed at a chosen point below, ahead of the reset of the
    // shared state.
    std::optional<RuntimePool> runtime;
    try {
        runtime.emplace(kRuntimeWorkers);
        // The workers are up and named before the main task runs, so a
        // started hub always shows its four workers.
        runtime->start(kWorkerThreadName);
    } catch (const std::exception& e) {
        // Without this report the caller would learn only that the thread died, not why the
        // runtime could not start.
        ready.send(std::unexpected(std::string(e.what())));
        commands.close();
        return;
    }

    OneShot<bool> main_done;
    asio::co_spawn(asio::make_strand(runtime->first()),
                   hub_main(shared, commands, std::move(ready), port, std::move(bind_address)),
                   [main_done, report = log_task_end("hub_main")](std::exception_ptr e) {
                       report(e);
                       // Sent after a failure too; otherwise the blocking wait below would never
                       // return and the hub could not be joined.
                       main_done.send(true);
                   });

    main_done.recv_blocking();
    // Wake every task parked on a hub channel, then stop the runtime: tasks
    // still running are dropped at their suspension points, and their guards
    // undo what they had marked in the shared state.
    shared->close_waits();
    runtime->stop();
    // The join ensures no worker still touches the shared state, and destroying the runtime
    // releases the tasks left suspended, whose guards write to that state. Resetting it any
    // earlier would let those guards alter the fresh values.
    runtime->join();
    runtime.reset();
    shared->reset_after_stop();
    // Repeated here because a hub_main that ended by an exception may not have reached its own
    // close.
    commands.close();
}

// Returns a handle once the listener is bound, or an error text once the thread is gone. The
// caller is blocked meanwhile, including while held files are finished in the inbox.
std::expected<HubHandle, std::string> start_hub(std::uint16_t port, HubSharedPtr shared,
                                                HubOptions options) {
    UnboundedChannel<HubCommand> commands;
    auto [ready_tx, ready_rx] = OneShotSender<ReadyReport>::make();
    std::thread thread;
    try {
        thread = std::thread([shared, commands, ready = std::move(ready_tx), port,
                              bind_address = options.bind_address,
                              on_start = std::move(options.on_thread_start)]() mutable {
            name_this_thread(kHubThreadName);
            // An exception that left the thread function would end the whole process. Caught here,
            // one thrown before the report, from on_start for instance, reaches the caller as
            // kDiedBeforeReady.
            try {
                if (on_start) {
                    on_start();
                }
                run_hub_thread(shared, commands, std::move(ready), port, std::move(bind_address));
            } catch (const std::exception& e) {
                log::error(kLogTarget, "transfer hub thread failed", {{"error", e.what()}});
            } catch (...) {
                log::error(kLogTarget, "transfer hub thread failed");
            }
            // A thread that ends before it reports leaves the ready channel
            // closed: the sender goes with this function object.
            commands.close();
        });
    } catch (const std::system_error& e) {
        // The system refused a new thread, so nothing is running and there is nothing to join.
        return std::unexpected(e.code().message());
    }

    const std::optional<ReadyReport> report = ready_rx.recv_blocking();
    // An empty optional means the sender vanished without a report; a filled one may still hold an
    // error. The thread is joined in both cases, because destroying a joinable std::thread
    // terminates the process.
    if (!report || !*report) {
        // The thread ends by itself once it has reported; nothing waits long here.
        thread.join();
        if (!report) {
            return std::unexpected(std::string(kDiedBeforeReady));
        }
        return std::unexpected(report->error());
    }
    shared->bound_port.store(**report);
    // The handle takes over the running thread and the sending side of the command channel, so
    // stopping and joining the hub is its owner's task from here on.
    return HubHandle(std::move(shared), std::move(commands), std::move(thread));
}

}  // namespace crvn::transfer_hub
