// Where a received file ends up beside other receives and on file systems
// that lack what the final move prefers: names that differ only in case are
// one name, and a disk without a no-replace rename or hard links still
// takes the file without replacing anything.

#include <crvn/partial_file/partial_file.h>
#include <crvn/tcp_transfer/target_path.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "file_io.h"
#include "receive_files.h"

namespace crvn::tcp_transfer::detail {
namespace {

namespace fs = std::filesystem;

class FinalMove : public ::testing::Test {
  protected:
    void SetUp() override {
        inbox_ = fs::temp_directory_path() /
                 ("crvn-final-move-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(inbox_);
        fs::create_directories(inbox_);
    }
    void TearDown() override { fs::remove_all(inbox_); }
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // A partial file with both side files, as a finished receive leaves it.
    void held(const fs::path& target, const std::string& text) {
        write(partial_file::partial_path(target), text);
        ASSERT_TRUE(partial_file::save_resume(target, proto::Digest{}, text.size(), 1));
        auto bitmap = proto::ChunkBitmap::create(1);
        bitmap.set(0);
        ASSERT_TRUE(partial_file::save_bitmap(target, bitmap));
    }
    fs::path inbox_;
};

// While one receive holds a name, a name that differs from it only in ASCII
// case is the same file to FAT and exFAT: it is neither reserved twice nor
// handed out, and the batch's files are numbered as they would be there.
TEST_F(FinalMove, NamesThatDifferOnlyInCaseAreOneName) {
    auto first = TargetReservation::acquire(inbox_ / "Report.txt");
    ASSERT_TRUE(first);
    EXPECT_FALSE(TargetReservation::acquire(inbox_ / "REPORT.TXT"));
    EXPECT_FALSE(TargetReservation::acquire(inbox_ / "Report.txt"));
    EXPECT_TRUE(TargetReservation::is_held(inbox_ / "report.txt"));

    EXPECT_EQ(unique_target_path(inbox_, "report.txt"), inbox_ / "report-1.txt");
    auto second = TargetReservation::acquire(inbox_ / "report-1.txt");
    ASSERT_TRUE(second);
    EXPECT_EQ(unique_target_path(inbox_, "REPORT.TXT"), inbox_ / "REPORT-2.TXT");
    // Another name is its own.
    EXPECT_EQ(unique_target_path(inbox_, "Report.md"), inbox_ / "Report.md");

    first.reset();
    second.reset();
    EXPECT_FALSE(TargetReservation::is_held(inbox_ / "report.txt"));
    EXPECT_EQ(unique_target_path(inbox_, "report.txt"), inbox_ / "report.txt");
}

TEST(SameNameIgnoringCase, FoldsAsciiOnly) {
    EXPECT_TRUE(same_name_ignoring_case("/in/Big.bin", "/in/big.BIN"));
    EXPECT_FALSE(same_name_ignoring_case("/in/Big.bin", "/in/Big.bin2"));
    EXPECT_FALSE(same_name_ignoring_case("/in/\xc3\x84.bin", "/in/\xc3\xa4.bin"));
}

int refuse_einval(const char*, const char*) {
    errno = EINVAL;
    return -1;
}

int refuse_eperm(const char*, const char*) {
    errno = EPERM;
    return -1;
}

// FAT and exFAT through FUSE: no no-replace rename (EINVAL) and no hard
// links (EPERM). The file is still moved into place, never over a file that
// is there, and its side files go.
TEST_F(FinalMove, ADiskWithoutNoReplaceRenameOrLinksStillTakesTheFile) {
    MoveCallsOverride fat({refuse_einval, refuse_eperm, ::rename});
    const auto target = inbox_ / "a.txt";
    held(target, "new");
    const auto landed = finalize_without_replacing(partial_file::partial_path(target), target);
    ASSERT_TRUE(landed) << landed.error().message();
    EXPECT_EQ(*landed, target);
    EXPECT_EQ(read(target), "new");
    EXPECT_FALSE(fs::exists(partial_file::partial_path(target)));
    EXPECT_FALSE(fs::exists(partial_file::resume_path(target)));
    EXPECT_FALSE(fs::exists(partial_file::bitmap_path(target)));

    // A file that appeared at the name meanwhile stays; the new one is numbered.
    held(target, "second");
    const auto beside = finalize_without_replacing(partial_file::partial_path(target), target);
    ASSERT_TRUE(beside) << beside.error().message();
    EXPECT_EQ(*beside, inbox_ / "a-1.txt");
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(read(inbox_ / "a-1.txt"), "second");

    // A link at the name counts as something there.
    fs::create_symlink("/nonexistent", inbox_ / "b.txt");
    held(inbox_ / "b.txt", "third");
    const auto past_link =
        finalize_without_replacing(partial_file::partial_path(inbox_ / "b.txt"), inbox_ / "b.txt");
    ASSERT_TRUE(past_link);
    EXPECT_EQ(*past_link, inbox_ / "b-1.txt");
    EXPECT_TRUE(fs::is_symlink(inbox_ / "b.txt"));
}

// Any other refusal of the link is the move's error, and everything stays.
TEST_F(FinalMove, AnotherLinkFailureIsReportedAndNothingMoves) {
    MoveCallsOverride broken({refuse_einval,
                              [](const char*, const char*) {
                                  errno = EIO;
                                  return -1;
                              },
                              ::rename});
    const auto target = inbox_ / "c.txt";
    held(target, "data");
    const auto landed = finalize_without_replacing(partial_file::partial_path(target), target);
    ASSERT_FALSE(landed);
    EXPECT_EQ(landed.error(), std::errc::io_error);
    EXPECT_TRUE(fs::exists(partial_file::partial_path(target)));
    EXPECT_TRUE(fs::exists(partial_file::resume_path(target)));
    EXPECT_FALSE(fs::exists(target));
}

// A truncate the disk refuses with `Error`.
template <int Error>
int refuse_truncate(int, off_t) {
    errno = Error;
    return -1;
}

// FAT through FUSE grows no file by truncating it: the partial file still
// gets the offer's length, and what it already holds (a resume) stays. A
// length the disk cannot have, or any other refusal, is the sizing's error.
TEST_F(FinalMove, APartialFileIsSizedOnADiskThatGrowsNoFileByTruncating) {
    struct Case {
        const char* what;
        int (*truncate)(int, off_t);
        std::string held;
        std::uint64_t size;
        std::error_code error;
        std::uint64_t length;
    };
    const Case cases[] = {
        {"real, fresh", ::ftruncate, "", 70000, {}, 70000},
        {"EPERM, fresh", refuse_truncate<EPERM>, "", 70000, {}, 70000},
        {"ENOSYS, resumed", refuse_truncate<ENOSYS>, "held", 70000, {}, 70000},
        {"EPERM, already sized", refuse_truncate<EPERM>, "abcd", 4, {}, 4},
        {"EPERM, longer than offered", refuse_truncate<EPERM>, "abcdef", 4, errno_code(EPERM), 6},
        {"EINVAL: too large", refuse_truncate<EINVAL>, "", 70000, errno_code(EFBIG), 0},
        {"EIO", refuse_truncate<EIO>, "", 70000, errno_code(EIO), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = inbox_ / "sized.crvn.partial";
        write(path, c.held);
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(fd);
        EXPECT_EQ(size_file(fd.get(), c.size, c.truncate), c.error);
        EXPECT_EQ(fs::file_size(path), c.length);
        const std::string now = read(path);
        EXPECT_EQ(now.substr(0, c.held.size()), c.held);
        EXPECT_EQ(now.find_first_not_of('\0', c.held.size()), std::string::npos);
    }
}

TEST(FsError, AFileTooLargeForTheDiskSaysSo) {
    EXPECT_EQ(fs_error(errno_code(EFBIG)).to_string(),
              "the receiving disk cannot hold a file this large");
    EXPECT_EQ(fs_error(errno_code(ENOSPC)).to_string(), "disk full");
    EXPECT_EQ(fs_error(errno_code(ELOOP)).to_string(),
              "the inbox folder or a folder in it is a link, and received files are never "
              "written through a link");
}

}  // namespace
}  // namespace crvn::tcp_transfer::detail
