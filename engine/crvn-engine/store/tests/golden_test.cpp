// The three documents, written byte for byte in the pretty form, and read
// back into the same records.

#include <crvn/platform/clock.h>
#include <crvn/session/task_snapshot.h>
#include <crvn/store/peer_cache.h>
#include <crvn/store/task_store.h>
#include <crvn/store/trust_store.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "test_util.h"

namespace crvn::store {
namespace {

using testing::golden;
using testing::read_text;
using testing::TempDir;

// Start of the fake clock. Expected times in the golden files are this value plus the offset given
// to at().
constexpr std::uint64_t kT0 = 1'700'000'000;
const std::string kIdA = "3f2a9c1e-0b7d-4e5f-8a6b-1c2d3e4f5a6b";
const std::string kIdB = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Sets an absolute time and does not advance the clock, so offsets in the tests count from kT0 and
// not from the previous step.
void at(platform::FakeClock& clock, std::uint64_t seconds) {
    clock.set_unix_seconds(static_cast<std::int64_t>(seconds));
}

TEST(Golden, TrustJson) {
    TempDir dir;
    platform::FakeClock clock(kT0);
    trust_store::TrustStore store(clock);
    store.set_path(dir / "trust.json");
    // Saving a store without rows still produces a document, which is compared with its own golden
    // file.
    store.save();
    EXPECT_EQ(read_text(dir / "trust.json"), read_text(golden("trust-empty.json")));

    store.upsert(kIdA, "Office PC", "a1b2", "K7P2QX");
    // Written straight into the row, which skips the check in bind_identity_key that the key
    // hashes to the id. It reaches the disk with the next upsert, since each save writes the full
    // table.
    store.records()[0].identity_pubkey = kKey;
    at(clock, kT0 + 100);
    // The name mixes non-ASCII letters, quotes, a backslash and a tab, so the comparison covers
    // escaping. No binding is passed, so sasBinding is stored as an empty string.
    store.upsert(kIdB, "张的 \"Laptop\" \\ tab\t", "c3d4");
    at(clock, kT0 + 500);
    // This row ends with trustedAt at kT0 + 100 and revokedAt at kT0 + 500: revoking leaves the
    // trust time alone.
    ASSERT_TRUE(store.revoke(kIdB));

    const auto expected = read_text(golden("trust.json"));
    // Checked on its own, because a missing golden file and a missing output would otherwise
    // compare as equal.
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(read_text(dir / "trust.json"), expected);

    trust_store::TrustStore reread(clock);
    // Loads the golden file itself. Its two rows have different ids and known suffixes, so
    // normalize returns 2, equal to the number read, and load does not write to the file. Rows
    // that needed merging would make this test overwrite its own reference.
    reread.set_path(golden("trust.json"));
    reread.load();
    EXPECT_EQ(reread.records(), store.records());

    // Only the first device appears, since export leaves out revoked rows. The form is compact,
    // and a row that is not revoked carries an explicit null.
    EXPECT_EQ(store.export_records(),
              "[{\"id\":\"" + kIdA +
                  "\",\"name\":\"Office PC\",\"fingerprintSuffix\":\"a1b2\",\"trustedAt\":"
                  "1700000000,\"sasBinding\":\"K7P2QX\",\"identityPubkey\":\"" +
                  kKey + "\",\"revokedAt\":null}]");
}

TEST(Golden, PeersJson) {
    TempDir dir;
    platform::FakeClock clock(kT0);
    peer_cache::PeerCache cache(clock);
    cache.set_path(dir / "peers.json");
    cache.save();
    EXPECT_EQ(read_text(dir / "peers.json"), read_text(golden("peers-empty.json")));

    // The address has spaces around it, while the third call gives the same address and port
    // without them. The golden file thus also fixes how the cache treats the two spellings.
    cache.record_success(kIdA, " 192.168.1.20 ", 39551, peer_cache::AddrKind::lan);
    at(clock, kT0 + 30);
    cache.record_success(kIdA, "203.0.113.7", 40000, peer_cache::AddrKind::srflx);
    at(clock, kT0 + 60);
    cache.record_success(kIdA, "192.168.1.20", 39551, peer_cache::AddrKind::lan);
    at(clock, kT0 + 90);
    cache.record_success(kIdB, "relay.example.net", 443, peer_cache::AddrKind::relay);

    const auto expected = read_text(golden("peers.json"));
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(read_text(dir / "peers.json"), expected);
    // Compares the loaded result with the live entries, so a load that fails makes the test fail
    // as well.
    EXPECT_EQ(peer_cache::PeerCache::load(golden("peers.json")), cache.entries());
}

TEST(Golden, TasksJson) {
    TempDir dir;
    platform::FakeClock clock(kT0);
    task_store::TaskStore store(clock);
    store.set_path(dir / "tasks.json");
    // With no tasks there is nothing to prune, and the call serves to write the empty document.
    store.prune_and_save();
    EXPECT_EQ(read_text(dir / "tasks.json"), read_text(golden("tasks-empty.json")));

    task::TransferTask sending;
    sending.id = 1;
    sending.state = task::TaskState::transferring;
    task::FileTask a;
    a.file_id = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    a.name = "report.pdf";
    // The numbers agree with each other: 200000 bytes in chunks of 65536 need 4 chunks, the last
    // holding 3392 bytes. Bitmap 0x07 has three bits set, and three full chunks make 3 * 65536 =
    // 196608 bytes done.
    a.size = 200'000;
    a.chunk_size = 65536;
    a.chunk_count = 4;
    a.bitmap = {0x07};
    a.bytes_done = 196'608;
    a.state = task::FileState::transferring;
    task::FileTask b;
    b.file_id = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                 0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};
    b.name = "empty.txt";
    // Size, chunk count, bitmap and bytes done keep their defaults, so the golden file also covers
    // a finished file that holds no data.
    b.chunk_size = 65536;
    b.state = task::FileState::done;
    sending.files = {a, b};
    store.upsert(task::TaskSnapshot::from_task(sending, kIdA, clock));

