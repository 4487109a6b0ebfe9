/*
 * Exercises the files kept beside a target: how they are named, what the resume record and the
 * bitmap accept, how a finished partial file takes the target's place, and what removal leaves
 * alone. Tests plant files, links or folders at the paths the library computes, call it, then look
 * at both the result and the disk. Record tests share one fixed digest whose hex is worked out
 * here, so saving and loading are not merely checked against each other.
 */
#include <crvn/partial_file/partial_file.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "temp_dir.h"

namespace crvn::partial_file {
namespace {

namespace fs = std::filesystem;
using proto::ChunkBitmap;
using proto::Digest;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

Digest sample_digest() {
    Digest d;
    for (std::size_t i = 0; i < d.size(); ++i) {
        // The cast wraps past 255: byte 19 is 0xff and byte 20 is 0x04, so the hex text has
        // letters as well as a byte that needs its leading zero.
        d[i] = static_cast<std::uint8_t>(0xa0 + i * 5);
    }
    return d;
}

// Lower-case hex of sample_digest(), written independently of the code.
std::string sample_hex() {
    std::string s;
    const char* digits = "0123456789abcdef";
    for (const auto b : sample_digest()) {
        s += digits[b >> 4];
        s += digits[b & 0xf];
    }
    return s;
}

std::string upper(std::string s) {
    for (auto& c : s) {
        // toupper is only defined for values an unsigned char can hold, hence the inner cast.
        // Digits pass through unchanged.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

std::string bytes_text(const std::vector<std::uint8_t>& v) {
    return {v.begin(), v.end()};
}

// The ending is added after the existing extension rather than replacing it, and a bare name gains
// no directory.
TEST(SideFilePaths, AppendTheSuffixToTheWholePath) {
    EXPECT_EQ(partial_path("/in/box/report.tar.gz"),
              fs::path("/in/box/report.tar.gz.crvn.partial"));
    EXPECT_EQ(bitmap_path("/in/box/report.tar.gz"), fs::path("/in/box/report.tar.gz.crvn.bitmap"));
    EXPECT_EQ(resume_path("notes"), fs::path("notes.crvn.resume"));
}

// Every name a file system takes (up to 255 bytes) gets side files it can
// create: a name too long for the ending is shortened, still ending in the
// three endings, one stem for all three, and two long names never share it.
TEST(SideFilePaths, LongNamesGetShortenedSideFilesThatCanBeCreated) {
    TempDir dir;
    // The longest ending has 13 bytes, so 242 is the last length that fits in 255 unchanged and
    // 243 the first that is shortened. For 243 the stem keeps 221 bytes, then 17 of digest and 4
    // of extension: 242 again, and 255 with the ending.
    for (const std::size_t len : {242u, 243u, 250u, 255u}) {
        SCOPED_TRACE(len);
        const std::string name = std::string(len - 4, 'n') + ".mkv";
        const auto target = dir / name;
        const auto partial = partial_path(target);
        EXPECT_EQ(partial.parent_path(), dir.path());
        EXPECT_LE(partial.filename().native().size(), 255u);
        if (len == 242) {
            EXPECT_EQ(partial, fs::path(target.native() + ".crvn.partial"));
        }
        const auto stem = [](const fs::path& p, std::string_view ending) {
            const std::string n = p.filename().native();
            EXPECT_TRUE(n.ends_with(ending)) << n;
            return n.substr(0, n.size() - ending.size());
        };
        EXPECT_EQ(stem(partial, ".crvn.partial"), stem(bitmap_path(target), ".crvn.bitmap"));
        EXPECT_EQ(stem(partial, ".crvn.partial"), stem(resume_path(target), ".crvn.resume"));

        write_all(partial, "p");
        ASSERT_TRUE(fs::exists(partial));
        ASSERT_TRUE(save_resume(target, sample_digest(), 70000, 2));
        ASSERT_TRUE(save_bitmap(target, ChunkBitmap::create(2)));
        EXPECT_TRUE(resume_matches(target, sample_digest(), 70000, 2));
        EXPECT_TRUE(load_bitmap(target, 2));
        // Qualified because the path argument also brings std::filesystem::remove_all into the
        // lookup, and the plain call would be ambiguous.
        partial_file::remove_all(target);
        // The target itself was never created, so a side file left under some other stem would
        // show up here.
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
    // Both names are 255 bytes long and differ only in byte 251, past the part a shortened stem
    // keeps, so the digest alone tells them apart.
    const std::string common(250, 'c');
    EXPECT_NE(partial_path(dir / (common + "1.mkv")), partial_path(dir / (common + "2.mkv")));
    EXPECT_TRUE(
        partial_path(dir / (common + "1.mkv")).filename().native().ends_with(".mkv.crvn.partial"));
}

TEST(LoadResume, ReadsBackWhatWasSavedAndRefusesMalformedRecords) {
    TempDir dir;
    const auto target = dir / "movie.mkv";
    EXPECT_FALSE(load_resume(target));
    ASSERT_TRUE(save_resume(target, sample_digest(), 70000, 2));
    const auto record = load_resume(target);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->sha256, sample_digest());
    EXPECT_EQ(record->size, 70000u);
    EXPECT_EQ(record->chunk_count, 2u);

    // Loading is as lenient as matching: hex digits in either case, one carriage return dropped
    // from each line, and lines after the third ignored.
    write_all(resume_path(target), upper(sample_hex()) + "\r\n70000\r\n2\r\nextra\n");
    EXPECT_TRUE(load_resume(target));
    // One record lacks its third line, one has a space that stops the number early, and one has a
    // digest of the right length whose last pair is not hex, so it passes the length check and
    // fails in the final step of the loop.
    for (const std::string& bad : {sample_hex() + "\n70000\n", sample_hex() + "\n70000 \n2\n",
                                   sample_hex().substr(2) + "zz\n70000\n2\n"}) {
        write_all(resume_path(target), bad);
        EXPECT_FALSE(load_resume(target)) << bad;
    }
}

TEST(SaveResume, WritesThreeLinesThatMatch) {
    TempDir dir;
    const auto target = dir / "movie.mkv";

    ASSERT_TRUE(save_resume(target, sample_digest(), 70000, 2));

    // Compared with literal text to pin the format on disk; a save and a load that changed
    // together would still agree with each other.
    EXPECT_EQ(read_all(resume_path(target)), sample_hex() + "\n70000\n2\n");
    EXPECT_TRUE(resume_matches(target, sample_digest(), 70000, 2));
    // Each of these calls changes one value and keeps the other two, so no single comparison can
    // be dropped unnoticed.
    EXPECT_FALSE(resume_matches(target, sample_digest(), 70001, 2));
    EXPECT_FALSE(resume_matches(target, sample_digest(), 70000, 3));
    Digest other = sample_digest();
    // Turns the last byte from 0x3b into 0x3a, so only the final hex digit differs and the
    // comparison has to reach the end.
    other[31] ^= 1;
    EXPECT_FALSE(resume_matches(target, other, 70000, 2));
}

TEST(ResumeMatches, RecordParsingRules) {
    const std::string h = sample_hex();
    // The text is stored as the record, while size and chunks are what the caller expects to find
    // in it.
    struct Case {
        const char* what;
        std::string text;
        // Several malformed rows expect 0 on purpose. The parsed values start at 0 and a failed
        // parse leaves them there, so those rows would match if the parser's failure were ignored.
        std::uint64_t size;
        std::uint32_t chunks;
        bool matches;
    };
    // The hex and exponent rows both spell 70000, as 0x11170 and 7e4, so they are refused for
    // their form and not for their value. The overflow rows are one past the largest value and
    // would wrap to the 0 they expect. Text after the third line is ignored, yet it must still be
    // valid UTF-8, because the whole file is checked before it is split.
    const Case cases[] = {
        {"as written", h + "\n70000\n2\n", 70000, 2, true},
        {"upper-case digest", upper(h) + "\n70000\n2\n", 70000, 2, true},
        {"mixed-case digest", upper(h.substr(0, 10)) + h.substr(10) + "\n70000\n2\n", 70000, 2,
         true},
        {"CRLF line ends", h + "\r\n70000\r\n2\r\n", 70000, 2, true},
        {"no final line end", h + "\n70000\n2", 70000, 2, true},
        {"plus sign", h + "\n+70000\n+2\n", 70000, 2, true},
        {"leading zeros", h + "\n0070000\n02\n", 70000, 2, true},
        {"invalid UTF-8 after the third line", h + "\n70000\n2\nanything\n\xff\xfe", 70000, 2,
         false},
        {"valid extra lines ignored", h + "\n70000\n2\nmore\nlines\n", 70000, 2, true},
        {"largest u64 and u32", h + "\n18446744073709551615\n4294967295\n", UINT64_MAX, UINT32_MAX,
         true},
        {"trailing space after size", h + "\n70000 \n2\n", 70000, 2, false},
        {"leading space", h + "\n 70000\n2\n", 70000, 2, false},
        {"two lines", h + "\n70000\n", 70000, 2, false},
        {"empty", "", 0, 0, false},
        {"two carriage returns", h + "\n70000\r\r\n2\n", 70000, 2, false},
        {"sign alone", h + "\n+\n2\n", 0, 2, false},
        {"two signs", h + "\n++70000\n2\n", 70000, 2, false},
        {"minus", h + "\n-0\n2\n", 0, 2, false},
        {"empty size", h + "\n\n2\n", 0, 2, false},
        {"u64 overflow", h + "\n18446744073709551616\n2\n", 0, 2, false},
        {"u32 overflow", h + "\n70000\n4294967296\n", 70000, 0, false},
        {"hex size", h + "\n0x11170\n2\n", 70000, 2, false},
        {"exponent", h + "\n7e4\n2\n", 70000, 2, false},
        {"digest one short", h.substr(1) + "\n70000\n2\n", 70000, 2, false},
        {"digest one long", h + "0\n70000\n2\n", 70000, 2, false},
        {"digest with spaces", " " + h.substr(1) + "\n70000\n2\n", 70000, 2, false},
        {"invalid UTF-8 in the digest line", "\xc0\xaf" + h.substr(2) + "\n70000\n2\n", 70000, 2,
         false},
        {"size mismatch", h + "\n70001\n2\n", 70000, 2, false},
        {"count mismatch", h + "\n70000\n3\n", 70000, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto target = dir / "f";
        write_all(resume_path(target), c.text);
        EXPECT_EQ(resume_matches(target, sample_digest(), c.size, c.chunks), c.matches);
    }
}

TEST(ResumeMatches, MissingOrLinkedRecordDoesNotMatch) {
    TempDir dir;
    // Size and count are 0 so that a missing record cannot pass for one filled with zeros.
    EXPECT_FALSE(resume_matches(dir / "nothing", sample_digest(), 0, 0));

    // A valid record reached through a symbolic link is not ours.
    const auto elsewhere = dir / "elsewhere";
    // The content would match the call below, so the link alone is the reason for the refusal.
    write_all(elsewhere, sample_hex() + "\n5\n1\n");
    fs::create_symlink(elsewhere, resume_path(dir / "f"));
    EXPECT_FALSE(resume_matches(dir / "f", sample_digest(), 5, 1));

    // So is a directory where the record should be.
    fs::create_directory(resume_path(dir / "g"));
    // Opening a directory for reading succeeds; it is the read that fails, and that too counts as
    // no match.
    EXPECT_FALSE(resume_matches(dir / "g", sample_digest(), 5, 1));
}

TEST(Bitmap, SaveThenLoad) {
    TempDir dir;
    const auto target = dir / "f";
    // 20 is no multiple of 8, so the last byte is only partly used. The first and the last bit are
    // set to catch a shift or a cut at either end.
    ChunkBitmap b = ChunkBitmap::create(20);
    b.set(0);
    b.set(19);

    ASSERT_TRUE(save_bitmap(target, b));
    EXPECT_EQ(bytes_text(b.encode()), read_all(bitmap_path(target)));
    EXPECT_EQ(load_bitmap(target, 20), b);

    // A shorter bitmap replaces a longer one whole.
    ASSERT_TRUE(save_bitmap(target, ChunkBitmap::create(3)));
    // Four bytes of count and one for three bits. The size is checked because loading reads only
    // the bytes it needs and would not notice a tail left from the longer bitmap.
    EXPECT_EQ(fs::file_size(bitmap_path(target)), 5u);
    EXPECT_EQ(load_bitmap(target, 3), ChunkBitmap::create(3));

    // Zero chunks is a valid bitmap and loads as one, unlike a missing file, which gives no value.
    ASSERT_TRUE(save_bitmap(target, ChunkBitmap()));
    EXPECT_EQ(load_bitmap(target, 0), ChunkBitmap());
}

TEST(Bitmap, LoadRules) {
    ChunkBitmap ten = ChunkBitmap::create(10);
    ten.set(4);
    const std::string good = bytes_text(ten.encode());
    struct Case {
        const char* what;
        std::optional<std::string> content;  // none: no file
        std::uint32_t expected_count;
        bool loads;
    };
    // Bytes after the bitmap are never read, so they do no harm, but the stored count must equal
    // the expected one in both directions. The empty file fails even for a count of 0, since the
    // count itself takes four bytes.
    const Case cases[] = {
        {"matching", good, 10, true},
        {"trailing bytes", good + "xyz", 10, true},
        {"missing", std::nullopt, 10, false},
        {"other count", good, 11, false},
        {"other count, fewer", good, 9, false},
        {"truncated", good.substr(0, good.size() - 1), 10, false},
        {"count only", good.substr(0, 4), 10, false},
        {"empty", "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto target = dir / "f";
        if (c.content) {
            write_all(bitmap_path(target), *c.content);
        }
        auto loaded = load_bitmap(target, c.expected_count);
        // Has to be an ASSERT: the comparison below dereferences the result and must not run
        // without a value.
        ASSERT_EQ(loaded.has_value(), c.loads);
        if (c.loads) {
            EXPECT_EQ(*loaded, ten);
        }
    }
}

TEST(SideFiles, SavesNeverWriteThroughASymbolicLink) {
    struct Case {
        const char* what;
        // Tells where to plant the link, which has to be the very path the save in the same row
        // opens. The lambdas capture nothing, so they convert to plain function pointers.
        fs::path (*path_of)(const fs::path&);
        std::expected<void, std::error_code> (*save)(const fs::path&);
    };
    const Case cases[] = {
        {"bitmap", bitmap_path,
         [](const fs::path& t) { return save_bitmap(t, ChunkBitmap::create(8)); }},
        {"resume", resume_path,
         [](const fs::path& t) { return save_resume(t, sample_digest(), 1, 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto victim = dir / "victim";
        write_all(victim, "keep me");
        fs::create_symlink(victim, c.path_of(dir / "f"));

        auto r = c.save(dir / "f");
        ASSERT_FALSE(r);
        // This is ELOOP, the error open() gives when O_NOFOLLOW meets a link in the last part of
        // the path.
        EXPECT_EQ(r.error(), std::errc::too_many_symbolic_link_levels);
        // Checked apart from the error, because a truncating open through the link would have
        // emptied the file before any write.
        EXPECT_EQ(read_all(victim), "keep me");
    }
}

TEST(SideFiles, SaveErrorsAreReturned) {
    TempDir dir;
    // The target's directory does not exist: saves do not create it.
    auto r = save_bitmap(dir / "absent/f", ChunkBitmap::create(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
    // This save removes its file on failure, but here the open fails first, so there is nothing to
    // remove and the open's own error comes back.
    r = save_resume(dir / "absent/f", sample_digest(), 1, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
}

// No room for a single byte more, as on a full disk: while it lives,
// every write that would grow a file fails (EFBIG) and the file is created
// empty.
class NoRoom {
  public:
    NoRoom() {
        // Must come before the limit: a write beyond it raises SIGXFSZ, which by default ends the
        // process. When it is ignored, the write fails with EFBIG instead.
        previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit none = previous_;
        // Only the soft limit is lowered. The hard limit stays, so an unprivileged process can
        // raise the soft one again in the destructor.
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &none);
    }
    // Undone in reverse order, so the signal is still ignored for as long as the limit holds.
    ~NoRoom() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_signal_);
    }
    // A copy would restore the limit and the handler a second time, possibly while another object
    // still relies on them.
    NoRoom(const NoRoom&) = delete;
    NoRoom& operator=(const NoRoom&) = delete;

  private:
    // Limit and signal handler belong to the whole process, so other threads are affected too
    // while an object lives.
    rlimit previous_{};
    void (*previous_signal_)(int) = SIG_DFL;
};

// A resume record the disk cannot hold leaves no record at all: an empty
// or cut short one would stay beside the file for good, describing nothing.
// A bitmap save that fails is only reported: the resume reads a bitmap it
// cannot decode as no chunks held.
TEST(SideFiles, ASaveTheDiskCannotHoldLeavesNoRecord) {
    TempDir dir;
    const auto target = dir / "f";
    write_all(partial_path(target), "");
    {
        NoRoom full;
        // Both opens succeed and the first write fails. The record's save then unlinks its file,
        // while the bitmap's leaves an empty one that no longer decodes, which is why the checks
        // below differ.
        EXPECT_FALSE(save_resume(target, sample_digest(), 1, 1));
        EXPECT_FALSE(save_bitmap(target, ChunkBitmap::create(1)));
    }
    EXPECT_FALSE(fs::exists(resume_path(target)));
    EXPECT_FALSE(load_bitmap(target, 1).has_value());
    // The partial file itself is not the save's to remove.
    EXPECT_TRUE(fs::exists(partial_path(target)));
    // With room again, the same saves succeed.
    EXPECT_TRUE(save_resume(target, sample_digest(), 1, 1));
    EXPECT_TRUE(resume_matches(target, sample_digest(), 1, 1));
}

// Gives each test its own directory, with a helper that lays out an interrupted transfer: a
// partial file, its bitmap and its record.
class Finalize : public ::testing::Test {
  protected:
    void lay_out(const fs::path& target) {
        write_all(partial_path(target), "all the bytes");
        ASSERT_TRUE(save_bitmap(target, ChunkBitmap::create(1)));
        // 13 is the length of "all the bytes", so the record agrees with the partial file.
        ASSERT_TRUE(save_resume(target, sample_digest(), 13, 1));
    }

    TempDir dir;
};

TEST_F(Finalize, MovesThePartialFileAndDropsTheSideFiles) {
    const auto target = dir / "f";
    lay_out(target);
    // An existing target is no obstacle, since rename replaces it in one step.
    write_all(target, "an older file of that name");

    ASSERT_TRUE(finalize(partial_path(target), target));

    EXPECT_EQ(read_all(target), "all the bytes");
    EXPECT_FALSE(fs::exists(partial_path(target)));
    EXPECT_FALSE(fs::exists(bitmap_path(target)));
    EXPECT_FALSE(fs::exists(resume_path(target)));
}

TEST_F(Finalize, CreatesTheTargetsParents) {
    // The partial file need not carry the target's name: finalize takes its path as given. No
    // records exist for this target, and their absence is no error either.
    const auto partial = dir / "incoming.crvn.partial";
    write_all(partial, "content");
    const auto target = dir / "a/b/c/file.txt";

    ASSERT_TRUE(finalize(partial, target));

    EXPECT_EQ(read_all(target), "content");
    EXPECT_FALSE(fs::exists(partial));
}

TEST_F(Finalize, FailedRenameLeavesEverythingInPlace) {
    const auto target = dir / "f";
    lay_out(target);
    fs::create_directories(target / "occupied");  // a non-empty directory at the target

    auto r = finalize(partial_path(target), target);

    ASSERT_FALSE(r);
    // Renaming a file onto a directory fails with EISDIR.
    EXPECT_EQ(r.error(), std::errc::is_a_directory);
    EXPECT_EQ(read_all(partial_path(target)), "all the bytes");
    // The records are dropped only after the rename has succeeded, so a failed one leaves all that
    // is needed to resume.
    EXPECT_TRUE(load_bitmap(target, 1));
    EXPECT_TRUE(resume_matches(target, sample_digest(), 13, 1));
}

TEST_F(Finalize, MissingPartialFileIsAnError) {
    const auto target = dir / "f";
    ASSERT_TRUE(save_bitmap(target, ChunkBitmap::create(1)));

    auto r = finalize(partial_path(target), target);

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
    // finalize returns at the failed rename, before it gets to the records.
    EXPECT_TRUE(fs::exists(bitmap_path(target)));
}

TEST(RemoveAll, RemovesTheThreeSideFilesOnly) {
    TempDir dir;
    const auto target = dir / "f";
    write_all(target, "finished file");
    write_all(partial_path(target), "p");
    write_all(bitmap_path(target), "b");
    // A link in place of a side file goes, the file it names stays.
    write_all(dir / "victim", "keep me");
    fs::create_symlink(dir / "victim", resume_path(target));

    partial_file::remove_all(target);

    EXPECT_FALSE(fs::exists(partial_path(target)));
    EXPECT_FALSE(fs::exists(bitmap_path(target)));
    // exists() follows links and would report a dangling one as gone; is_symlink() asks about the
    // link itself.
    EXPECT_FALSE(fs::is_symlink(resume_path(target)));
    EXPECT_EQ(read_all(target), "finished file");
    EXPECT_EQ(read_all(dir / "victim"), "keep me");
}

// Whatever stands in a side file's place goes, so the next attempt can start
// afresh; a folder that holds something is never emptied.
TEST(RemoveAll, RemovesEmptyFoldersInPlaceOfSideFilesButNoContent) {
    TempDir dir;
    const auto target = dir / "f";
    // unlink refuses a directory, and only then is rmdir tried. rmdir takes an empty folder and
    // fails on one with content, which is what protects the file planted below.
    fs::create_directory(partial_path(target));
    fs::create_directory(bitmap_path(target));
    write_all(bitmap_path(target) / "inside", "keep");

    partial_file::remove_all(target);

    EXPECT_FALSE(fs::exists(partial_path(target)));
    EXPECT_EQ(read_all(bitmap_path(target) / "inside"), "keep");
}

TEST(RemoveAll, NothingToRemoveIsFine) {
    TempDir dir;
    // Here even the parent folder is missing; the lookup answers ENOENT as it does for an absent
    // file, and removal stops there.
    partial_file::remove_all(dir / "never/existed");
    partial_file::remove_all(dir / "f");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace crvn::partial_file
