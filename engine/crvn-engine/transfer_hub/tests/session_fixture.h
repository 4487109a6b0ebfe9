#pragma once
// Two devices on loopback, each a running hub (listener, command loop, the
// production tasks), trusting each other with bindings and identity keys;
// and helpers to send one batch directly through an outbound session.

#include <crvn/common/log.h>
#include <crvn/transfer_hub/hub_thread.h>
#include <crvn/transfer_hub/outbound_session.h>
#include <crvn/transfer_hub/tcp_dial.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <optional>

#include "session_support.h"

namespace crvn::transfer_hub::testing {

inline HubOptions loopback_hub() {
    HubOptions options;
    options.bind_address = "127.0.0.1";
    return options;
}

// Polls a condition that other threads bring about; the cap only keeps a
// broken build from hanging.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds cap = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + cap;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Answers every offer that shows up on a hub, as a user would.
class OfferAnswerer {
  public:
    OfferAnswerer(HubHandle& handle, bool accept)
        : thread_([this, &handle, accept] {
              while (!stop_.load()) {
                  if (handle.shared()->pending_offer()) {
                      if (accept) {
                          (void)handle.accept_offer(std::nullopt);
                      } else {
                          (void)handle.reject_offer(std::nullopt);
                      }
                      answered_.fetch_add(1);
                      // The command loop settles it; wait until it has.
                      while (!stop_.load() && handle.shared()->pending_offer()) {
                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      }
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~OfferAnswerer() {
        stop_.store(true);
        thread_.join();
    }
    int answered() const { return answered_.load(); }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

class TwoHubs : public ::testing::Test {
  protected:
    void SetUp() override {
        set_trust(a, {trust_row(b)});
        set_trust(b, {trust_row(a)});
        start_a();
        start_b();
    }
    void TearDown() override {
        if (a_handle) {
            a_handle->shutdown();
        }
        if (b_handle) {
            b_handle->shutdown();
        }
    }
    void start_a() {
        auto started = start_hub(0, a.hub, loopback_hub());
        ASSERT_TRUE(started) << started.error();
        a_handle.emplace(std::move(*started));
        a_port = a.hub->bound_port.load();
        set_peer_at(b, a, a_port);
    }
    void start_b() {
        auto started = start_hub(0, b.hub, loopback_hub());
        ASSERT_TRUE(started) << started.error();
        b_handle.emplace(std::move(*started));
        b_port = b.hub->bound_port.load();
        set_peer_at(a, b, b_port);
    }

    std::vector<SendFileItem> make_files(const std::vector<std::size_t>& sizes) {
        std::vector<SendFileItem> items;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::string name = "file" + std::to_string(i) + ".bin";
            write_file(dir / name, sizes[i], static_cast<std::uint32_t>(100 + i));
            items.push_back({(dir / name).string(), name});
        }
        return items;
    }

    // One outbound session from A to B over a fresh connection, on this
    // thread; a failure as its text.
    std::expected<void, std::string> send_direct(const std::vector<SendFileItem>& items,
                                                 const SessionPtr& session,
                                                 TapStream::OnFrame on_frame = nullptr,
                                                 std::uint64_t break_after = UINT64_MAX,
                                                 HubSharedPtr from = nullptr) {
        if (!from) {
            from = a.hub;
        }
        std::uint64_t total = 0;
        for (const auto& item : items) {
            std::error_code ec;  // a pipe or a missing file counts 0
            const auto size = fs::file_size(item.path, ec);
            total += ec ? 0 : size;
        }
        session->bytes_total.store(total);
        session->file_count.store(static_cast<std::uint32_t>(items.size()));
        SessionRegistration registration(from, session);
        asio::io_context io;
        auto run = [&]() -> asio::awaitable<std::expected<void, std::string>> {
            auto dial = dial_tcp("127.0.0.1", b_port, std::chrono::seconds(5));
            auto socket = co_await std::move(dial);
            if (!socket) {
                co_return std::unexpected(socket.error().text());
            }
            auto stream = std::make_unique<TapStream>(
                std::make_unique<session::TcpStream>(std::move(*socket)), on_frame, break_after);
            auto op = run_outbound_session(std::move(stream), items, list_batch(items), b.id,
                                           OutboundTiming::lan(), from, session);
            OutboundResult result = co_await std::move(op);
            if (!result) {
                co_return std::unexpected(result.error().text());
            }
            co_return std::expected<void, std::string>{};
        };
        auto future = asio::co_spawn(io, run(), asio::use_future);
        io.run();
        return future.get();
    }

    // B has nothing left that marks a transfer as going on.
    bool b_idle() const {
        return b.hub->find_sessions(std::nullopt).empty() && b.hub->pending_offers().empty() &&
               b.hub->busy_count() == 0;
    }
    // B is idle and its last transfer ended in `phase`.
    bool b_ended(TransferPhase phase) const { return b_idle() && b.hub->phase() == phase; }

    ScratchDir dir;
    Peer a = make_peer(1, dir.path());
    Peer b = make_peer(2, dir.path());
    std::optional<HubHandle> a_handle;
    std::optional<HubHandle> b_handle;
    std::uint16_t a_port = 0;
    std::uint16_t b_port = 0;
};

}  // namespace crvn::transfer_hub::testing