    task::TransferTask failed;
    failed.id = 2;
    failed.state = task::TaskState::failed;
    failed.failure = "dial failed: connection refused";
    // Moved before the second snapshot is taken, as from_task is given the clock.
    at(clock, kT0 + 10);
    store.upsert(task::TaskSnapshot::from_task(failed, kIdB, clock));

    const auto expected = read_text(golden("tasks.json"));
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(read_text(dir / "tasks.json"), expected);

    auto parsed = task_store::parse_task_file(*expected);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // Vector equality also checks the order of the tasks, not just their contents.
    EXPECT_EQ(parsed->tasks, store.tasks());
}

// Texts that need escaping, or are not UTF-8, are written as the JSON
// library writes them (the golden files hold only plain texts), and every
// one of them reads back; a text that is not UTF-8 reads back with U+FFFD.
TEST(Golden, TasksJsonTextsAsTheJsonLibraryWritesThem) {
    // The positions matter below: index 7 is the one name that is not UTF-8. The name with a NUL
    // inside is given its length, 8, because a plain literal would end at the NUL.
    const std::vector<std::string> names = {
        "plain.txt",
        "quote\"d",
        "back\\slash",
        "tab\tnew\nline",
        std::string("nul\0byte", 8),
        "\x7f del",
        "caf\xc3\xa9 \xe6\x96\x87",
        "bad \xff\xfe utf8",
        "",
    };
    task_store::TaskFile file;
    task::TaskSnapshot t;
    t.id = 7;
    t.peer_id = "peer \"x\"";
    t.state = "failed";
    t.failure = "line\nbreak";
    t.updated_at = kT0;
    std::vector<task::FileTaskSnapshot> records;
    for (const auto& name : names) {
        records.push_back({.file_id = "00",
                           .name = name,
                           .size = 1,
                           .chunk_size = 2,
                           .chunk_count = 3,
                           .bitmap = "ff",
                           .bytes_done = 4,
                           .file_state = "done"});
    }
    t.files = std::move(records);
    // Files, failure and updated_at are left unset. The tree below expects them as an empty array,
    // null and 0, so the writer must not omit the keys.
    task::TaskSnapshot waiting;
    waiting.id = 8;
    waiting.peer_id = "p";
    waiting.state = "pending";
    file.tasks = {t, waiting};

    // The expected text is built separately from the writer under test. ordered_json keeps keys in
    // insertion order, where the plain json type would sort them and the dumps could not match.
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const auto& f : t.files) {
        files.push_back({{"file_id", f.file_id},
                         {"name", f.name},
                         {"size", f.size},
                         {"chunk_size", f.chunk_size},
                         {"chunk_count", f.chunk_count},
                         {"bitmap", f.bitmap},
                         {"bytes_done", f.bytes_done},
                         {"file_state", f.file_state}});
    }
    const nlohmann::ordered_json tree = {{"version", 1},
                                         {"tasks",
                                          {{{"id", 7},
                                            {"peer_id", t.peer_id},
                                            {"state", "failed"},
                                            {"files", files},
                                            {"failure", "line\nbreak"},
                                            {"updated_at", kT0}},
                                           {{"id", 8},
                                            {"peer_id", "p"},
                                            {"state", "pending"},
                                            {"files", nlohmann::ordered_json::array()},
                                            {"failure", nullptr},
                                            {"updated_at", 0}}}}};
    const std::string text = task_store::task_file_to_pretty(file);
    // The replace handler is needed for the name with bytes 0xff and 0xfe: the default strict
    // handler throws on text that is not UTF-8.
    EXPECT_EQ(text, tree.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));

    const auto parsed = task_store::parse_task_file(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    ASSERT_EQ(parsed->tasks.size(), 2u);
    ASSERT_EQ(parsed->tasks[0].files.size(), names.size());
    // Covers indexes 0 to 6 of the nine names, which must come back unchanged. Index 7 comes back
    // altered and has its own check after the loop.
    for (std::size_t i = 0; i + 2 < names.size(); ++i) {
        EXPECT_EQ(parsed->tasks[0].files[i].name, names[i]) << i;
    }
    // Each of the two bad bytes becomes its own U+FFFD, written as the three bytes ef bf bd, so
    // two bytes turn into six.
    EXPECT_EQ(parsed->tasks[0].files[7].name, "bad \xef\xbf\xbd\xef\xbf\xbd utf8");
    EXPECT_EQ(parsed->tasks[1], file.tasks[1]);
}

