/*
 * Tests two coroutines of the transfer: read_offer, fed through a pair of connected channels, and
 * wait_while_paused, driven by shared pause and cancel flags. The offer cases write one frame at
 * one end and compare what the other end decodes, or its error text. The pause tests cover flags
 * set before the wait begins and flags changed while it is polling. Each case has its own
 * io_context, because one that has run out of work stays stopped until it is restarted.
 */
#include <crvn/crypto/kdf.h>
#include <crvn/tcp_transfer/offer.h>
#include <crvn/tcp_transfer/pause.h>
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include "support/loopback.h"

namespace crvn::tcp_transfer {
namespace {

using namespace std::chrono_literals;
using proto::FrameType;
using Bytes = std::vector<std::uint8_t>;

proto::FileOfferBody sample_offer() {
    proto::FileOfferBody offer;
    offer.file_id.fill(0x0F);
    offer.size = 70000;
    offer.chunk_count = 2;
    offer.name = "report.pdf";
    offer.offer_tag = "crvn-resume-v1";
    offer.sha256.fill(0xEE);
    return offer;
}

struct OfferCase {
    const char* name;
    bool secure;
    FrameType type;
    Bytes plaintext;
    const char* error;  // nullptr: decodes to sample_offer()
};

TEST(ReadOfferTest, OfferFrameKindsAndBodies) {
    const Bytes good = *sample_offer().encode();
    Bytes bad_name = good;
    // The index depends on the encoded layout, so it has to move if the fields ahead of the name
    // change size.
    bad_name[30] = 0xFF;  // first byte of the name: not UTF-8
    // Each failing row departs from the good one in a single respect. The Ack row, for instance,
    // carries a valid offer body, so only the frame type can cause its error.
    const OfferCase cases[] = {
        {"an offer", true, FrameType::FileOffer, good, nullptr},
        {"another frame type", true, FrameType::Ack, good, "protocol: expect offer"},
        {"a body that is too short", true, FrameType::FileOffer, Bytes(62),
         "protocol: offer decode"},
        {"a name that is not UTF-8", true, FrameType::FileOffer, bad_name,
         "protocol: offer decode"},
        {"before the handshake", false, FrameType::FileOffer, good,
         "control cipher not enabled (AuthVerify not completed)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto channels = crvn::testing::make_channel_pair(io, 5, 5);
        if (c.secure) {
            crypto::Key32 raw{};
            raw.fill(3);
            // Both ends derive their keys from the same secret but take opposite roles, so what
            // one end encrypts the other can decrypt.
            auto keys = crypto::derive_control_keys(crypto::SecretKey32(raw));
            ASSERT_TRUE(channels.first.secure(*keys, crypto::Role::Initiator));
            ASSERT_TRUE(channels.second.secure(*keys, crypto::Role::Responder));
        }
        // The lambda is kept in a named variable because its captures live in the closure object,
        // which must outlast the coroutine it starts.
        auto exchange =
            [&]() -> asio::awaitable<std::pair<std::optional<proto::FileOfferBody>, std::string>> {
            // Before the handshake the offer goes out as a plain frame.
            auto send = c.secure ? frame::write_control_frame(channels.first, c.type, c.plaintext)
                                 : frame::write_frame(channels.first, c.type, c.plaintext);
            // The write result is dropped on purpose: the case is judged by what read_offer
            // returns.
            [[maybe_unused]] auto sent = co_await std::move(send);
            auto read = read_offer(channels.second);
            auto offer = co_await std::move(read);
            if (!offer) {
                co_return std::pair{std::nullopt, offer.error().to_string()};
            }
            co_return std::pair{std::optional(std::move(*offer)), std::string()};
        };
        const auto [offer, error] = crvn::testing::run_one(io, exchange());
        if (c.error) {
            EXPECT_FALSE(offer);
            EXPECT_EQ(error, c.error);
        } else {
            ASSERT_TRUE(offer) << error;
            EXPECT_EQ(*offer, sample_offer());
        }
    }
}

struct Flags {
    session::SharedFlag pause = std::make_shared<std::atomic<bool>>(false);
    session::SharedFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

// Folds success and failure into one string, so a table row can name either with a single expected
// value.
std::string outcome(const TransferResult<void>& result) {
    return result ? "resumed" : result.error().to_string();
}

TEST(WaitWhilePausedTest, FlagsAlreadySet) {
    struct Case {
        bool pause;
        bool cancel;
        const char* outcome;
    };
    // The second row shows that cancel wins over pause. Pause alone is absent because it would
    // really wait; the next test covers it.
    const Case cases[] = {
        {false, false, "resumed"},
        {true, true, "canceled"},
        {false, true, "canceled"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        Flags flags;
        flags.pause->store(c.pause);
        flags.cancel->store(c.cancel);
        // An hour between polls: these must be decided without waiting at all.
        auto result = crvn::testing::run_one(io, wait_while_paused(flags.pause, flags.cancel, 1h));
        EXPECT_EQ(outcome(result), c.outcome) << c.pause << c.cancel;
    }
}

TEST(WaitWhilePausedTest, LeavesWhenTheFlagsChangeWhilePaused) {
    struct Case {
        const char* name;
        bool clear_pause;
        bool set_cancel;
        const char* outcome;
    };
    const Case cases[] = {
        {"resume", true, false, "resumed"},
        {"cancel while paused", false, true, "canceled"},
        {"cancel and resume together", true, true, "canceled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Flags flags;
        // Set before the wait starts, otherwise its first look at the flags would already end it
        // with "resumed".
        flags.pause->store(true);
        auto waiting =
            asio::co_spawn(io, wait_while_paused(flags.pause, flags.cancel, 1ms), asio::use_future);
        // Runs once the wait has looked at the flags and started its first poll.
        asio::post(io, [&] {
            // Both flags change inside one handler on the only thread running the context, so no
            // poll can fall between them. In the last row the wait therefore finds both changes
            // together and must still report "canceled".
            if (c.clear_pause) {
                flags.pause->store(false);
            }
            if (c.set_cancel) {
                flags.cancel->store(true);
            }
        });
        // Returns only when the wait has ended, so the future below is ready and get() doesn't
        // block.
        io.run();
        EXPECT_EQ(outcome(waiting.get()), c.outcome);
    }
}

}  // namespace
}  // namespace crvn::tcp_transfer
