/*
 * Checks the framed channel from end to end over connected pairs: header fields, sequence and
 * session id rules, sealed control frames, size limits and streams that end early. A test either
 * talks through the channel's own calls or writes hand-made bytes to one end, which lets it send
 * repeats, gaps and damaged payloads. Coroutines for both ends run on one io_context, and their
 * results are checked after the run. Table-driven tests build a new context and channel pair per
 * case, since sequence numbers and counters carry over from frame to frame.
 */
#include <crvn/crypto/aead.h>
#include <crvn/crypto/kdf.h>
#include <crvn/crypto/random.h>
#include <crvn/proto/frame.h>
#include <crvn/session/frame.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback.h"

namespace crvn::frame {
namespace {

using crypto::Role;
using proto::FrameType;
using testing::raw_frame;
using testing::run_all;
using testing::run_one;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kSid = 0x1122334455667788ULL;

// Each call gives different random keys, so two ends that are to talk must be given the same
// result.
crypto::ControlKeys test_control_keys() {
    std::array<std::uint8_t, 32> raw{};
    crypto::random_bytes(raw);
    auto keys = crypto::derive_control_keys(crypto::SecretKey32(raw));
    return std::move(*keys);
}

// A sealed control payload made by hand: counter in the nonce, sealed with the given key.
Bytes sealed_payload(const crypto::SecretKey32& key, std::uint32_t counter, const Bytes& plain) {
    auto aead = crypto::AeadKey::create(key.view());
    // The nonce depends on the counter alone, so a test can repeat or skip counters at will. Both
    // dereferences take success for granted.
    return *aead->seal(proto::control_nonce(counter), plain);
}

// Goes straight to the stream, so the channel's own sequence and seal counters stay as they were.
// The bytes are taken by value because the coroutine must own them while it is suspended.
asio::awaitable<void> write_raw(FramedChannel& channel, Bytes bytes) {
    auto op = session::write_all(channel.stream(), bytes);
    auto written = co_await std::move(op);
    EXPECT_TRUE(written.has_value());
}

// Reads frames until the first error; returns the payloads read and the error text.
struct ReadLog {
    std::vector<Bytes> payloads;
    std::optional<std::string> error;
};

// The count must not exceed the frames sent unless an error is expected: the connection stays
// open, and a further read would wait for ever.
asio::awaitable<ReadLog> read_frames(FramedChannel& channel, std::size_t count, bool sealed) {
    ReadLog log;
    for (std::size_t i = 0; i < count; ++i) {
        auto op = sealed ? read_control_frame(channel) : read_frame(channel);
        auto frame = co_await std::move(op);
        if (!frame) {
            log.error = frame.error().to_string();
            co_return log;
        }
        log.payloads.push_back(frame->payload());
    }
    co_return log;
}

class FrameTest : public ::testing::Test {
  protected:
    // Declared before the pair so that it is destroyed after the channels that use it; a and b in
    // turn refer into the pair.
    asio::io_context io;
    testing::ChannelPair pair = testing::make_channel_pair(io, kSid, kSid);
    FramedChannel& a = pair.first;
    FramedChannel& b = pair.second;

    // Gives both ends the same keys in opposite roles, so that what one seals the other can open.
    void secure_both() {
        auto keys = test_control_keys();
        ASSERT_TRUE(a.secure(keys, Role::Initiator));
        ASSERT_TRUE(b.secure(keys, Role::Responder));
        keys_ = std::move(keys);
    }
    // Valid only after secure_both has run, as the optional is empty until then.
    const crypto::ControlKeys& keys() const { return *keys_; }

