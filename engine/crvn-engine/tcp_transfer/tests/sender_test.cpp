// The sender against a receiver played by hand: which chunks go out for a
// FileAccept, how Acks are read, time-outs, flags and read failures.

#include <crvn/tcp_transfer/sender.h>
#include <crvn/tcp_transfer/source_pool.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "scripted_peer.h"
#include "transfer_support.h"

namespace crvn::tcp_transfer {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using proto::FrameType;

// What the scripted receiver saw.
struct Seen {
    std::optional<proto::FileOfferBody> offer;
    // In order of arrival, repeats included. Its size before a Data frame is added is that frame's
    // position in the run, which refuse_at and silent_from count by.
    std::vector<std::uint32_t> indices;
    std::vector<std::size_t> lengths;
    // Stays true when no Data frame arrives; turns false for good on one wrong hash, or when a
    // Data payload cannot be opened or decoded.
    bool hashes_match = true;
    // Set only from a Complete that opens and decodes, so an empty value covers both no Complete
    // and an unreadable one.
    std::optional<proto::CompleteBody> complete;
};

// The reply to the one Data frame that refuse_at picks out. WrongFrame sends an otherwise good Ack
// body under the type Complete, ShortBody cuts the body to 5 bytes, and Nothing reads on without
// replying.
enum class AckWith { Accept, Refuse, WrongFrame, ShortBody, Nothing };

struct ReceiverPlan {
    // The answer to the offer; none: the receiver's own FileAccept with an
    // all-clear bitmap of the offer's chunk count.
    std::optional<std::pair<FrameType, Bytes>> answer;
    AckWith ack = AckWith::Accept;
    // Index put into every accepting Ack; none: the Data frame's own.
    std::optional<std::uint32_t> ack_index;
    // Refuse the Data frame with this position in the run (0 = the first).
    std::optional<std::size_t> refuse_at;
    // Sets this flag once the FileAccept is out.
    session::SharedFlag raise_after_accept;
    // No Ack at all from the Data frame with this position in the run on.
    std::optional<std::size_t> silent_from;
};

// Opens a sealed control frame read as a plain frame (the Complete).
std::optional<Bytes> open_control(const proto::Frame& frame) {
    auto keys = crypto::derive_control_keys(test_session_key());
    auto opened = crypto::open(keys->initiator_to_responder.view(), frame.payload());
    if (!opened) {
        return std::nullopt;
    }
    return *opened;
}

// Reads the offer, answers it, then handles one Data frame at a time until a Complete, an
// unexpected frame or the end of the channel. Findings go into seen as they happen, so a run cut
// short still shows how far it got; the caller must keep ch and seen alive until the coroutine
// ends.
asio::awaitable<void> play_receiver(frame::FramedChannel& ch, Seen& seen, ReceiverPlan plan) {
    auto offer_op = next_control(ch);
    auto offer_frame = co_await std::move(offer_op);
    if (!offer_frame) {
        co_return;
    }
    seen.offer = proto::FileOfferBody::decode(offer_frame->payload());
    if (!seen.offer) {
        co_return;
    }
    Bytes answer;
    FrameType answer_type = FrameType::FileAccept;
    if (plan.answer) {
        answer_type = plan.answer->first;
        answer = plan.answer->second;
    } else {
        proto::FileAcceptBody accept;
        accept.file_id = seen.offer->file_id;
        accept.accepted = true;
        accept.bitmap = proto::ChunkBitmap::create(seen.offer->chunk_count);
        answer = *accept.encode();
    }
    auto send = send_control(ch, answer_type, answer);
    if (!co_await std::move(send)) {
        co_return;
    }
    if (plan.raise_after_accept) {
        // Raised only after the answer was sent and before the first Data frame is read, so the
        // sender already has a valid FileAccept when the flag changes.
        plan.raise_after_accept->store(true);
    }
    const auto file_key = file_key_for(seen.offer->file_id);
    for (;;) {
        // Data is sealed under the file key and Complete under the control key, so frames are read
        // unopened here and the type picks the key.
        auto read = next_plain(ch);
        auto frame = co_await std::move(read);
        if (!frame) {
            co_return;
        }
        if (frame->frame_type() == FrameType::Complete) {
            if (auto plain = open_control(*frame)) {
                seen.complete = proto::CompleteBody::decode(*plain);
            }
            co_return;
        }
        if (frame->frame_type() != FrameType::Data) {
            co_return;
        }
        auto plain = crypto::open(file_key.view(), frame->payload());
        auto body = plain ? proto::DataBody::decode(*plain) : std::nullopt;
        if (!body) {
            seen.hashes_match = false;
            co_return;
        }
        const std::size_t position = seen.indices.size();
        seen.indices.push_back(body->index);
        seen.lengths.push_back(body->data.size());
        seen.hashes_match = seen.hashes_match && crypto::sha256(body->data) == body->hash;

        const bool refuse = plan.refuse_at == position;
        // silent_from needs the test for a value: an empty optional orders below every number, so
        // a bare position >= silent_from would be true from the first frame. The comparison with
        // refuse_at needs none, since an empty optional equals no number.
        const bool silent = plan.silent_from && position >= *plan.silent_from;
        const AckWith how = silent ? AckWith::Nothing : refuse ? plan.ack : AckWith::Accept;
        if (how == AckWith::Nothing) {
            continue;
        }
        // WrongFrame and ShortBody keep the accepting flag, so that only the frame type or the
        // length is wrong in them.
        proto::AckBody ack{seen.offer->file_id, plan.ack_index.value_or(body->index),
                           how != AckWith::Refuse};
        const auto encoded = ack.encode();
        Bytes payload(encoded.begin(), encoded.end());
        FrameType type = FrameType::Ack;
        if (how == AckWith::WrongFrame) {
            type = FrameType::Complete;
        } else if (how == AckWith::ShortBody) {
            payload.resize(5);
        }
        auto reply = send_control(ch, type, payload);
        if (!co_await std::move(reply)) {
            co_return;
        }
    }
}

// Copies share the pause and cancel flags, since those are shared pointers; each SendSetup built
// afresh gets its own pair.
struct SendSetup {
    // Added to the real size of the source, so the sender is told of bytes the file does not have:
    // 50 bytes on disk and a delta of 10 claim 60.
    std::uint64_t claimed_size_delta = 0;
    std::optional<proto::Digest> prefetched;
    std::string name = "file.bin";
    std::string tag;
    Duration base_ack_timeout = 1s;
    Duration accept_timeout = kAcceptTimeout;
    Duration idle_timeout = kIdleTimeout;
    Duration final_ack_timeout = kFinalAckTimeout;
    session::SharedFlag pause = flag();
    session::SharedFlag cancel = flag();
    std::optional<FileSendProgress> progress;
};

struct SendOutcome {
    // A default value would read as success, so the result starts as an error and turns ok only
    // when send_file says so.
    TransferResult<void> result = std::unexpected(TransferError::canceled());
    Seen seen;
    SendStats stats;
};

// Sends `source` to the scripted receiver; the sender's channel closes when
// it fails, as the outbound session would drop it.
SendOutcome send_against(const fs::path& source, ReceiverPlan plan, SendSetup setup = {}) {
    asio::io_context io;
    auto channels = secured_pair(io);
    const auto key = test_session_key();
    ReadFd fd(source);
    SendOutcome out;
    // The coroutine reaches its captures through this closure object, so the lambda has to be a
    // named local. Like the channels, the key and the descriptor it refers to, it lives until
    // run_all has returned.
    auto send = [&]() -> asio::awaitable<void> {
        OutgoingFile file;
        file.fd = fd.get();
        file.name = setup.name;
        file.offer_tag = setup.tag;
        file.size = fs::file_size(source) + setup.claimed_size_delta;
        file.file_id = test_file_id(7);
        file.prefetched_digest = setup.prefetched;
        SendOptions options;
        options.accept_timeout = setup.accept_timeout;
        options.idle_timeout = setup.idle_timeout;
        options.final_ack_timeout = setup.final_ack_timeout;
        options.stats = &out.stats;
        auto op = send_file(setup.base_ack_timeout, setup.progress, channels.first, key,
                            std::move(file), setup.pause, setup.cancel, options);
        out.result = co_await std::move(op);
        // Done after a success as well. On a failure this close is what ends the receiver's
        // pending read; without it run_all would wait for a frame that never comes.
        channels.first.close();
    };
    crvn::testing::run_all(io, send(), play_receiver(channels.second, out.seen, std::move(plan)));
    return out;
}

std::vector<std::uint32_t> range(std::uint32_t n) {
    std::vector<std::uint32_t> v(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        v[i] = i;
    }
    return v;
}

// A FileAccept for the file id that send_against offers. Set bits mark chunks the receiver holds,
// which the sender then leaves out. The number of bits may differ from the offer's chunk count,
// which the bitmap length cases rely on.
Bytes accept_body(std::uint32_t bits, const std::vector<std::uint32_t>& held,
                  bool accepted = true) {
    proto::FileAcceptBody accept;
    accept.file_id = test_file_id(7);
    accept.accepted = accepted;
    accept.bitmap = proto::ChunkBitmap::create(bits);
    for (const auto i : held) {
        accept.bitmap.set(i);
    }
    return *accept.encode();
}

TEST(Sender, TheFileAcceptDecidesWhichChunksGoOut) {
    ScratchDir dir;
    const auto source = dir / "source.bin";
    // With 65,536-byte chunks this is 591,058 bytes: nine full chunks and a tenth of 1,234 bytes,
    // hence 10 bits in a fitting bitmap.
    const auto digest = write_pattern_file(source, 9 * kChunk + 1234, 31);
    struct Case {
        const char* name;
        std::pair<FrameType, Bytes> answer;
        std::vector<std::uint32_t> sent;
        const char* result;
    };
    std::vector<std::uint32_t> all_but_3_and_7 = {0, 1, 2, 4, 5, 6, 8, 9};
    const Case cases[] = {
        {"a fresh receiver", {FrameType::FileAccept, accept_body(10, {})}, range(10), "ok"},
        {"a receiver holding every chunk",
         {FrameType::FileAccept, accept_body(10, range(10))},
         {},
         "ok"},
        {"a receiver missing chunks 3 and 7",
         {FrameType::FileAccept, accept_body(10, all_but_3_and_7)},
         {3, 7},
         "ok"},
        {"a declining receiver",
         {FrameType::FileAccept, accept_body(0, {}, false)},
         {},
         "rejected"},
        {"a bitmap one bit too long",
         {FrameType::FileAccept, accept_body(11, {})},
         {},
         "protocol: accept bitmap"},
        {"a bitmap one bit too short",
         {FrameType::FileAccept, accept_body(9, {})},
         {},
         "protocol: accept bitmap"},
        {"another frame", {FrameType::Ack, accept_body(10, {})}, {}, "protocol: expect accept"},
        {"a body that does not decode",
         {FrameType::FileAccept, Bytes(3)},
         {},
         "protocol: accept decode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverPlan plan;
        plan.answer = c.answer;

        const auto out = send_against(source, plan);

        EXPECT_EQ(text(out.result), c.result);
        ASSERT_TRUE(out.seen.offer);
        EXPECT_EQ(out.seen.offer->sha256, digest);
        EXPECT_EQ(out.seen.offer->chunk_count, 10u);
        EXPECT_EQ(out.seen.indices, c.sent);
        EXPECT_TRUE(out.seen.hashes_match);
        // Complete is due exactly when the file ends well, which includes the receiver that holds
        // every chunk and gets no Data frame at all.
        EXPECT_EQ(out.seen.complete.has_value(), std::string(c.result) == "ok");
        if (out.seen.complete) {
            EXPECT_EQ(out.seen.complete->sha256, digest);
            EXPECT_EQ(out.seen.complete->file_id, test_file_id(7));
        }
    }
}

TEST(Sender, EmptyFileGoesStraightToComplete) {
    ScratchDir dir;
    const auto source = dir / "empty.bin";
    write_pattern_file(source, 0);

    const auto out = send_against(source, {});

    ASSERT_TRUE(out.result) << text(out.result);
    ASSERT_TRUE(out.seen.offer);
    EXPECT_EQ(out.seen.offer->chunk_count, 0u);
    EXPECT_EQ(out.seen.offer->sha256, crypto::sha256({}));
    EXPECT_TRUE(out.seen.indices.empty());
    ASSERT_TRUE(out.seen.complete);
    EXPECT_EQ(out.seen.complete->sha256, crypto::sha256({}));
}

TEST(Sender, AcksOtherThanAnAcceptingOneEndTheFile) {
    ScratchDir dir;
    const auto source = dir / "source.bin";
    write_pattern_file(source, 3 * kChunk, 32);
    struct Case {
        AckWith ack;
        const char* result;
    };
    const Case cases[] = {
        {AckWith::Refuse, "chunk hash"},
        {AckWith::WrongFrame, "protocol: expect ack"},
        {AckWith::ShortBody, "protocol: ack decode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        ReceiverPlan plan;
        plan.ack = c.ack;
        plan.refuse_at = 0;

        const auto out = send_against(source, plan);

        EXPECT_EQ(text(out.result), c.result);
        EXPECT_FALSE(out.seen.complete);
    }
}

TEST(Sender, TheAcksIndexOnlySizesTheAcknowledgedBytes) {
    // 65,537 bytes: the last chunk carries one byte. The receiver answers the
    // first Data frame naming that chunk, then refuses the second, so the
    // progress stops at what the Acks acknowledged.
    ScratchDir dir;
    const auto source = dir / "source.bin";
    write_pattern_file(source, kChunk + 1, 33);
    auto session = session::TransferSession::create("peer", false);
    SendSetup setup;
    // 100 bytes count as done before this file, and the total is 100 + 65,537 = 65,637.
    setup.progress = FileSendProgress{100,     100 + kChunk + 1, flag(),
                                      session, nullptr,          std::chrono::steady_clock::now()};
    ReceiverPlan plan;
    plan.ack_index = 1;
    plan.ack = AckWith::Refuse;
    plan.refuse_at = 1;

    const auto out = send_against(source, plan, setup);

    EXPECT_EQ(text(out.result), "chunk hash");
    // The index in the Ack does not steer the sending: chunk 0 goes out in full and chunk 1
    // follows.
    EXPECT_EQ(out.seen.lengths, (std::vector<std::size_t>{kChunk, 1}));
    // 100 from before plus 1 for chunk 1, which the first Ack named. Sized by the chunk actually
    // sent first, it would be 100 + 65,536 = 65,636. The refused second frame adds nothing.
    EXPECT_EQ(session->bytes_done.load(), 101u);
    EXPECT_EQ(session->chunks_done.load(), 1u);
    EXPECT_EQ(session->chunks_total.load(), 2u);
}

// Only a receiver that sends nothing at all for the idle limit has stopped;
// the Ack of the last chunk has a limit of its own, since the receiver sends
// it once the whole file is on its disk.
TEST(Sender, ASilentReceiverTimesOut) {
    ScratchDir dir;
    const auto source = dir / "source.bin";
    write_pattern_file(source, 3 * kChunk, 34);
    // With silence from the second Data frame on, chunk 1 is the last chunk here but a middle one
    // in the three-chunk file, so each file meets a different limit.
    const auto two_chunks = dir / "two.bin";
    write_pattern_file(two_chunks, 2 * kChunk, 34);
    struct Case {
        const char* name;
        fs::path source;
        Duration idle;
        Duration final_ack;
        // What went out before the end; none where a busy machine may end
        // the short idle limit before the first Ack.
        std::optional<std::uint64_t> frames;
    };
    // The limit that must not decide stays long: a wait under it would not end.
    const Case cases[] = {
        {"silent while Data frames are due", source, 20ms, 1h, std::nullopt},
        {"no Ack of the last chunk within its limit", two_chunks, 1h, 20ms, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverPlan silent;
        silent.silent_from = 1;
        SendSetup setup;
        setup.base_ack_timeout = 20ms;
        setup.idle_timeout = c.idle;
        setup.final_ack_timeout = c.final_ack;
        const auto out = send_against(c.source, silent, setup);
        EXPECT_EQ(text(out.result), "idle timeout: peer stopped responding");
        if (c.frames) {
            EXPECT_EQ(out.stats.data_frames, *c.frames);
            EXPECT_EQ(out.stats.acks, 1u);
        }
        // Holds for both rows: the short idle limit may run out before the first Ack is read,
        // leaving 0.
        EXPECT_LE(out.stats.acks, 1u);
    }
    {
        SCOPED_TRACE("no FileAccept within the time-out");
        asio::io_context io;
        auto channels = secured_pair(io);
        ReadFd fd(source);
        TransferResult<void> result;
        auto send = [&]() -> asio::awaitable<void> {
            OutgoingFile file;
            file.fd = fd.get();
            file.size = 2 * kChunk;
            SendOptions options;
            options.accept_timeout = 20ms;
            // The coroutine keeps a reference to the key: a named local, not a temporary.
            const auto key = test_session_key();
            auto op = send_file(1s, std::nullopt, channels.first, key, std::move(file), flag(),
                                flag(), options);
            result = co_await std::move(op);
            channels.first.close();
        };
        // Nobody reads the second channel; it stays open, so the sender meets silence and not a
        // closed connection.
        crvn::testing::run_all(io, send());
        EXPECT_EQ(text(result), "idle timeout: peer stopped responding");
    }
}

TEST(Sender, CancelStopsBeforeTheNextDataFrameEvenWhilePaused) {
    ScratchDir dir;
    const auto source = dir / "source.bin";
    write_pattern_file(source, 3 * kChunk, 35);
    struct Case {
        const char* name;
        bool paused;
        bool cancel_at_start;
    };
    const Case cases[] = {
        {"cancelled before the start", false, true},
        {"paused, then cancelled once the FileAccept is out", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SendSetup setup;
        // Being paused makes the second row certain: an unpaused sender could write a Data frame
        // before the receiver raises cancel.
        setup.pause = flag(c.paused);
        setup.cancel = flag(c.cancel_at_start);
        ReceiverPlan plan;
        if (!c.cancel_at_start) {
            plan.raise_after_accept = setup.cancel;
        }

        const auto out = send_against(source, plan, setup);

        EXPECT_EQ(text(out.result), "canceled");
        // A cancel raised before the start still lets the offer out; it takes effect before the
        // first Data frame.
        EXPECT_TRUE(out.seen.offer);
        EXPECT_TRUE(out.seen.indices.empty());
        EXPECT_EQ(out.stats.data_frames, 0u);
    }
}

TEST(Sender, ReadAndOfferFailuresEndTheFile) {
    ScratchDir dir(sparse_friendly_base());
    const auto small = dir / "small.bin";
    write_pattern_file(small, 50, 36);
    const auto large = dir / "large.bin";
    {
        // The temporary stream creates the file and closes it at once, since resize_file needs an
        // existing one. Growing it this way leaves a hole that reads as zeros, so the bulk is
        // never written.
        std::ofstream(large, std::ios::binary | std::ios::trunc);
        fs::resize_file(large, kInMemoryLimit + 1);
    }
    struct Case {
        const char* name;
        fs::path source;
        SendSetup setup;
        const char* result;
        bool offered;
        std::size_t frames;
    };
    SendSetup short_small;
    short_small.claimed_size_delta = 10;
    SendSetup short_large;
    // By the chunk counts in the table, the file holds 1024 chunks of 65,536 bytes plus 1 byte.
    // The claim adds one more chunk, making 1026 in all; reading chunk 1024 then finds 1 byte
    // where 65,536 are due, after 1024 Data frames went out.
    short_large.claimed_size_delta = kChunk;
    // With a digest given up front the offer does go out in this row; the small file's short read
    // comes before any offer.
    short_large.prefetched = proto::Digest{};
    SendSetup long_name;
    long_name.name = std::string(65536, 'n');
    SendSetup long_tag;
    long_tag.tag = std::string(256, 't');
    const Case cases[] = {
        {"a small file shorter than its size", small, short_small, "failed to fill whole buffer",
         false, 0},
        // Chunks 0 .. 1023 are there, chunk 1024 only in part, 1025 not at all.
        {"a large file shorter than its size", large, short_large, "failed to fill whole buffer",
         true, 1024},
        {"a name too long for the offer", small, long_name, "protocol: offer", false, 0},
        {"an offer tag too long", small, long_tag, "protocol: offer", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = send_against(c.source, {}, c.setup);
        EXPECT_EQ(text(out.result), c.result);
        EXPECT_EQ(out.seen.offer.has_value(), c.offered);
        // Counted where they were written: frames still in flight when the
        // sender drops the connection may never reach the receiver.
        EXPECT_EQ(out.stats.data_frames, c.frames);
        EXPECT_FALSE(out.seen.complete);
    }
}

// A job on the source pool never waits behind one that its disk holds up,
// however many are held: each held call keeps a thread of its own.
TEST(SourcePool, AJobNeverWaitsBehindHeldOnes) {
    SourcePool pool;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> held{0};
    for (int i = 0; i < 3; ++i) {
        // Each job has its own copy of released, so it can wait on it whatever happens to the
        // local; held is captured by reference, which the loop at the end of the test allows for.
        pool.post([released, &held] {
            held.fetch_add(1);
            released.wait();
        });
    }
    std::promise<void> ran;
    auto done = ran.get_future();
    pool.post([&ran] { ran.set_value(); });
    done.wait();  // a hang here is the fault
    // One thread for each of the three held jobs and one for the last job. Checked before the
    // release, since a freed thread could be reused and the count would then show nothing.
    EXPECT_GE(pool.threads(), 4u);
    release.set_value();
    // A job touches held before it waits, so once the count is 3 no job refers to this local any
    // more.
    while (held.load() < 3) {
        std::this_thread::yield();
    }
}

}  // namespace
}  // namespace crvn::tcp_transfer