// A batch's table runs to megabytes and is written in blocks as it is made:
// the file is still the tree's dump byte for byte, by the writer's copy as
// by a save of the table, and the copy holds the table's file list rather
// than a copy of it.
TEST(Golden, ALargeTableIsWrittenWholeAndItsCopySharesTheFiles) {
    TempDir dir;
    platform::FakeClock clock(kT0);
    task_store::TaskStore store(clock);
    store.set_path(dir / "tasks.json");

    task::TaskSnapshot t;
    t.id = 3;
    t.peer_id = kIdA;
    t.state = "transferring";
    t.updated_at = kT0;
    std::vector<task::FileTaskSnapshot> records;
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    // The expected tree and the records are filled in the same loop, so both hold the same values
    // in the same order.
    for (int i = 0; i < 5000; ++i) {
        // Names of varied lengths, some escaped, so blocks end everywhere.
        std::string name = "photo-" + std::to_string(i) + std::string(i % 37, 'x');
        if (i % 11 == 0) {
            name += "\"\t\xe6\x96\x87";
        }
        // The numbers only need to vary in width and do not describe a real transfer. The bitmap
        // has 0, 2, 4, 6 or 8 digits, an even count, as two hex digits make one byte.
        records.push_back({.file_id = "00112233445566778899aabbccddeeff",
                           .name = name,
                           .size = static_cast<std::uint64_t>(i) * 1000,
                           .chunk_size = 65536,
                           .chunk_count = static_cast<std::uint32_t>(i % 9),
                           .bitmap = std::string(static_cast<std::size_t>(i % 5) * 2, 'f'),
                           .bytes_done = static_cast<std::uint64_t>(i),
                           .file_state = "transferring"});
        // Valid until the next push_back, which may move the records, so it is used within this
        // round only.
        const auto& f = records.back();
        files.push_back({{"file_id", f.file_id},
                         {"name", f.name},
                         {"size", f.size},
                         {"chunk_size", f.chunk_size},
                         {"chunk_count", f.chunk_count},
                         {"bitmap", f.bitmap},
                         {"bytes_done", f.bytes_done},
                         {"file_state", f.file_state}});
    }
    t.files = std::move(records);
    // Passes t without moving it, because the last check compares the reloaded task with it.
    store.upsert_in_memory(t);
    const nlohmann::ordered_json tree = {{"version", 1},
                                         {"tasks",
                                          {{{"id", 3},
                                            {"peer_id", kIdA},
                                            {"state", "transferring"},
                                            {"files", files},
                                            {"failure", nullptr},
                                            {"updated_at", kT0}}}}};
    // The default strict handler is enough here, since the names in this table are valid UTF-8.
    const std::string expected = tree.dump(2, ' ', false);
    // Guards the test itself: a table that shrank would no longer exercise writing in many blocks.
    ASSERT_GT(expected.size(), 1'000'000u);

    const auto copy = store.copy_for_save();
    ASSERT_TRUE(copy.has_value());
    // Compares addresses, not values. A deep copy would hold equal files and pass a comparison by
    // value, but its first element would lie elsewhere.
    EXPECT_EQ(&copy->file.tasks[0].files[0], &store.tasks()[0].files[0]);
    // Called on the class with the copy alone, so the copy has to carry what the write needs, the
    // target path included.
    ASSERT_TRUE(task_store::TaskStore::write_copy(*copy));
    EXPECT_EQ(read_text(dir / "tasks.json"), expected);

    // Removed so that the next comparison cannot pass on the file left by write_copy.
    std::filesystem::remove(dir / "tasks.json");
    ASSERT_TRUE(store.save());
    EXPECT_EQ(read_text(dir / "tasks.json"), expected);
    // The partial file is a stage of the write and must be gone once the save has succeeded.
    EXPECT_FALSE(std::filesystem::exists(dir / "tasks.json.crvn.partial"));

    // A fresh store shares no memory with the first one, so what it holds can only come from the
    // file.
    task_store::TaskStore again(clock);
    again.set_path(dir / "tasks.json");
    again.load();
    ASSERT_EQ(again.tasks().size(), 1u);
    EXPECT_EQ(again.tasks()[0], t);
}

}  // namespace
}  // namespace crvn::store
