// The real sender against the real receiver over a secured loopback channel.

#include <crvn/platform/clock.h>
#include <crvn/tcp_transfer/offer.h>
#include <crvn/tcp_transfer/receiver.h>
#include <crvn/tcp_transfer/sender.h>
#include <crvn/tcp_transfer/target_path.h>
#include <crvn/test_support/slow_disk.h>
#include <crvn/transfer_hub/hub_shared.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "transfer_run.h"
#include "transfer_support.h"

namespace crvn::tcp_transfer {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using crvn::test_support::late_disk;
using crvn::test_support::modelled_disk;
using crvn::test_support::slow_disk;

TEST(Transfer, FilesOfEverySizeArriveIntact) {
    const std::uint64_t sizes[] = {0, 1, 65535, 65536, 65537, 0x4000000ull, 0x4000000ull + 1};
    for (const auto size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        ScratchDir dir;
        const auto source = dir / "source.bin";
        const auto digest = write_pattern_file(source, size, size);
        const auto target = dir / "received.bin";

        const auto ends = run_transfer(source, target);

        ASSERT_TRUE(ends.sent) << text(ends.sent);
        ASSERT_TRUE(ends.received) << text(ends.received);
        EXPECT_EQ(*ends.received, target);
        EXPECT_EQ(fs::file_size(target), size);
        EXPECT_EQ(digest_of(target), digest);
        EXPECT_FALSE(any_side_file(target));
        EXPECT_EQ(ends.send_stats.data_frames, chunk_count_of(size));
        EXPECT_EQ(ends.receive_stats.data_frames, chunk_count_of(size));
        EXPECT_EQ(ends.receive_stats.acks, chunk_count_of(size));
    }
}

TEST(Transfer, PrefetchedDigestIsUsedOnlyForStreamedFiles) {
    // A wrong digest handed in shows whether the sender used it: the receiver
    // then refuses the content.
    struct Case {
        std::uint64_t size;
        bool used;
    };
    const Case cases[] = {{0x4000000ull, false}, {0x4000000ull + 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        ScratchDir dir;
        const auto source = dir / "source.bin";
        write_pattern_file(source, c.size, 7);
        const auto target = dir / "received.bin";
        Scenario setup;
        setup.prefetched = proto::Digest{};

        const auto ends = run_transfer(source, target, setup);

        ASSERT_TRUE(ends.sent) << text(ends.sent);
        EXPECT_EQ(text(ends.received), c.used ? "content hash" : "ok");
    }
}

// A file read ahead is sent from memory only while the source is still that
// version; rewritten or replaced since, what it holds now goes out. Bytes
// put into the read-ahead show whether the sender used it.
TEST(Transfer, AReadAheadIsSentOnlyWhileTheSourceIsThatVersion) {
    enum class Then { Nothing, Rewritten, Replaced };
    struct Case {
        const char* name;
        Then then;
        bool used;
    };
    const Case cases[] = {{"unchanged", Then::Nothing, true},
                          {"rewritten", Then::Rewritten, false},
                          {"replaced", Then::Replaced, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto source = dir / "source.bin";
        write_pattern_file(source, 70000, 1);
        std::this_thread::sleep_for(kReadAheadSettle + 10ms);
        auto ahead = read_ahead(source);
        ASSERT_TRUE(ahead);
        ASSERT_EQ(ahead->digest, digest_of(source));
        // Same length, other bytes: what the receiver holds tells the two apart.
        std::shared_ptr<std::uint8_t[]> marked(new std::uint8_t[ahead->size]);
        fill_pattern(marked.get(), ahead->size, 99, 0);
        ahead->bytes = marked;
        ahead->digest = crypto::sha256({marked.get(), static_cast<std::size_t>(ahead->size)});
        if (c.then == Then::Rewritten) {
            write_pattern_file(source, 70000, 2);
        } else if (c.then == Then::Replaced) {
            write_pattern_file(dir / "other.bin", 70000, 3);
            fs::rename(dir / "other.bin", source);
        }
        Scenario setup;
        setup.read_ahead = std::make_shared<const ReadAhead>(*ahead);
        const auto target = dir / "received.bin";

        const auto ends = run_transfer(source, target, setup);

        ASSERT_TRUE(ends.sent) << text(ends.sent);
        ASSERT_TRUE(ends.received) << text(ends.received);
        EXPECT_EQ(digest_of(target), c.used ? ahead->digest : digest_of(source));
    }
}

// What is not read ahead: a file too large for it, or one changed just now
// (its times might not move again for a change in the same tick).
TEST(Transfer, ReadAheadLeavesLargeAndFreshFilesToTheSend) {
    ScratchDir dir;
    write_pattern_file(dir / "large.bin", kReadAheadLimit + 1, 1);
    write_pattern_file(dir / "limit.bin", kReadAheadLimit, 2);
    std::this_thread::sleep_for(kReadAheadSettle + 10ms);
    EXPECT_FALSE(read_ahead(dir / "large.bin"));
    EXPECT_TRUE(read_ahead(dir / "limit.bin"));
    write_pattern_file(dir / "fresh.bin", 1000, 3);
    EXPECT_FALSE(read_ahead(dir / "fresh.bin"));
    EXPECT_FALSE(read_ahead(dir / "missing.bin"));
}

TEST(Transfer, ResumeSendsOnlyTheMissingChunks) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> missing;
    };
    const Case cases[] = {
        {"chunks 3 and 7 of 10", {3, 7}},
        {"the short last chunk", {9}},
        {"none", {}},
        {"all", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    const std::uint64_t size = 9 * kChunk + 1234;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto source = dir / "source.bin";
        const auto digest = write_pattern_file(source, size, 3);
        const auto target = dir / "received.bin";
        auto held = proto::ChunkBitmap::create(10);
        for (std::uint32_t i = 0; i < 10; ++i) {
            if (std::find(c.missing.begin(), c.missing.end(), i) == c.missing.end()) {
                held.set(i);
            }
        }
        seed_partial(target, source, held, digest, size);

        const auto ends = run_transfer(source, target);

        ASSERT_TRUE(ends.sent) << text(ends.sent);
        ASSERT_TRUE(ends.received) << text(ends.received);
        EXPECT_EQ(ends.receive_stats.chunks_held, 10 - c.missing.size());
        EXPECT_EQ(ends.send_stats.data_frames, c.missing.size());
        EXPECT_EQ(ends.receive_stats.data_frames, c.missing.size());
        EXPECT_EQ(digest_of(target), digest);
        EXPECT_FALSE(any_side_file(target));
    }
}

TEST(Transfer, SideFilesOfAnotherOfferAreNotResumed) {
    // Every case leaves chunk 0 held in the bitmap; only a matching resume
    // record may make the receiver skip it.
    struct Case {
        const char* name;
        bool resume_digest_differs;
        std::uint64_t resume_size_delta;
        std::uint32_t resume_count_delta;
        bool bitmap_garbled;
        bool partial_missing;
        std::uint64_t want_frames;
    };
    const std::uint64_t size = 3 * kChunk;
    const Case cases[] = {
        {"everything matches", false, 0, 0, false, false, 2},
        {"another digest", true, 0, 0, false, false, 3},
        {"another size", false, 1, 0, false, false, 3},
        {"another chunk count", false, 0, 1, false, false, 3},
        {"unreadable bitmap", false, 0, 0, true, false, 3},
        {"no partial file", false, 0, 0, false, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto source = dir / "source.bin";
        const auto digest = write_pattern_file(source, size, 5);
        const auto target = dir / "received.bin";
        auto held = proto::ChunkBitmap::create(3);
        held.set(0);
        seed_partial(target, source, held, digest, size);
        auto record_digest = digest;
        if (c.resume_digest_differs) {
            record_digest[0] ^= 1;
        }
        partial_file::save_resume(target, record_digest, size + c.resume_size_delta,
                                  3 + c.resume_count_delta);
        if (c.bitmap_garbled) {
            std::ofstream(partial_file::bitmap_path(target), std::ios::trunc) << "x";
        }
        if (c.partial_missing) {
            fs::remove(partial_file::partial_path(target));
        }

        const auto ends = run_transfer(source, target);

        ASSERT_TRUE(ends.received) << text(ends.received);
        EXPECT_EQ(ends.send_stats.data_frames, c.want_frames);
        EXPECT_EQ(digest_of(target), digest);
        EXPECT_FALSE(any_side_file(target));
    }
}

TEST(Transfer, OffsetsPastFourGibibytes) {
    // A sparse file whose last chunks lie past 2^32 bytes; the receiver holds
    // every chunk but those around the boundary, so only they move, read and
    // written at 64-bit offsets on both ends.
    ScratchDir dir(sparse_friendly_base());
    const auto source = dir / "sparse.bin";
    const std::uint64_t boundary = 1ull << 32;
    const std::uint64_t size = boundary + 2 * kChunk + 100;
    const std::uint32_t count = chunk_count_of(size);
    const std::uint32_t first_moved = static_cast<std::uint32_t>(boundary / kChunk) - 1;
    {
        std::ofstream(source, std::ios::binary | std::ios::trunc);
        fs::resize_file(source, size);
        std::fstream out(source, std::ios::binary | std::ios::in | std::ios::out);
        std::vector<std::uint8_t> bytes(size - first_moved * kChunk);
        fill_pattern(bytes.data(), bytes.size(), 11, 0);
        out.seekp(static_cast<std::streamoff>(first_moved * kChunk));
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    const auto digest = digest_of(source);
    const auto target = dir / "received.bin";
    auto held = proto::ChunkBitmap::create(count);
    for (std::uint32_t i = 0; i < first_moved; ++i) {
        held.set(i);  // all zero, like the sparse partial file
    }
    {
        std::ofstream(partial_file::partial_path(target), std::ios::binary | std::ios::trunc);
        fs::resize_file(partial_file::partial_path(target), size);
        partial_file::save_resume(target, digest, size, count);
        partial_file::save_bitmap(target, held);
    }
    Scenario setup;
    setup.prefetched = digest;

    const auto ends = run_transfer(source, target, setup);

    ASSERT_TRUE(ends.sent) << text(ends.sent);
    ASSERT_TRUE(ends.received) << text(ends.received);
    EXPECT_EQ(ends.send_stats.data_frames, count - first_moved);
    EXPECT_EQ(fs::file_size(target), size);
    // The receiver checked the whole file against the digest; the moved bytes
    // are where they belong.
    std::ifstream a(source, std::ios::binary), b(target, std::ios::binary);
    std::vector<char> want(size - first_moved * kChunk), got(want.size());
    a.seekg(static_cast<std::streamoff>(first_moved * kChunk));
    b.seekg(static_cast<std::streamoff>(first_moved * kChunk));
    a.read(want.data(), static_cast<std::streamsize>(want.size()));
    b.read(got.data(), static_cast<std::streamsize>(got.size()));
    EXPECT_EQ(want, got);
}

TEST(Transfer, BitmapIsSavedEachTimeEightMebibytesPiledUp) {
    constexpr std::uint64_t kMiB = 1 << 20;
    struct Case {
        std::uint64_t size;
        std::uint32_t held_chunks;  // the first chunks, already on disk
        std::uint32_t want_saves;
    };
    const Case cases[] = {
        {8 * kMiB - 1, 0, 0},
        {8 * kMiB, 0, 1},
        {16 * kMiB - 1, 0, 1},
        {16 * kMiB, 0, 2},
        // Counting starts from what was held: 4 MiB held, 8 MiB more arrive.
        {12 * kMiB, 64, 1},
        {12 * kMiB, 65, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " held " + std::to_string(c.held_chunks));
        ScratchDir dir;
        const auto source = dir / "source.bin";
        const auto digest = write_pattern_file(source, c.size, 9);
        const auto target = dir / "received.bin";
        if (c.held_chunks > 0) {
            auto held = proto::ChunkBitmap::create(chunk_count_of(c.size));
            for (std::uint32_t i = 0; i < c.held_chunks; ++i) {
                held.set(i);
            }
            seed_partial(target, source, held, digest, c.size);
        }

        const auto ends = run_transfer(source, target);

        ASSERT_TRUE(ends.received) << text(ends.received);
        EXPECT_EQ(ends.receive_stats.periodic_saves, c.want_saves);
    }
}

TEST(Transfer, ProgressReachesBothSessionsAndTheHub) {
    struct Case {
        const char* name;
        bool started_before;
        session::TransferPhase want_phase;
    };
    // The first acknowledged bytes of a batch move it to transferring, once.
    const Case cases[] = {
        {"first file of the batch", false, session::TransferPhase::Transferring},
        {"a later file", true, session::TransferPhase::Preparing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto source = dir / "source.bin";
        const std::uint64_t size = 3 * kChunk + 1;
        write_pattern_file(source, size, 2);
        const auto target = dir / "received.bin";
        auto send_hub = transfer_hub::HubShared::create(dir.path());
        auto receive_hub = transfer_hub::HubShared::create(dir.path());
        auto outbound = session::TransferSession::create("peer-b", false);
        auto inbound = session::TransferSession::create("peer-a", true);
        outbound->set_phase(session::TransferPhase::Preparing);
        Scenario setup;
        setup.outbound = FileSendProgress{1000,     1000 + size, flag(c.started_before),
                                          outbound, send_hub,    std::chrono::steady_clock::now()};
        setup.inbound =
            InboundProgress{500, 0, inbound, receive_hub, std::chrono::steady_clock::now()};

        const auto ends = run_transfer(source, target, setup);

        ASSERT_TRUE(ends.received) << text(ends.received);
        EXPECT_EQ(outbound->phase(), c.want_phase);
        EXPECT_TRUE(setup.outbound->started->load());
        EXPECT_EQ(outbound->bytes_done.load(), 1000 + size);
        EXPECT_EQ(outbound->bytes_total.load(), 1000 + size);
        EXPECT_EQ(outbound->chunks_done.load(), 4u);
        EXPECT_EQ(outbound->chunks_total.load(), 4u);
        EXPECT_EQ(send_hub->bytes_done.load(), 1000 + size);
        EXPECT_EQ(send_hub->chunks_done.load(), 4u);
        EXPECT_EQ(inbound->bytes_done.load(), 500 + size);
        EXPECT_EQ(inbound->bytes_total.load(), size);
        EXPECT_EQ(inbound->chunks_done.load(), 4u);
        EXPECT_EQ(receive_hub->bytes_done.load(), 500 + size);
    }
}

// Chunks a resumed file already holds count as done at once on both sides,
// but they did not cross the link: the rate is of what moved now. The
// sessions' clock stands still, so each rate is the bytes it counts as moved
// per millisecond.
TEST(Transfer, AResumedFilesHeldChunksAreNotCountedInItsRate) {
    ScratchDir dir;
    const auto source = dir / "source.bin";
    const std::uint64_t size = 9 * kChunk + 1234;
    const auto digest = write_pattern_file(source, size, 4);
    const auto target = dir / "received.bin";
    auto held = proto::ChunkBitmap::create(10);
    for (std::uint32_t i = 0; i < 9; ++i) {
        held.set(i);
    }
    seed_partial(target, source, held, digest, size);
    platform::FakeClock clock;
    auto send_hub = transfer_hub::HubShared::create(dir.path());
    auto receive_hub = transfer_hub::HubShared::create(dir.path());
    auto outbound = session::TransferSession::create("peer-b", false, clock);
    auto inbound = session::TransferSession::create("peer-a", true, clock);
    outbound->set_phase(session::TransferPhase::Transferring);
    inbound->set_phase(session::TransferPhase::Transferring);
    Scenario setup;
    setup.outbound =
        FileSendProgress{1000, 1000 + size, flag(true), outbound, send_hub, clock.now_steady()};
    setup.inbound = InboundProgress{500, 0, inbound, receive_hub, clock.now_steady()};

    const auto ends = run_transfer(source, target, setup);

    ASSERT_TRUE(ends.sent) << text(ends.sent);
    ASSERT_TRUE(ends.received) << text(ends.received);
    EXPECT_EQ(ends.send_stats.data_frames, 1u);
    EXPECT_EQ(outbound->bytes_done.load(), 1000 + size);
    EXPECT_EQ(inbound->bytes_done.load(), 500 + size);
    // The earlier files' bytes and the one chunk sent: 1000 + 1234 and 500 + 1234.
    EXPECT_EQ(outbound->snapshot().bytes_per_second, 2'234'000u);
    EXPECT_EQ(inbound->snapshot().bytes_per_second, 1'734'000u);
}

TEST(Transfer, ReceivedNamesStayInsideTheInbox) {
    // The offered name goes through the inbox rules as the inbound session
    // applies them; wherever it points, the file lands inside the inbox.
    const char* names[] = {
        "../../etc/passwd",
        "/etc/shadow",
        R"(..\..\Windows\system.ini)",
        R"(C:\data\x.txt)",
        "a/../../b.txt",
        "dir/./f.bin",
        "....//....//x",
        "",
    };
    for (const auto* name : names) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        const auto inbox = dir / "inbox";
        fs::create_directories(inbox);
        const auto source = dir / "source.bin";
        const auto digest = write_pattern_file(source, 1000, 4);
        const auto target = unique_target_path(inbox, safe_relative_name(name));
        Scenario setup;
        setup.name = name;
        setup.inbox = inbox;

        const auto ends = run_transfer(source, target, setup);

        ASSERT_TRUE(ends.received) << text(ends.received);
        const auto rel = ends.received->lexically_relative(inbox);
        EXPECT_FALSE(rel.empty());
        EXPECT_NE(*rel.begin(), "..");
        EXPECT_EQ(digest_of(*ends.received), digest);
        // Nothing but the inbox was created.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) {
            ++entries;
        }
        EXPECT_EQ(entries, 2u);
    }
}

TEST(Transfer, LinksNeverRedirectAWrite) {
    ScratchDir dir;
    const auto inbox = dir / "inbox";
    const auto outside = dir / "outside";
    fs::create_directories(inbox);
    fs::create_directories(outside);
    const auto source = dir / "source.bin";
    const auto digest = write_pattern_file(source, 2 * kChunk, 6);
    const auto victim = outside / "victim";
    std::ofstream(victim) << "keep";

    {
        SCOPED_TRACE("a link planted at the partial file is dropped, not followed");
        const auto target = inbox / "a.bin";
        fs::create_symlink(victim, partial_file::partial_path(target));
        Scenario setup;
        setup.inbox = inbox;
        const auto ends = run_transfer(source, target, setup);
        ASSERT_TRUE(ends.received) << text(ends.received);
        EXPECT_EQ(digest_of(target), digest);
        EXPECT_EQ(fs::file_size(victim), 4u);
    }
    {
        SCOPED_TRACE("a folder of the inbox that links outside is refused");
        fs::create_directory_symlink(outside, inbox / "docs");
        Scenario setup;
        setup.inbox = inbox;
        const auto ends = run_transfer(source, inbox / "docs" / "b.bin", setup);
        EXPECT_EQ(text(ends.received),
                  "the inbox folder or a folder in it is a link, and received files are never "
                  "written through a link");
        EXPECT_FALSE(present(outside / "b.bin.crvn.partial"));
        EXPECT_FALSE(present(outside / "b.bin"));
    }
    {
        SCOPED_TRACE("a target outside the inbox is refused");
        Scenario setup;
        setup.inbox = inbox;
        const auto ends = run_transfer(source, inbox / ".." / "outside" / "c.bin", setup);
        EXPECT_EQ(text(ends.received), "Permission denied");
        EXPECT_FALSE(any_side_file(outside / "c.bin"));
    }
    {
        SCOPED_TRACE("the inbox swapped for a link between the offer and its first chunk");
        Scenario setup;
        setup.inbox = inbox;
        setup.on_offer = [&] {
            fs::rename(inbox, dir / "inbox.before");
            fs::create_directory_symlink(outside, inbox);
        };
        const auto ends = run_transfer(source, inbox / "one.bin", setup);
        EXPECT_EQ(text(ends.received),
                  "the inbox folder or a folder in it is a link, and received files are never "
                  "written through a link");
        EXPECT_FALSE(any_side_file(outside / "one.bin"));
        EXPECT_FALSE(present(outside / "one.bin"));
        fs::remove(inbox);
        fs::rename(dir / "inbox.before", inbox);
    }
}

// A source rewritten while it is sent fails the file on the sender instead
// of counting as delivered, as the receiver drops the mix. A file read into memory before its offer
// went out whole from one version, so a later change does not matter to it.
TEST(Transfer, ASourceChangedWhileSendingFailsTheFile) {
    enum class Change { rewritten, grown, replaced_by_a_save };
    struct Case {
        const char* name;
        std::uint64_t size;
        Change change;
        const char* want_sent;
        const char* want_received;
    };
    // A streamed file whose offered bytes stay as they were (data added past
    // them, or the name given to a new file by an editor's save) went out
    // whole as offered: both sides count it delivered, as that version.
    const Case cases[] = {
        {"streamed from disk", kInMemoryLimit + kChunk, Change::rewritten,
         "source changed while sending", "content hash"},
        {"streamed and grown", kInMemoryLimit + kChunk, Change::grown, "ok", "ok"},
        {"streamed and replaced by a save", kInMemoryLimit + kChunk, Change::replaced_by_a_save,
         "ok", "ok"},
        {"read into memory before the offer", 3 * kChunk, Change::rewritten, "ok", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir(sparse_friendly_base());
        const auto source = dir / "source.bin";
        const auto digest = write_pattern_file(source, c.size, 11);
        const auto target = dir / "received.bin";
        Scenario setup;
        // Held before the first Data frame until the source has changed.
        setup.send_pause = flag(true);
        setup.on_offer = [&] {
            if (c.change == Change::rewritten) {
                std::fstream out(source, std::ios::binary | std::ios::in | std::ios::out);
                out.seekp(static_cast<std::streamoff>(kChunk));
                out.write("changed", 7);
            } else if (c.change == Change::grown) {
                std::ofstream(source, std::ios::binary | std::ios::app) << "more";
            } else {
                std::ofstream(dir / "saved.tmp", std::ios::binary) << "the new version";
                fs::rename(dir / "saved.tmp", source);
            }
            setup.send_pause->store(false);
        };

        const auto ends = run_transfer(source, target, setup);

        EXPECT_EQ(text(ends.sent), c.want_sent);
        EXPECT_EQ(text(ends.received), c.want_received);
        if (ends.received) {
            EXPECT_EQ(digest_of(target), digest);
        } else {
            EXPECT_FALSE(present(target));
            EXPECT_FALSE(any_side_file(target));
        }
    }
}

// Side files that cannot be used are cleared and the file starts afresh,
// at the first attempt; a retry never meets them again.
TEST(Transfer, UnusableSideFilesAreClearedAndTheFileStartsAfresh) {
    const std::uint64_t size = 3 * kChunk;
    struct Case {
        const char* name;
        std::function<void(const fs::path& target, const fs::path& outside)> spoil;
    };
    const Case cases[] = {
        {"a folder in place of the partial file",
         [](const fs::path& t, const fs::path&) {
             fs::remove(partial_file::partial_path(t));
             fs::create_directory(partial_file::partial_path(t));
         }},
        {"a folder in place of the resume record",
         [](const fs::path& t, const fs::path&) {
             fs::remove(partial_file::resume_path(t));
             fs::create_directory(partial_file::resume_path(t));
         }},
        {"a dangling link in place of the bitmap",
         [](const fs::path& t, const fs::path& outside) {
             fs::remove(partial_file::bitmap_path(t));
             fs::create_symlink(outside / "nothing", partial_file::bitmap_path(t));
         }},
        {"a link to a file outside in place of the bitmap",
         [](const fs::path& t, const fs::path& outside) {
             fs::remove(partial_file::bitmap_path(t));
             fs::create_symlink(outside / "victim", partial_file::bitmap_path(t));
         }},
        {"a resume record without its bitmap",
         [](const fs::path& t, const fs::path&) { fs::remove(partial_file::bitmap_path(t)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto inbox = dir / "inbox";
        const auto outside = dir / "outside";
        fs::create_directories(inbox);
        fs::create_directories(outside);
        std::ofstream(outside / "victim") << "keep";
        const auto source = dir / "source.bin";
        const auto digest = write_pattern_file(source, size, 12);
        const auto target = inbox / "a.bin";
        auto held = proto::ChunkBitmap::create(3);
        held.set(0);
        seed_partial(target, source, held, digest, size);
        c.spoil(target, outside);
        Scenario setup;
        setup.inbox = inbox;

        const auto ends = run_transfer(source, target, setup);

        ASSERT_TRUE(ends.received) << text(ends.received);
        EXPECT_EQ(ends.receive_stats.chunks_held, 0u);
        EXPECT_EQ(digest_of(target), digest);
        EXPECT_FALSE(any_side_file(target));
        EXPECT_EQ(read_file(outside / "victim").size(), 4u);
    }
}

// Every name a file system takes arrives, also when it leaves no room for
// the side files' endings, and resumes like any other.
TEST(Transfer, NamesUpToTheFileSystemLimitAreReceivedAndResumed) {
    for (const std::size_t len : {242u, 243u, 250u, 255u}) {
        SCOPED_TRACE(len);
        ScratchDir dir;
        const auto inbox = dir / "inbox";
        fs::create_directories(inbox);
        const auto source = dir / "source.bin";
        const std::uint64_t size = 3 * kChunk;
        const auto digest = write_pattern_file(source, size, 13);
        const std::string name = std::string(len - 4, 'l') + ".bin";
        const auto target = unique_target_path(inbox, name);
        ASSERT_EQ(target, inbox / name);
        auto held = proto::ChunkBitmap::create(3);
        held.set(1);
        seed_partial(target, source, held, digest, size);
        ASSERT_TRUE(all_side_files(target));
        Scenario setup;
        setup.name = name;
        setup.inbox = inbox;

        const auto ends = run_transfer(source, target, setup);

        ASSERT_TRUE(ends.received) << text(ends.received);
        EXPECT_EQ(*ends.received, target);
        EXPECT_EQ(ends.receive_stats.chunks_held, 1u);
        EXPECT_EQ(digest_of(target), digest);
        EXPECT_FALSE(any_side_file(target));
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(inbox)) {
            ++entries;
        }
        EXPECT_EQ(entries, 1u);
    }
}

// Files offered under the side-file names of another file of the batch:
// that file's side files, written and then cleared, never touch them.
TEST(Transfer, FilesNamedLikeAnotherFilesSideFilesSurviveItsArrival) {
    ScratchDir dir;
    const auto inbox = dir / "inbox";
    fs::create_directories(inbox);
    std::vector<std::pair<fs::path, proto::Digest>> landed;
    for (const std::string name :
         {"x.bin.crvn.partial", "x.bin.crvn.bitmap", "x.bin.crvn.resume", "x.bin"}) {
        SCOPED_TRACE(name);
        const auto other = dir / ("other-" + name);
        const auto other_digest = write_pattern_file(other, kChunk + 5, name.size());
        Scenario setup;
        setup.name = name;
        setup.inbox = inbox;
        const auto target = unique_target_path(inbox, name);
        const auto ends = run_transfer(other, target, setup);
        ASSERT_TRUE(ends.received) << text(ends.received);
        landed.emplace_back(*ends.received, other_digest);
    }
    for (const auto& [path, want] : landed) {
        ASSERT_TRUE(present(path)) << path;
        EXPECT_EQ(digest_of(path), want) << path;
    }
    EXPECT_EQ(landed.back().first, inbox / "x.bin");
    EXPECT_FALSE(any_side_file(inbox / "x.bin"));
}

// Side files of a partial file whose chunks are all recorded, as a receiver
// stopped before its final check leaves them.
void seed_fully_held(const fs::path& target, const fs::path& source, bool corrupt) {
    const auto size = fs::file_size(source);
    auto held = proto::ChunkBitmap::create(chunk_count_of(size));
    for (std::uint32_t i = 0; i < held.bit_count(); ++i) {
        held.set(i);
    }
    seed_partial(target, source, held, digest_of(source), size);
    if (corrupt) {
        std::fstream out(partial_file::partial_path(target),
                         std::ios::binary | std::ios::in | std::ios::out);
        out.write("X", 1);
    }
}

// A file fully held from an earlier offer is finished before another file
// takes its name, never cleared away with the side files.
TEST(Transfer, AFullyHeldFileOfAnotherOfferIsFinishedBeforeTheNextTakesItsName) {
    for (const bool corrupt : {false, true}) {
        SCOPED_TRACE(corrupt ? "held data is corrupt" : "held data is sound");
        ScratchDir dir;
        const auto inbox = dir / "inbox";
        fs::create_directories(inbox);
        const auto earlier = dir / "earlier.bin";
        const auto earlier_digest = write_pattern_file(earlier, 2 * kChunk + 7, 15);
        const auto target = inbox / "a.bin";
        seed_fully_held(target, earlier, corrupt);
        const auto source = dir / "source.bin";
        const auto digest = write_pattern_file(source, 3 * kChunk, 16);
        Scenario setup;
        setup.inbox = inbox;

        const auto ends = run_transfer(source, target, setup);

        ASSERT_TRUE(ends.received) << text(ends.received);
        EXPECT_EQ(ends.receive_stats.chunks_held, 0u);
        if (corrupt) {
            EXPECT_EQ(*ends.received, target);
        } else {
            EXPECT_EQ(*ends.received, inbox / "a-1.bin");
            EXPECT_EQ(digest_of(target), earlier_digest);
        }
        EXPECT_EQ(digest_of(*ends.received), digest);
        EXPECT_FALSE(any_side_file(target));
    }
}

// A receiver whose disk takes long over every flush: the flushes run beside
// the stream, the sender waits for the receiver instead of giving it up, and
// the file arrives whole with no chunk sent twice. With a low limit on what
// the bitmap on disk may lag, the Acks wait for the saves and the disk sets
// the pace.
TEST(Transfer, ASlowDiskSetsThePaceAndEveryFileStillArrives) {
    const std::uint64_t size = 2 * kBitmapSaveInterval + kChunk + 1;
    const std::uint64_t low = kBitmapSaveInterval / 2;
    struct Case {
        std::chrono::milliseconds delay;
        std::uint64_t limit;
        std::uint64_t ceiling;
    };
    const Case cases[] = {{0ms, kUnflushedLimit, kUnflushedCeiling},
                          {300ms, kUnflushedLimit, kUnflushedCeiling},
                          {1000ms, kUnflushedLimit, kUnflushedCeiling},
                          {3000ms, kUnflushedLimit, kUnflushedCeiling},
                          {1000ms, low, low}};
    for (const auto& c : cases) {
        SCOPED_TRACE("each flush takes " + std::to_string(c.delay.count()) +
                     " ms longer; Acks at most " + std::to_string(c.limit) + " to " +
                     std::to_string(c.ceiling) + " bytes ahead of the bitmap");
        ScratchDir dir;
        const auto source = dir / "source.bin";
        const auto digest = write_pattern_file(source, size, 21);
        const auto target = dir / "received.bin";
        Scenario setup;
        setup.receiver_sync = slow_disk(c.delay);
        setup.unflushed_limit = c.limit;
        setup.unflushed_ceiling = c.ceiling;

        const auto ends = run_transfer(source, target, setup);

        ASSERT_TRUE(ends.sent) << text(ends.sent);
        ASSERT_TRUE(ends.received) << text(ends.received);
        EXPECT_EQ(digest_of(target), digest);
        EXPECT_FALSE(any_side_file(target));
        EXPECT_EQ(ends.send_stats.data_frames, chunk_count_of(size));
        EXPECT_EQ(ends.receive_stats.acks, chunk_count_of(size));
        if (c.limit == low) {
            EXPECT_GT(ends.receive_stats.ack_holds, 0u);
        }
    }
}

// A disk whose every flush takes long but that writes fast (a busy disk):
// its first save shows how much the disk makes durable in the span (the data
// flush costs no more than the flush of the small bitmap file), so the Acks
// may run that far ahead and the stream is held at the first save only, not
// at each one. Timed only as a whole, that save shows a slow disk, and the
// stream is held again and again unless the span is long enough to fit the
// whole file at any rate.
TEST(Transfer, ASaveThatShowsAFastDiskLetsTheAcksRunFurtherAhead) {
    const std::uint64_t size = 8 * kBitmapSaveInterval;
    const std::chrono::nanoseconds spans[] = {kSaveSpan, 3600s};
    for (const auto span : spans) {
        SCOPED_TRACE(
            "a save should take at most " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(span).count()) + " s");
        ScratchDir dir;
        const auto source = dir / "source.bin";
        const auto digest = write_pattern_file(source, size, 22);
        const auto target = dir / "received.bin";
        Scenario setup;
        setup.receiver_sync = late_disk(300ms);
        setup.unflushed_limit = kBitmapSaveInterval;
        setup.unflushed_ceiling = size;
        setup.save_span = span;

        const auto ends = run_transfer(source, target, setup);

        ASSERT_TRUE(ends.sent) << text(ends.sent);
        ASSERT_TRUE(ends.received) << text(ends.received);
        EXPECT_EQ(digest_of(target), digest);
        EXPECT_FALSE(any_side_file(target));
        // The first save covers one interval; the Acks may wait for it once.
        EXPECT_LE(ends.receive_stats.ack_holds, 1u);
    }
}

// A receiver whose disk writes slowly (a cheap USB stick, an SD card), at
// rates from far below the network's to near it: the file arrives whole in
// one attempt, no chunk sent twice, and no Ack ever waits for the disk near
// the sender's idle limit. The disk is modelled on a fake clock, so the
// waits are what that disk would make them, not what the test waited.
TEST(Transfer, ADiskThatWritesSlowlySetsThePaceAndNoAckWaitsNearTheIdleLimit) {
    const std::uint64_t size = 5 * kBitmapSaveInterval + kChunk + 3;
    for (const double rate : {0.5e6, 1.5e6, 5e6, 20e6}) {
        SCOPED_TRACE("the disk writes " + std::to_string(rate / 1e6) + " MB/s");
        ScratchDir dir;
        const auto source = dir / "source.bin";
        const auto digest = write_pattern_file(source, size, 23);
        const auto target = dir / "received.bin";
        platform::FakeClock disk_clock;
        Scenario setup;
        setup.receiver_sync = modelled_disk(disk_clock, rate);
        setup.receiver_clock = &disk_clock;

        const auto ends = run_transfer(source, target, setup);

        ASSERT_TRUE(ends.sent) << text(ends.sent);
        ASSERT_TRUE(ends.received) << text(ends.received);
        EXPECT_EQ(digest_of(target), digest);
        EXPECT_FALSE(any_side_file(target));
        EXPECT_EQ(ends.send_stats.data_frames, chunk_count_of(size));
        EXPECT_EQ(ends.receive_stats.acks, chunk_count_of(size));
        // At 0.5 MB/s one save interval and the chunks read ahead of it take
        // about 21 s to flush.
        EXPECT_LT(ends.receive_stats.longest_hold, kIdleTimeout * 3 / 4);
    }
}

// At start the receiver finishes by itself what it holds in full; what is
// still missing chunks waits for its resume.
TEST(Transfer, FullyHeldFilesAreFinishedWithoutTheirSender) {
    ScratchDir dir;
    const auto inbox = dir / "inbox";
    fs::create_directories(inbox / "docs");
    const auto sound = dir / "sound.bin";
    const auto sound_digest = write_pattern_file(sound, 3 * kChunk + 1, 17);
    seed_fully_held(inbox / "docs" / "sound.bin", sound, false);
    seed_fully_held(
        inbox / "empty.bin",
        [&] {
            std::ofstream(dir / "empty.bin");
            return dir / "empty.bin";
        }(),
        false);
    seed_fully_held(inbox / "corrupt.bin", sound, true);
    auto some = proto::ChunkBitmap::create(4);
    some.set(0);
    seed_partial(inbox / "partly.bin", sound, some, sound_digest, fs::file_size(sound));
    // A link to a folder elsewhere is not followed.
    const auto elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    seed_fully_held(elsewhere / "far.bin", sound, false);
    fs::create_directory_symlink(elsewhere, inbox / "link");

    auto finished = finish_held_files(inbox);

    std::sort(finished.begin(), finished.end());
    EXPECT_EQ(finished, (std::vector<fs::path>{inbox / "docs" / "sound.bin", inbox / "empty.bin"}));
    EXPECT_EQ(digest_of(inbox / "docs" / "sound.bin"), sound_digest);
    EXPECT_FALSE(any_side_file(inbox / "docs" / "sound.bin"));
    EXPECT_EQ(fs::file_size(inbox / "empty.bin"), 0u);
    EXPECT_FALSE(present(inbox / "corrupt.bin"));
    EXPECT_FALSE(any_side_file(inbox / "corrupt.bin"));
    EXPECT_TRUE(all_side_files(inbox / "partly.bin"));
    EXPECT_TRUE(all_side_files(elsewhere / "far.bin"));
    EXPECT_FALSE(present(elsewhere / "far.bin"));
}

// A receiver stopped after it moved a file into place but before it removed
// the file's records finds them at its next start: they go, the file stays.
TEST(Transfer, RecordsLeftBesideAFinishedFileAreRemovedAtStart) {
    ScratchDir dir;
    const auto inbox = dir / "inbox";
    fs::create_directories(inbox);
    const auto source = dir / "source.bin";
    const auto digest = write_pattern_file(source, 3 * kChunk + 1, 22);
    const auto target = inbox / "done.bin";
    seed_fully_held(target, source, false);
    fs::rename(partial_file::partial_path(target), target);
    ASSERT_TRUE(present(partial_file::resume_path(target)));
    ASSERT_TRUE(present(partial_file::bitmap_path(target)));

    EXPECT_TRUE(finish_held_files(inbox).empty());

    EXPECT_FALSE(any_side_file(target));
    EXPECT_EQ(digest_of(target), digest);
}

}  // namespace
}  // namespace crvn::tcp_transfer