  private:
    std::optional<crypto::ControlKeys> keys_;
};

TEST_F(FrameTest, PlainAndDataFramesCarryHeaderFieldsAndPayload) {
    const Bytes small = {1, 2, 3};
    Bytes largest(proto::Frame::kMaxPayload);
    for (std::size_t i = 0; i < largest.size(); ++i) {
        // Gives a repeating pattern of all 256 byte values, such as 3 at index 37 (259 mod 256),
        // so shifted or lost data would show.
        largest[i] = static_cast<std::uint8_t>(i * 7);
    }
    auto writer = [&]() -> asio::awaitable<bool> {
        auto first = write_frame(a, FrameType::TrustProbe, small);
        auto r1 = co_await std::move(first);
        auto second = write_data_frame(a, FrameType::Data, largest);
        auto r2 = co_await std::move(second);
        auto third = write_frame(a, FrameType::Hello, Bytes{});
        auto r3 = co_await std::move(third);
        co_return r1&& r2&& r3;
    };
    auto reader = [&]() -> asio::awaitable<std::vector<proto::Frame>> {
        std::vector<proto::Frame> frames;
        for (int i = 0; i < 3; ++i) {
            auto op = read_frame(b);
            auto frame = co_await std::move(op);
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a frame that arrived.
            EXPECT_TRUE(frame.has_value()) << frame.error().to_string();
            // A plain check and break stand here because the ASSERT macros use return, which a
            // coroutine does not allow.
            if (!frame) {
                break;
            }
            frames.push_back(std::move(*frame));
        }
        co_return frames;
    };
    // Both ends run at once: a 1 MiB frame does not fit in the socket buffers.
    auto [wrote, read] = run_all(io, writer(), reader());
    EXPECT_TRUE(wrote.get());
    const auto frames = read.get();
    ASSERT_EQ(frames.size(), 3u);
    const FrameType types[] = {FrameType::TrustProbe, FrameType::Data, FrameType::Hello};
    const Bytes* payloads[] = {&small, &largest, nullptr};
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i].version(), kFrameVersion);
        EXPECT_EQ(frames[i].frame_type(), types[i]);
        EXPECT_EQ(frames[i].flags(), 0);
        EXPECT_EQ(frames[i].session_id(), kSid);
        // Plain and data frames draw on one sequence that starts at 0.
        EXPECT_EQ(frames[i].sequence(), i);
        EXPECT_EQ(frames[i].reserved(), 0u);
        EXPECT_EQ(frames[i].payload(), payloads[i] ? *payloads[i] : Bytes{});
    }
    // One end counts the next number to use and the other the last one seen, hence 3 against 2
    // after frames 0, 1 and 2.
    EXPECT_EQ(a.next_send_sequence(), 3u);
    EXPECT_EQ(b.last_received_sequence(), 2u);
}

// The second frame is the smaller one, so it fits in the storage the first read allocated.
TEST_F(FrameTest, ReadIntoReusesTheCallersBuffer) {
    auto writer = [&]() -> asio::awaitable<void> {
        auto first = write_frame(a, FrameType::Data, Bytes(4096, 0xAA));
        [[maybe_unused]] auto first_done = co_await std::move(first);
        auto second = write_frame(a, FrameType::Data, Bytes(1000, 0xBB));
        [[maybe_unused]] auto second_done = co_await std::move(second);
    };
    auto reader = [&]() -> asio::awaitable<bool> {
        Bytes buffer;
        auto first = read_frame_into(b, buffer);
        auto h1 = co_await std::move(first);
        // Taken after the first read, because the buffer starts empty and has to grow once. An
        // equal pointer later shows that no second allocation took place.
        const auto* storage = buffer.data();
        EXPECT_EQ(buffer, Bytes(4096, 0xAA));
        auto second = read_frame_into(b, buffer);
        auto h2 = co_await std::move(second);
        EXPECT_EQ(buffer, Bytes(1000, 0xBB));
        co_return h1&& h2 && h2->payload_len == 1000 && buffer.data() == storage;
    };
    auto [w, r] = run_all(io, writer(), reader());
    w.get();
    EXPECT_TRUE(r.get());
}

struct RawHeader {
    std::uint64_t session_id;
    std::uint32_t sequence;
};

struct ReplayCase {
    const char* name;
    bool lock;  // reader secured (session id locked) on kSid before reading
    std::vector<RawHeader> frames;
    const char* last_error;  // nullptr: every frame accepted
};

