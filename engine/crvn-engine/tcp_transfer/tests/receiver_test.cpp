// The receiver against a sender played by hand: faulty and hostile frames,
// the completion checks, time-outs and flags, and what stays on disk.

#include <crvn/tcp_transfer/offer.h>
#include <crvn/tcp_transfer/receiver.h>
#include <crvn/transfer_hub/hub_shared.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "scripted_peer.h"
#include "transfer_support.h"

namespace crvn::tcp_transfer {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using proto::FrameType;

// Holds what both ends saw in one run: the receiver's own result, and the FileAccept as the
// scripted sender read it. The result starts as canceled, so a run that never assigns it cannot
// pass for a success.
struct Outcome {
    TransferResult<fs::path> result = std::unexpected(TransferError::canceled());
    // Filled in by the script, not by the receiver; it stays empty when no FileAccept came back,
    // which is how a test tells a refused offer from a file that failed later.
    std::optional<proto::FileAcceptBody> accept;
};

// What a test may vary about a receive. The defaults give separate pause and cancel flags, no
// progress reporting and the stock options.
struct ReceiveSetup {
    session::SharedFlag pause = flag();
    session::SharedFlag cancel = flag();
    std::optional<InboundProgress> progress;
    ReceiveOptions options;
};

using Script = std::function<asio::awaitable<void>(frame::FramedChannel&, Outcome&)>;

// Reads the offer the scripted sender makes, as the inbound session does, and
// receives it; the receiver's channel closes when it fails, as the session
// would drop it. However the receive ends (an exception included), its
// channel is closed then, so a script still reading sees the line end instead
// of waiting for ever; an exception on either side fails the test.
Outcome receive_against(const fs::path& target, Script script, ReceiveSetup setup = {}) {
    // Declared before the channels because locals are destroyed in reverse order, and the channels
    // are built on this context.
    asio::io_context io;
    auto channels = secured_pair(io);
    const auto key = test_session_key();
    Outcome outcome;
    struct CloseAtEnd {
        frame::FramedChannel& channel;
        ~CloseAtEnd() { channel.close(); }
    };
    auto receive = [&]() -> asio::awaitable<void> {
        // Declared first in the coroutine, so it is destroyed last: the channel closes only after
        // the offer and the receive operation below are gone, and the early co_return passes
        // through it too.
        const CloseAtEnd close_at_end{channels.second};
        auto read = read_offer(channels.second);
        auto offer = co_await std::move(read);
        if (!offer) {
            // A fault in the offer lands in the same result as a fault in the transfer, so tests
            // compare one error text wherever the receive stopped.
            outcome.result = std::unexpected(std::move(offer.error()));
            co_return;
        }
        auto op = receive_file(channels.second, key, *offer, target, setup.progress, setup.pause,
                               setup.cancel, setup.options);
        outcome.result = co_await std::move(op);
    };
    auto play = [&]() -> asio::awaitable<void> {
        // A coroutine lambda reaches its captures through its closure object. `script`, `receive`
        // and `play` are all held by this function, which does not return before the run is over,
        // so those captures stay valid across every suspension.
        auto op = script(channels.first, outcome);
        co_await std::move(op);
    };
    auto [received, played] = crvn::testing::run_all(io, receive(), play());
    // The receiver's side is collected first, so if both sides threw, the test reports the
    // receiver's exception.
    received.get();
    played.get();
    return outcome;
}

// A sender that offers, takes the FileAccept and then sends `frames` Data
// frames built by `make` (index of the frame in the run), reading an Ack
// after each; it stops at the first frame without an accepting Ack.
struct DataScript {
    proto::FileOfferBody offer;
    // Returns the frame type with its payload. A Data payload must already be sealed, while one of
    // another type goes out as it is. It may be empty when `frames` is 0, since it is then not
    // called.
    std::function<std::pair<FrameType, Bytes>(std::uint32_t)> make;
    std::uint32_t frames = 0;
    // Whether Complete follows the run; it is sent only if every frame got an accepting Ack.
    bool complete = true;
    // Replaces the offer's digest in Complete, so the two can be made to disagree.
    std::optional<proto::Digest> complete_digest;
    // Borrowed and may be null. It receives each Ack that was read, a refusing one included, and
    // has to outlive the run.
    std::vector<proto::AckBody>* acks = nullptr;
};

// A coroutine owns its copy of the script, so no closure has to outlive it.
asio::awaitable<void> play_data(frame::FramedChannel& ch, Outcome& out, DataScript s) {
    auto accept_op = offer_and_accept(ch, s.offer);
    out.accept = co_await std::move(accept_op);
    if (!out.accept) {
        co_return;
    }
    for (std::uint32_t i = 0; i < s.frames; ++i) {
        auto [type, payload] = s.make(i);
        // Only Data takes the data path; a frame of another type is written unsealed, to show that
        // the receiver turns it away by its type.
        auto write = type == FrameType::Data ? send_data(ch, std::move(payload))
                                             : send_plain(ch, type, std::move(payload));
        if (!co_await std::move(write)) {
            co_return;
        }
        auto read = next_ack(ch);
        auto ack = co_await std::move(read);
        // No Ack means that the channel closed or that another frame came. The script ends quietly
        // here, and the test learns the reason from the receiver's result.
        if (!ack) {
            co_return;
        }
        if (s.acks) {
            // Recorded before the check of `ok`, so a refusal counts: with chunk 0 accepted and
            // the second frame refused, the list holds two Acks.
            s.acks->push_back(*ack);
        }
        if (!ack->ok) {
            co_return;
        }
    }
    // Reached only when the loop ran to its end. With `frames` at 0 it follows the FileAccept
    // directly, which is the whole exchange for an empty file.
    if (s.complete) {
        auto done = send_complete(ch, s.offer.file_id,
                                  s.complete_digest ? *s.complete_digest : s.offer.sha256);
        co_await std::move(done);
    }
}

// Each call of the returned closure hands play_data a fresh copy of the script. The copy of `make`
// still refers to whatever the test captured by reference, so those locals must live until
// receive_against returns.
Script data_script(DataScript s) {
    return [s](frame::FramedChannel& ch, Outcome& out) { return play_data(ch, out, s); };
}

Bytes partial_bytes(const fs::path& target) {
    return read_file(partial_file::partial_path(target));
}

TEST(Receiver, HostileDataFramesAreRefusedWithoutWriting) {
    // Three chunks, the last of 100 bytes; chunk 0 arrives intact first, then
    // the faulty frame as the second.
    const Bytes content = pattern_bytes(2 * kChunk + 100, 21);
    // The offer has three chunks, so valid indices are 0 to 2; chunks 0 and 1 must be kChunk bytes
    // long and chunk 2 exactly 100.
    const auto offer = offer_for(content);
    const auto id = offer.file_id;
    const auto good0 = std::make_pair(FrameType::Data, sealed_data(id, 0, chunk_of(content, 0)));

    struct Case {
        const char* name;
        std::function<std::pair<FrameType, Bytes>()> fault;
        const char* error;
        // True where the receiver answers the fault with a negative Ack naming the chunk, false
        // where it ends the file without any answer.
        bool refusing_ack;
    };
    const Case cases[] = {
        {"data changed after hashing",
         [&] {
             Bytes data = chunk_of(content, 1);
             // Hashed before the flip and sealed after it, so the frame opens and decodes
             // correctly and only the chunk hash can reveal the change.
             const auto hash = crypto::sha256(data);
             data[10] ^= 0x40;
             return std::make_pair(FrameType::Data, sealed_data(id, 1, data, hash));
         },
         "chunk hash", true},
        {"ciphertext changed",
         [&] {
             Bytes sealed = sealed_data(id, 1, chunk_of(content, 1));
             // Flipped after sealing, so the frame fails authentication before its index, length
             // or hash can be looked at.
             sealed[100] ^= 1;
             return std::make_pair(FrameType::Data, sealed);
         },
         "aead", false},
        {"a body too short to decode",
         [&] {
             // Ten bytes sealed under the right file key: the frame opens, so the expected error
             // comes from decoding the body and not from the seal.
             auto sealed =
                 crypto::seal(file_key_for(id).view(), proto::control_nonce(1), Bytes(10));
             return std::make_pair(FrameType::Data, *sealed);
         },
         "protocol: data", false},
        {"index equal to the chunk count",
         [&] { return std::make_pair(FrameType::Data, sealed_data(id, 3, chunk_of(content, 1))); },
         "protocol: data index", false},
        {"the largest index",
         [&] {
             // Adding one to this index wraps to 0 in 32 bits, so a bounds check written as an
             // addition would let it through. The chunk's bytes and length are good, which leaves
             // the index as the only fault.
             return std::make_pair(FrameType::Data,
                                   sealed_data(id, 0xFFFFFFFF, chunk_of(content, 1)));
         },
         "protocol: data index", false},
        {"a middle chunk that is too short",
         [&] { return std::make_pair(FrameType::Data, sealed_data(id, 1, Bytes(100, 7))); },
         "protocol: data length", false},
        {"a last chunk that runs past the end",
         [&] { return std::make_pair(FrameType::Data, sealed_data(id, 2, Bytes(kChunk, 7))); },
         "protocol: data length", false},
        {"another frame type", [&] { return std::make_pair(FrameType::Ack, Bytes(21)); },
         "protocol: expect data", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto target = dir / "file.bin";
        std::vector<proto::AckBody> acks;
        // Two frames and no Complete: chunk 0 first, then the fault. A receiver that wrongly
        // accepted the fault would then find no Complete, so the case could not end in success.
        DataScript script{offer,
                          [&](std::uint32_t i) { return i == 0 ? good0 : c.fault(); },
                          2,
                          false,
                          std::nullopt,
                          &acks};

        const auto out = receive_against(target, data_script(script));

        EXPECT_EQ(text(out.result), c.error);
        ASSERT_GE(acks.size(), 1u);
        EXPECT_TRUE(acks[0].ok);
        // One Ack is for chunk 0. A second is expected only where the fault is answered with a
        // refusal.
        EXPECT_EQ(acks.size(), c.refusing_ack ? 2u : 1u);
        if (c.refusing_ack) {
            EXPECT_FALSE(acks[1].ok);
            EXPECT_EQ(acks[1].index, 1u);
        }
        // Chunk 0 is on disk, nothing else was written, and the side files stay.
        EXPECT_TRUE(all_side_files(target));
        // The partial file already has its full size, and what has not been written reads as
        // zeros. Comparing all of it shows that the faulty bytes landed neither at their own
        // offset nor anywhere else.
        Bytes want(content.size(), 0);
        std::copy_n(content.begin(), kChunk, want.begin());
        EXPECT_EQ(partial_bytes(target), want);
        EXPECT_FALSE(present(target));
    }
}

TEST(Receiver, CompletionIsCheckedAgainstBothDigests) {
    const Bytes content = pattern_bytes(kChunk + 5, 22);
    auto offer = offer_for(content);
    auto wrong = offer.sha256;
    // One flipped bit is enough for a mismatch. This digest is used once in the Complete and once
    // in the offer, to show that agreement with just one of them does not finish the file.
    wrong[0] ^= 1;
    auto offer_wrong = offer;
    offer_wrong.sha256 = wrong;

    struct Case {
        const char* name;
        proto::FileOfferBody offer;
        std::optional<proto::Digest> complete_digest;
        std::optional<std::pair<FrameType, Bytes>> instead_of_complete;
        const char* error;
        // A wrong content hash discards the partial file and its record, as resuming from them
        // would only lead to the same mismatch. A protocol fault at the end leaves them, since the
        // chunks on disk may still be good.
        bool side_files_stay;
    };
    // In the third case the Complete carries the true digest and only the offer is wrong, so
    // checking the file against the Complete alone would accept it.
    const Case cases[] = {
        {"both match", offer, std::nullopt, std::nullopt, "ok", false},
        {"the Complete's digest differs", offer, wrong, std::nullopt, "content hash", false},
        {"the offer's digest differs", offer_wrong, offer.sha256, std::nullopt, "content hash",
         false},
        {"another frame instead of Complete", offer, std::nullopt,
         std::make_pair(FrameType::Ack, Bytes(21)), "protocol: expect complete", true},
        {"a Complete too short", offer, std::nullopt,
         std::make_pair(FrameType::Complete, Bytes(47)), "protocol: complete", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto target = dir / "file.bin";
        const auto id = c.offer.file_id;
        DataScript script{c.offer,
                          [&](std::uint32_t i) {
                              return std::make_pair(FrameType::Data,
                                                    sealed_data(id, i, chunk_of(content, i)));
                          },
                          2,
                          !c.instead_of_complete,
                          c.complete_digest,
                          nullptr};
        auto base = data_script(script);
        // Runs the ordinary data script and then adds the forged ending. Both `base` and `c` are
        // captured by reference and outlive the run, which ends inside this loop pass.
        Script full = [&](frame::FramedChannel& ch, Outcome& out) -> asio::awaitable<void> {
            auto op = base(ch, out);
            co_await std::move(op);
            // In these cases the data script sends no Complete, so this frame arrives exactly
            // where one is due. It is sealed as a control frame, so its type or length is what
            // gets refused.
            if (c.instead_of_complete) {
                auto send =
                    send_control(ch, c.instead_of_complete->first, c.instead_of_complete->second);
                co_await std::move(send);
            }
        };

        const auto out = receive_against(target, full);

        EXPECT_EQ(text(out.result), c.error);
        if (out.result) {
            EXPECT_EQ(read_file(target), content);
            EXPECT_FALSE(any_side_file(target));
        } else {
            EXPECT_FALSE(present(target));
            // Both helpers are needed: when the files must be gone, `all_side_files` being false
            // would still allow one leftover, and `any_side_file` being false rules that out.
            EXPECT_EQ(all_side_files(target), c.side_files_stay);
            EXPECT_EQ(any_side_file(target), c.side_files_stay);
        }
    }
}

// The whole-file digest is read back behind the writes while later chunks
// are still arriving. Whatever order the chunks come in, and whatever was on
// disk before, it must be the digest of the file as it ends up.
TEST(Receiver, TheDigestIsOfTheFileAsItEndsUpWhateverOrderTheChunksCameIn) {
    // Over one save interval: the read-back runs while the data arrives.
    constexpr std::uint32_t kChunks = kBitmapSaveInterval / kChunk + 8;
    // Seven bytes short of a whole number of chunks, so the last chunk is a short one and the
    // digest must stop at the real end of the file.
    const Bytes content = pattern_bytes(kChunks * kChunk - 7, 31);
    const auto offer = offer_for(content);
    // Chunk 1 with its first byte inverted, at the normal length. It passes every check made on a
    // single chunk, so only the whole-file digest can tell.
    Bytes other_first = chunk_of(content, 1);
    other_first[0] ^= 0xFF;
    // The range is half open: run_of(10, 30) gives 10 to 29, so adjoining runs neither overlap nor
    // leave a gap.
    auto run_of = [](std::uint32_t from, std::uint32_t to) {
        std::vector<std::uint32_t> out;
        for (std::uint32_t i = from; i < to; ++i) {
            out.push_back(i);
        }
        return out;
    };
    auto join = [](std::vector<std::vector<std::uint32_t>> parts) {
        std::vector<std::uint32_t> out;
        for (const auto& p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    // kChunks + 1 stands for chunk 1 sent again with other bytes (and their
    // own chunk hash): the file then holds what the offer's digest is not of.
    constexpr std::uint32_t kOtherFirst = kChunks + 1;
    struct Case {
        const char* name;
        std::vector<std::uint32_t> frames;
        std::uint32_t held;  // chunks 0 .. held - 1 on disk from before
        const char* error;
    };
    auto reversed = run_of(0, kChunks);
    std::reverse(reversed.begin(), reversed.end());
    // The orders put the missing piece in different places: with the last first, chunk 0 is absent
    // until the final frame; with the hole, chunks 10 to 29 are absent while all later ones
    // arrive. The repeats of chunk 1 come after 64 chunks, when the read-back may already have
    // passed it, so a digest that ignored the rewrite would wrongly report success.
    const Case cases[] = {
        {"in order", run_of(0, kChunks), 0, "ok"},
        {"last first", reversed, 0, "ok"},
        {"a hole filled last", join({run_of(0, 10), run_of(30, kChunks), run_of(10, 30)}), 0, "ok"},
        {"resumed after the first 40", run_of(40, kChunks), 40, "ok"},
        {"chunk 1 again, the same bytes", join({run_of(0, 64), {1}, run_of(64, kChunks)}), 0, "ok"},
        {"chunk 1 again, other bytes", join({run_of(0, 64), {kOtherFirst}, run_of(64, kChunks)}), 0,
         "content hash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto target = dir / "file.bin";
        if (c.held > 0) {
            const auto source = dir / "source.bin";
            std::ofstream out(source, std::ios::binary);
            out.write(reinterpret_cast<const char*>(content.data()),
                      static_cast<std::streamsize>(content.size()));
            // Closed explicitly, because the stream buffers its output and seed_partial must find
            // the whole source on disk.
            out.close();
            auto held = proto::ChunkBitmap::create(kChunks);
            for (std::uint32_t i = 0; i < c.held; ++i) {
                held.set(i);
            }
            // Seeded with the offer's own digest and size, so the receiver takes the partial file
            // as belonging to this offer and the script has to send only chunks 40 onwards.
            seed_partial(target, source, held, offer.sha256, content.size());
        }
        const auto id = offer.file_id;
        const auto frames = c.frames;
        DataScript script{offer,
                          [&, frames](std::uint32_t i) {
                              // `i` counts frames sent, while `index` is the chunk to send. In the
                              // resumed case frame 0 carries chunk 40.
                              const std::uint32_t index = frames[i];
                              return std::make_pair(
                                  FrameType::Data,
                                  index == kOtherFirst
                                      ? sealed_data(id, 1, other_first)
                                      : sealed_data(id, index, chunk_of(content, index)));
                          },
                          static_cast<std::uint32_t>(frames.size()),
                          true,
                          std::nullopt,
                          nullptr};

        const auto out = receive_against(target, data_script(script));

        EXPECT_EQ(text(out.result), c.error);
        if (out.result) {
            EXPECT_EQ(read_file(target), content);
        } else {
            EXPECT_FALSE(present(target));
        }
        // Holds for success and mismatch alike: the finished file takes the partial's place, and a
        // wrong digest discards it.
        EXPECT_FALSE(any_side_file(target));
    }
}

TEST(Receiver, OfferWhoseChunkCountDoesNotFitItsSizeIsRefusedUntouched) {
    struct Case {
        std::uint64_t size;
        std::uint32_t count;
    };
    // {10, 0} gives a file with bytes no chunk at all, and {0, 1} gives an empty file one. {1,
    // 0xFFFFFFFF} would need a bitmap of nearly 2^32 bits, about 512 MiB, so the count has to be
    // refused before anything is sized from it.
    const Case cases[] = {{70000, 3}, {70000, 1}, {10, 0}, {0, 1}, {1, 0xFFFFFFFF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes in " + std::to_string(c.count) + " chunks");
        ScratchDir dir;
        const auto target = dir / "file.bin";
        // Starts from a valid offer and spoils only size and count. The digest no longer fits
        // either, but the refusal comes before any content is compared.
        proto::FileOfferBody offer = offer_for(Bytes(16));
        offer.size = c.size;
        offer.chunk_count = c.count;

        const auto out = receive_against(target, data_script({offer, {}, 0, false, {}, nullptr}));

        EXPECT_EQ(text(out.result), "protocol: offer chunk count");
        // Without a FileAccept the sender never starts on data, and the refusal leaves no partial
        // file or record behind.
        EXPECT_FALSE(out.accept);
        EXPECT_FALSE(any_side_file(target));
    }
}

TEST(Receiver, SilenceAndCancelEndTheFileAndKeepTheSideFiles) {
    struct Case {
        const char* name;
        std::size_t size;
        bool cancel;
        const char* error;
    };
    // A file of one chunk writes its resume record only when a bitmap comes
    // to claim the chunk; one of several writes it at the start. Both end
    // with the pair on disk and what arrived claimed.
    const Case cases[] = {
        {"the sender goes silent", 3 * kChunk, false, "idle timeout: peer stopped responding"},
        {"the session is cancelled", 3 * kChunk, true, "canceled"},
        {"one chunk, the sender goes silent", 1000, false, "idle timeout: peer stopped responding"},
        {"one chunk, the session is cancelled", 1000, true, "canceled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes content = pattern_bytes(c.size, 23);
        const auto offer = offer_for(content);
        ScratchDir dir;
        const auto target = dir / "file.bin";
        ReceiveSetup setup;
        // The flag is already raised when the receive starts, yet a FileAccept is still expected
        // below: the preparation is finished before the cancel takes effect.
        setup.cancel = flag(c.cancel);
        setup.options.idle_timeout = 20ms;
        // A file of one chunk is held in full once its chunk is in, and then
        // waits for Complete instead.
        setup.options.complete_timeout = 20ms;
        // One good chunk, then nothing.
        DataScript script{offer,
                          [&](std::uint32_t i) {
                              return std::make_pair(
                                  FrameType::Data,
                                  sealed_data(offer.file_id, i, chunk_of(content, i)));
                          },
                          c.cancel ? 0u : 1u,
                          false,
                          std::nullopt,
                          nullptr};
        Script hold = [&](frame::FramedChannel& ch, Outcome& out) -> asio::awaitable<void> {
            auto op = play_data(ch, out, script);
            co_await std::move(op);
            // Stay on the line until the receiver gives up.
            auto read = next_control(ch);
            // The result is ignored; this read only has to last until the receiver's channel
            // closes, which receive_against does however the receive ended.
            co_await std::move(read);
        };

        const auto out = receive_against(target, hold, setup);

        EXPECT_EQ(text(out.result), c.error);
        ASSERT_TRUE(out.accept);
        EXPECT_TRUE(all_side_files(target));
        // The record must match digest, size and chunk count together, since these decide whether
        // a later offer may resume from the partial file.
        EXPECT_TRUE(
            partial_file::resume_matches(target, offer.sha256, offer.size, offer.chunk_count));
        const auto bitmap = partial_file::load_bitmap(target, offer.chunk_count);
        ASSERT_TRUE(bitmap);
        // An acknowledged chunk must be claimed even though the file was cut short, or a resume
        // would fetch it again. In the cancelled cases no Data was sent, so the bitmap exists but
        // is empty.
        EXPECT_EQ(bitmap->count_set(), c.cancel ? 0u : 1u);
        // The partial file has its final size from the start, so its length says nothing about
        // progress; only the bitmap does.
        EXPECT_EQ(fs::file_size(partial_file::partial_path(target)), content.size());
    }
}

TEST(Receiver, ResumeStartsFromTheChunksOnDisk) {
    // Chunks 0 and 2 (the last, 100 bytes) held: the FileAccept carries them
    // and the bytes on disk count the last chunk at its real length.
    const Bytes content = pattern_bytes(2 * kChunk + 100, 24);
    const auto offer = offer_for(content);
    ScratchDir dir;
    const auto source = dir / "source.bin";
    {
        // The inner scope closes the stream, so the source is fully on disk before seed_partial
        // uses it.
        std::ofstream out(source, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()),
                  static_cast<std::streamsize>(content.size()));
    }
    const auto target = dir / "file.bin";
    auto held = proto::ChunkBitmap::create(3);
    held.set(0);
    held.set(2);
    seed_partial(target, source, held, offer.sha256, content.size());
    ReceiveSetup setup;
    setup.cancel = flag(true);  // stop right after the preparation
    auto session = session::TransferSession::create("peer", true);
    setup.progress = InboundProgress{0, 0, session, nullptr, std::chrono::steady_clock::now()};

    const auto out =
        receive_against(target, data_script({offer, {}, 0, false, {}, nullptr}), setup);

    EXPECT_EQ(text(out.result), "canceled");
    ASSERT_TRUE(out.accept);
    EXPECT_TRUE(out.accept->accepted);
    EXPECT_EQ(out.accept->text, "tag");
    EXPECT_EQ(out.accept->file_id, offer.file_id);
    EXPECT_EQ(out.accept->bitmap, held);
    // Counting two full chunks would give 2 * kChunk; the last one adds only its real 100 bytes.
    EXPECT_EQ(session->bytes_done.load(), kChunk + 100);
    EXPECT_EQ(session->chunks_done.load(), 2u);
    EXPECT_EQ(session->chunks_total.load(), 3u);
}

TEST(Receiver, ASecondReceiveOfTheSameTargetWaitsItsTurnAndNeverReplacesTheFirst) {
    // Two chunks, the second of a single byte, which is why the sender below loops twice.
    const Bytes first = pattern_bytes(kChunk + 1, 25);
    const Bytes second = pattern_bytes(300, 26);
    const auto offer = offer_for(first);
    const auto later_offer = offer_for(second);
    ScratchDir dir;
    const auto target = dir / "file.bin";
    std::optional<TransferResult<fs::path>> overlapping;
    std::optional<TransferResult<fs::path>> finished;

    // While the first receive holds the target, a second one on another
    // connection is refused before it touches any file.
    asio::io_context io;
    // Once the pair is made, nothing in this test runs this context. The overlapping receive must
    // therefore be refused without waiting on its channel, or the run would never finish.
    auto overlap_channels = secured_pair(io);
    Script first_sender = [&](frame::FramedChannel& ch, Outcome& out) -> asio::awaitable<void> {
        auto accept_op = offer_and_accept(ch, offer);
        out.accept = co_await std::move(accept_op);
        const auto other_key = test_session_key();
        // Started only after the first FileAccept has arrived, so the first receive surely holds
        // the target by then. Its offer differs as well, so the refusal rests on the path and not
        // on the content.
        auto other = receive_file(overlap_channels.second, other_key, later_offer, target,
                                  std::nullopt, flag(), flag());
        overlapping = co_await std::move(other);
        for (std::uint32_t i = 0; i < 2; ++i) {
            auto send = send_data(ch, sealed_data(offer.file_id, i, chunk_of(first, i)));
            co_await std::move(send);
            auto ack = next_ack(ch);
            co_await std::move(ack);
        }
        // A file appears at the target before the first receive finishes.
        std::ofstream(target) << "someone else's";
        // The temporary stream above is closed at the end of its statement, so the other file is
        // on disk before Complete lets the receiver pick the final name.
        auto done = send_complete(ch, offer.file_id, offer.sha256);
        co_await std::move(done);
    };
    const auto out = receive_against(target, first_sender);

    ASSERT_TRUE(overlapping);
    EXPECT_EQ(text(*overlapping), "Device or resource busy");
    ASSERT_TRUE(out.result) << text(out.result);
    // The name is settled at the end of the transfer: file.bin was free when the receive began,
    // but taken by the time it finished, so the file gets a numbered name beside it.
    EXPECT_EQ(*out.result, dir / "file-1.bin");
    EXPECT_EQ(read_file(dir / "file-1.bin"), first);
    EXPECT_EQ(read_file(target),
              (Bytes{'s', 'o', 'm', 'e', 'o', 'n', 'e', ' ', 'e', 'l', 's', 'e', '\'', 's'}));
    EXPECT_FALSE(any_side_file(target));

    // Released afterwards: a later receive of the same target goes ahead.
    const auto again = receive_against(
        target, data_script({later_offer,
                             [&](std::uint32_t) {
                                 return std::make_pair(FrameType::Data,
                                                       sealed_data(later_offer.file_id, 0, second));
                             },
                             1, true, std::nullopt, nullptr}));
    ASSERT_TRUE(again.result) << text(again.result);
    // By now both file.bin and file-1.bin exist, so the next free number is 2.
    EXPECT_EQ(*again.result, dir / "file-2.bin");
    EXPECT_EQ(read_file(dir / "file-2.bin"), second);
}

TEST(Receiver, EmptyFileNeedsNoDataFrame) {
    const auto offer = offer_for({});
    ScratchDir dir;
    const auto target = dir / "empty.bin";
    ReceiveSetup setup;
    ReceiveStats stats;
    // Borrowed by the receiver; `stats` is declared in the test body and so outlives the run that
    // fills it.
    setup.options.stats = &stats;

    const auto out = receive_against(target, data_script({offer, {}, 0, true, {}, nullptr}), setup);

    ASSERT_TRUE(out.result) << text(out.result);
    ASSERT_TRUE(out.accept);
    // No chunks means a bitmap of zero bits, and the script goes straight from the FileAccept to
    // Complete. The target must still be created, with a length of 0.
    EXPECT_EQ(out.accept->bitmap.bit_count(), 0u);
    EXPECT_EQ(stats.data_frames, 0u);
    EXPECT_EQ(fs::file_size(target), 0u);
    EXPECT_FALSE(any_side_file(target));
}

}  // namespace
}  // namespace crvn::tcp_transfer