TEST_F(FrameTest, SequenceAndSessionIdRules) {
    // Where an error is expected it belongs to the last frame, and all the earlier ones must be
    // accepted. The sequence has to rise but may skip numbers.
    const ReplayCase cases[] = {
        {"first frame may carry sequence 0", false, {{kSid, 0}, {kSid, 1}}, nullptr},
        {"gaps are fine", false, {{kSid, 5}, {kSid, 9}}, nullptr},
        {"same sequence twice", false, {{kSid, 5}, {kSid, 5}}, "frame seq rolled back (replay)"},
        {"smaller sequence", false, {{kSid, 5}, {kSid, 4}}, "frame seq rolled back (replay)"},
        {"unlocked: other ids accepted", false, {{1, 0}, {2, 1}, {kSid, 2}}, nullptr},
        {"locked: other id refused", true, {{kSid, 0}, {kSid + 1, 1}}, "session id mismatch"},
        {"locked: the id checked before the sequence",
         true,
         {{kSid, 3}, {7, 3}},
         "session id mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pair per case, as the last received sequence of one case would make the reader
        // refuse the low numbers of the next.
        asio::io_context local;
        auto channels = testing::make_channel_pair(local, kSid, kSid);
        if (c.lock) {
            // Called only to lock the session id. The frames are still plain and read with
            // read_frame, so the keys themselves play no part.
            ASSERT_TRUE(channels.second.secure(test_control_keys(), Role::Responder));
        }
        Bytes wire;
        for (const auto& h : c.frames) {
            auto bytes = raw_frame(FrameType::Hello, h.session_id, h.sequence, {9});
            // All frames go out as one run of bytes, so the reader has to find the frame borders
            // from the headers.
            wire.insert(wire.end(), bytes.begin(), bytes.end());
        }
        auto [w, r] = run_all(local, write_raw(channels.first, wire),
                              read_frames(channels.second, c.frames.size(), false));
        w.get();
        const auto log = r.get();
        if (c.last_error) {
            // The read that failed adds no payload, so exactly the frames before the last are
            // logged.
            EXPECT_EQ(log.payloads.size(), c.frames.size() - 1);
            EXPECT_EQ(log.error, std::string(c.last_error));
        } else {
            EXPECT_EQ(log.payloads.size(), c.frames.size());
            EXPECT_FALSE(log.error) << *log.error;
        }
    }
}

// The ends take turns, so each direction carries three frames and keeps its own counter. Every
// sealed write is matched by a read at the other end before the next round.
TEST_F(FrameTest, SealedFramesFlowBothWaysWithCountersFromZero) {
    secure_both();
    EXPECT_TRUE(a.session_id_locked());
    auto talk = [&]() -> asio::awaitable<bool> {
        bool ok = true;
        for (std::uint8_t i = 0; i < 3; ++i) {
            auto send = write_control_frame(a, FrameType::Ack, Bytes{i, i});
            auto sent = co_await std::move(send);
            // Joining with the earlier value keeps a failure from any round to the end.
            ok = sent.has_value() && ok;
            auto receive = read_control_frame(b);
            auto got = co_await std::move(receive);
            ok = got && got->payload() == Bytes{i, i} && got->frame_type() == FrameType::Ack && ok;
            auto back = write_control_frame(b, FrameType::FileAccept, Bytes{i});
            auto sent_back = co_await std::move(back);
            ok = sent_back.has_value() && ok;
            // This end reads through read_sealed_frame, so both sealed read calls are exercised
            // and must yield the opened payload.
            auto reply = read_sealed_frame(a);
            auto answer = co_await std::move(reply);
            ok = answer && answer->payload() == Bytes{i} && ok;
        }
        co_return ok;
    };
    EXPECT_TRUE(run_one(io, talk()));
    EXPECT_EQ(a.control_send_counter(), 3u);
    EXPECT_EQ(a.control_receive_counter(), 3u);
    EXPECT_EQ(b.control_send_counter(), 3u);
    EXPECT_EQ(b.control_receive_counter(), 3u);
}

struct SealedCase {
    const char* name;
    // (sequence, counter) of each frame the peer sends; repeat_bytes sends the
    // first frame's bytes again as the last frame.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> frames;
    bool repeat_bytes;
    const char* last_error;
};

// A sealed frame has to pass two checks: its sequence must be higher than the last, gaps allowed,
// while its counter must be exactly the next one, starting from 0.
TEST_F(FrameTest, SealedFrameReplayRules) {
    const SealedCase cases[] = {
        {"in order", {{0, 0}, {1, 1}, {2, 2}}, false, nullptr},
        {"replayed byte for byte", {{0, 0}}, true, "frame seq rolled back (replay)"},
        {"fresh sequence, old counter",
         {{0, 0}, {1, 0}},
         false,
         "control frame nonce reused or out of order (replay)"},
        {"skipped counter", {{0, 1}}, false, "control frame nonce reused or out of order (replay)"},
        {"counter gap later on",
         {{0, 0}, {1, 2}},
         false,
         "control frame nonce reused or out of order (replay)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context local;
        auto channels = testing::make_channel_pair(local, kSid, kSid);
        auto keys = test_control_keys();
        // Only the reader is secured. As responder it opens with the initiator's sending key,
        // which is why the frames below are sealed with initiator_to_responder.
        ASSERT_TRUE(channels.second.secure(keys, Role::Responder));
        Bytes wire;
        Bytes first;
        for (const auto& [seq, counter] : c.frames) {
            auto bytes = raw_frame(FrameType::Ack, kSid, seq,
                                   sealed_payload(keys.initiator_to_responder, counter, {1, 2}));
            if (first.empty()) {
                // Kept so the repeat matches in both sequence and counter; the expected text shows
                // that the sequence is refused first.
                first = bytes;
            }
            wire.insert(wire.end(), bytes.begin(), bytes.end());
        }
        std::size_t count = c.frames.size();
        if (c.repeat_bytes) {
            wire.insert(wire.end(), first.begin(), first.end());
            ++count;
        }
        auto [w, r] = run_all(local, write_raw(channels.first, wire),
                              read_frames(channels.second, count, true));
        w.get();
        const auto log = r.get();
        if (c.last_error) {
            // The count already includes the repeated frame, so again only the last read may fail.
            EXPECT_EQ(log.payloads.size(), count - 1);
            EXPECT_EQ(log.error, std::string(c.last_error));
        } else {
            EXPECT_EQ(log.payloads, std::vector<Bytes>(count, Bytes{1, 2}));
            EXPECT_FALSE(log.error) << *log.error;
        }
    }
}

// Three different defects must give the same error text: the key of the other direction, one
// changed bit, and a payload too short to hold even the nonce.
TEST_F(FrameTest, SealedPayloadsThatDoNotOpen) {
    secure_both();
    auto wrong_direction = sealed_payload(keys().responder_to_initiator, 0, {5});
    auto tampered = sealed_payload(keys().initiator_to_responder, 0, {5});
    // The last byte belongs to the authentication tag, so nonce and ciphertext stay intact.
    tampered.back() ^= 0x01;
    // 11 bytes, one short of the 12-byte nonce.
    const Bytes too_short = {0, 0, 0, 0, 'C', 'R', 'V', 'N', 0, 0, 0};
    const Bytes* payloads[] = {&wrong_direction, &tampered, &too_short};
    for (const Bytes* payload : payloads) {
        // A new pair each time lets every payload arrive as the first frame, with sequence 0 and
        // counter 0, so no replay check can fail in its place.
        asio::io_context local;
        auto channels = testing::make_channel_pair(local, kSid, kSid);
        ASSERT_TRUE(channels.second.secure(keys(), Role::Responder));
        auto [w, r] =
            run_all(local, write_raw(channels.first, raw_frame(FrameType::Ack, kSid, 0, *payload)),
                    read_frames(channels.second, 1, true));
        w.get();
        EXPECT_EQ(r.get().error, std::string("control frame aead open failed"));
    }
}

TEST_F(FrameTest, EachDirectionHasItsOwnControlKey) {
    secure_both();
    // Both ends seal their first frame with counter 0 and the same plaintext:
    // with one shared key the two nonces, and so the key streams, would collide.
    auto capture = [&]() -> asio::awaitable<std::pair<Bytes, Bytes>> {
        auto from_a = write_control_frame(a, FrameType::Ack, Bytes(16, 0x42));
        [[maybe_unused]] auto from_a_done = co_await std::move(from_a);
        auto from_b = write_control_frame(b, FrameType::Ack, Bytes(16, 0x42));
        [[maybe_unused]] auto from_b_done = co_await std::move(from_b);
        // read_frame leaves the payload sealed even on a secured channel, which gives the test the
        // bytes as sent.
        auto at_b = read_frame(b);
        auto sealed_by_a = co_await std::move(at_b);
        auto at_a = read_frame(a);
        auto sealed_by_b = co_await std::move(at_a);
        co_return std::pair{sealed_by_a->payload(), sealed_by_b->payload()};
    };
    const auto [by_a, by_b] = run_one(io, capture());
    ASSERT_EQ(by_a.size(), 16u + crypto::kSealOverhead);
    // The first 12 bytes are the nonce. They are equal on both sides, so with equal plaintext the
    // difference checked next must come from the keys.
    EXPECT_EQ(Bytes(by_a.begin(), by_a.begin() + 12), Bytes(by_b.begin(), by_b.begin() + 12));
    EXPECT_NE(by_a, by_b);

    const auto i2r = keys().initiator_to_responder.view();
    const auto r2i = keys().responder_to_initiator.view();
    // Each key opens its own direction and refuses the other, which ties the two key names to the
    // roles given in secure_both.
    EXPECT_TRUE(crypto::open(i2r, by_a));
    EXPECT_FALSE(crypto::open(r2i, by_a));
    EXPECT_TRUE(crypto::open(r2i, by_b));
    EXPECT_FALSE(crypto::open(i2r, by_b));
}

TEST_F(FrameTest, SealedOperationsBeforeTheHandshakeReadNothing) {
    auto attempt = [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
        // Neither end has been secured here, so this write must be refused before anything is
        // sent.
        auto send = write_control_frame(a, FrameType::Ack, Bytes{1});
        auto sent = co_await std::move(send);
        // A plain frame is waiting; the refused sealed read must leave it there.
        auto plain = write_frame(a, FrameType::Hello, Bytes{7});
        [[maybe_unused]] auto plain_done = co_await std::move(plain);
        auto receive = read_control_frame(b);
        auto received = co_await std::move(receive);
        // If the refused read had consumed any bytes, this read would start in the middle of the
        // frame and fail.
        auto next = read_frame(b);
        auto frame = co_await std::move(next);
        EXPECT_TRUE(frame && frame->payload() == Bytes{7});
        co_return std::pair{sent.error().to_string(), received.error().to_string()};
    };
    const auto [write_error, read_error] = run_one(io, attempt());
    EXPECT_EQ(write_error, "control cipher not enabled (AuthVerify not completed)");
    EXPECT_EQ(read_error, "control cipher not enabled (AuthVerify not completed)");
    EXPECT_EQ(a.next_send_sequence(), 1u);  // the refused sealed write spent no sequence
}

TEST_F(FrameTest, OversizedPayloadIsRefusedBeforeItIsRead) {
    // The header announces one byte over the limit and no payload follows; the
    // connection stays open, so a reader that waited for the payload would hang.
    auto header = raw_frame(FrameType::Data, kSid, 0, {});
    // The length is the last field of the 31-byte header, in bytes 27 to 30, highest byte first.
    // With a limit of 1 MiB the announced 1048577 is written as 00 10 00 01.
    const std::uint32_t announced = proto::Frame::kMaxPayload + 1;
    header[27] = static_cast<std::uint8_t>(announced >> 24);
    header[28] = static_cast<std::uint8_t>(announced >> 16);
    header[29] = static_cast<std::uint8_t>(announced >> 8);
    header[30] = static_cast<std::uint8_t>(announced);
    auto [w, r] = run_all(io, write_raw(a, header), read_frames(b, 1, false));
    w.get();
    EXPECT_EQ(r.get().error, std::string("payload too large"));
    // The refused frame leaves no trace in the receive sequence.
    EXPECT_FALSE(b.last_received_sequence());
}

TEST_F(FrameTest, OversizedWritesAreRefusedAndSpendTheirSequence) {
    // One byte over the limit is the smallest size that must be refused; the first test sends the
    // limit itself with success.
    const Bytes too_big(proto::Frame::kMaxPayload + 1);
    auto attempt = [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> errors;
        auto plain = write_frame(a, FrameType::Data, too_big);
        auto r1 = co_await std::move(plain);
        errors.push_back(r1 ? "ok" : r1.error().to_string());
        auto data = write_data_frame(a, FrameType::Data, too_big);
        auto r2 = co_await std::move(data);
        errors.push_back(r2 ? "ok" : r2.error().to_string());
        co_return errors;
    };
    EXPECT_EQ(run_one(io, attempt()),
              (std::vector<std::string>{"payload too large", "payload too large"}));
    // Each refused write used up a number, unlike a sealed write refused for want of a cipher,
    // which uses none. The receiver accepts such gaps.
    EXPECT_EQ(a.next_send_sequence(), 2u);
}

// A stream cut in the header, cut in the payload or closed at once must give the same Eof error;
// the cases differ in what the reader remembers afterwards.
TEST_F(FrameTest, StreamEndingInsideAFrameIsEndOfFile) {
    struct Case {
        const char* name;
        std::size_t bytes_sent;  // of a frame with a 10-byte payload (41 bytes)
        bool sequence_spent;
    };
    const Case cases[] = {
        {"after 20 header bytes", 20, false},
        {"inside the payload", 35, true},
        {"before anything", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context local;
        auto channels = testing::make_channel_pair(local, kSid, kSid);
        auto frame = raw_frame(FrameType::Hello, kSid, 4, Bytes(10, 1));
        // Cuts the finished frame, so its header still announces the full 10-byte payload.
        frame.resize(c.bytes_sent);
        auto write_then_close = [&]() -> asio::awaitable<void> {
            auto op = session::write_all(channels.first.stream(), frame);
            [[maybe_unused]] auto op_done = co_await std::move(op);
            // Closing after the write is what ends the wait: the reader first gets the bytes sent
            // and then the end of the stream.
            channels.first.close();
        };
        auto read = [&]() -> asio::awaitable<std::optional<SessionError>> {
            auto op = read_frame(channels.second);
            auto got = co_await std::move(op);
            if (got) {
                // An empty result stands for a frame that was read, which the check after the run
                // treats as a failure.
                co_return std::nullopt;
            }
            co_return got.error();
        };
        auto [w, r] = run_all(local, write_then_close(), read());
        w.get();
        const auto error = r.get();
        ASSERT_TRUE(error);
        // Has to hold before io_error() is dereferenced below, so it stops the test on failure.
        ASSERT_EQ(error->kind(), SessionError::Kind::Io);
        EXPECT_EQ(error->io_error()->kind, session::IoError::Kind::Eof);
        EXPECT_EQ(error->to_string(), error->io_error()->text);
        // The sequence counts as received once the header is complete: 35 bytes hold all 31 of the
        // header and 4 of the payload, while 20 do not reach its end.
        EXPECT_EQ(channels.second.last_received_sequence().has_value(), c.sequence_spent);
        // What came of a header cut by the end is kept; a cut payload is not.
        const std::size_t kept = c.bytes_sent < proto::FrameHeader::kSize ? c.bytes_sent : 0;
        EXPECT_EQ(Bytes(channels.second.unfinished_header().begin(),
                        channels.second.unfinished_header().end()),
                  Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(kept)));
    }
}

// Sends with the sealing call but receives with the plain one, so the payload can be examined as
// it travels.
TEST_F(FrameTest, ControlFrameLayoutOnTheWire) {
    secure_both();
    auto exchange = [&]() -> asio::awaitable<std::optional<proto::Frame>> {
        auto send = write_control_frame(a, FrameType::FileOffer, Bytes{1, 2, 3});
        [[maybe_unused]] auto send_done = co_await std::move(send);
        auto receive = read_frame(b);
        auto frame = co_await std::move(receive);
        co_return std::move(*frame);
    };
    const auto received = run_one(io, exchange());
    ASSERT_TRUE(received);
    const auto& frame = *received;
    // nonce (counter 0 | "CRVN" | 0) | 3 bytes ciphertext | 16-byte tag
    ASSERT_EQ(frame.payload().size(), 3u + crypto::kSealOverhead);
    const auto nonce = proto::control_nonce(0);
    // Compares only the leading nonce bytes, as the range ends with the nonce.
    EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), frame.payload().begin()));
    // Frame type and session id sit in the header and stay readable without opening the payload.
    EXPECT_EQ(frame.frame_type(), FrameType::FileOffer);
    EXPECT_EQ(frame.session_id(), kSid);
}

}  // namespace
}  // namespace crvn::frame
