/*
 * Checks how a file name taken from an offer becomes a path inside the inbox. safe_relative_name
 * turns the raw text into a relative path that cannot climb out; unique_target_path places such a
 * path under the inbox, makes its folders and picks a free variant when the name is taken.
 * create_folders_beneath is also called directly, to see the error it gives when a link is in the
 * way. The path tests work on a real folder that the fixture makes afresh for each test, so what
 * counts as taken is what lies on disk there.
 */
#include <crvn/tcp_transfer/target_path.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace crvn::tcp_transfer {
namespace {

namespace fs = std::filesystem;

TEST(SafeRelativeName, Table) {
    struct Case {
        std::string in;
        std::string want;
    };
    // Slashes and backslashes both split; empty, "." and ".." parts drop out, and a name with
    // nothing left becomes file.bin. In the other parts a character outside the kept set turns
    // into one underscore, so C:\data\x.txt gives C_/data/x.txt.
    const Case cases[] = {
        {R"(..\..\Windows\system.ini)", "Windows/system.ini"},
        {"a/./b//c.txt", "a/b/c.txt"},
        {"../../../etc/passwd", "etc/passwd"},
        {"/etc/shadow", "etc/shadow"},
        {"/../..//./", "file.bin"},
        {"", "file.bin"},
        {R"(C:\data\x.txt)", "C_/data/x.txt"},
        {"final report.pdf", "final_report.pdf"},
        {"\xe6\x8a\xa5\xe5\x91\x8a.pdf", "__.pdf"},  // two CJK characters
        {"a/.../b", "a/.../b"},
        {"keep-this_name.v2.tar.gz", "keep-this_name.v2.tar.gz"},
        {"x\x01y\x7f", "x_y_"},
        {"\xff\xfe.bin", "__.bin"},        // invalid UTF-8: one "_" per byte
        {"\xf0\x9f\x98\x80", "_"},         // one scalar value of four bytes
        {"dir/..hidden", "dir/..hidden"},  // only exact ".." is dropped
        {"a:b*c?d", "a_b_c_d"},
    };
    for (const auto& c : cases) {
        const auto got = safe_relative_name(c.in);
        EXPECT_EQ(got, c.want) << "input: " << c.in;
        // A cleaned name must pass through unchanged, so cleaning it a second time cannot lead to
        // a different path.
        EXPECT_EQ(safe_relative_name(got), got) << "not idempotent: " << c.in;
    }
}

class UniqueTargetPath : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id, seed and test name keep test processes that run side by side out of each
        // other's folder.
        inbox_ = fs::temp_directory_path() /
                 ("crvn-target-" + std::to_string(::getpid()) + "-" +
                  std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(inbox_);
        fs::create_directories(inbox_);
    }
    void TearDown() override { fs::remove_all(inbox_); }
    void touch(const fs::path& rel) {
        // An ofstream makes no folders and fails without a word, so the parents come first.
        fs::create_directories((inbox_ / rel).parent_path());
        std::ofstream(inbox_ / rel) << "x";
    }
    fs::path inbox_;
};

TEST_F(UniqueTargetPath, FreeNameIsUsedAsItIs) {
    EXPECT_EQ(unique_target_path(inbox_, "report.pdf"), inbox_ / "report.pdf");
}

TEST_F(UniqueTargetPath, TakenNamesGetTheFirstFreeNumber) {
    struct Case {
        std::vector<std::string> existing;
        std::string name;
        std::string want;
    };
    // The number goes before the last dot of the file part, so archive.tar.gz becomes
    // archive.tar-1.gz. A leading dot starts no extension: .profile, like README, gets .bin added.
    // A trailing dot counts as an extension and stays.
    const Case cases[] = {
        {{"report.pdf"}, "report.pdf", "report-1.pdf"},
        {{"report.pdf", "report-1.pdf"}, "report.pdf", "report-2.pdf"},
        {{"README"}, "README", "README-1.bin"},
        {{".profile"}, ".profile", ".profile-1.bin"},
        {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar-1.gz"},
        {{"notes."}, "notes.", "notes-1."},
        {{"docs/a.txt"}, "docs/a.txt", "docs/a-1.txt"},
    };
    for (const auto& c : cases) {
        fs::remove_all(inbox_);
        fs::create_directories(inbox_);
        for (const auto& e : c.existing) {
            touch(e);
        }
        EXPECT_EQ(unique_target_path(inbox_, c.name), inbox_ / c.want) << c.name;
    }
}

TEST_F(UniqueTargetPath, FoldersOfTheOfferAreCreatedInsideTheInbox) {
    const auto p = unique_target_path(inbox_, "../docs/sub/a.txt");
    EXPECT_EQ(p, inbox_ / "docs/sub/a.txt");
    EXPECT_TRUE(fs::is_directory(inbox_ / "docs/sub"));
}

TEST_F(UniqueTargetPath, ADanglingSymlinkCountsAsTaken) {
    // A check that follows links would find no file here and call the name free, and a write would
    // then go through the link.
    fs::create_symlink("/nonexistent/target", inbox_ / "link.txt");
    EXPECT_EQ(unique_target_path(inbox_, "link.txt"), inbox_ / "link-1.txt");
}

TEST_F(UniqueTargetPath, AllNumberedVariantsTakenFallsBackToNanoseconds) {
    touch("a.txt");
    for (int n = 1; n <= 999; ++n) {
        touch("a-" + std::to_string(n) + ".txt");
    }
    const auto p = unique_target_path(inbox_, "a.txt");
    const auto file = p.filename().string();
    ASSERT_EQ(p.parent_path(), inbox_);
    ASSERT_TRUE(file.starts_with("a-") && file.ends_with(".txt")) << file;
    // Cuts the 2 characters of "a-" and the 4 of ".txt": a-1234.txt has 10, which leaves 4 digits.
    const auto digits = file.substr(2, file.size() - 6);
    EXPECT_GT(digits.size(), 15u) << file;  // a nanosecond count, not 1..999
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
}

// Clearing a file's side files must never remove another received file, so
// no received name (folder or file) ends like a side file.
TEST_F(UniqueTargetPath, NamesOfSideFilesAreNeverTaken) {
    const std::pair<std::string, std::string> cases[] = {
        {"x.bin.crvn.partial", "x.bin.crvn_partial"},
        {"x.bin.crvn.bitmap", "x.bin.crvn_bitmap"},
        {"x.bin.crvn.resume", "x.bin.crvn_resume"},
        {"X.BIN.CRVN.Partial", "X.BIN.CRVN_Partial"},
        {".crvn.resume", ".crvn_resume"},
        {"a.crvn.partial/b.bin", "a.crvn_partial/b.bin"},
        {"x.crvn.partials", "x.crvn.partials"},
        {"x.crvn_partial", "x.crvn_partial"},
    };
    // None of these names exists in the inbox, so the change comes from the name alone and not
    // from a clash.
    for (const auto& [name, want] : cases) {
        EXPECT_EQ(unique_target_path(inbox_, name), inbox_ / want) << name;
    }
    touch("x.bin.crvn_partial");
    // The clash is found after the renaming, and the last dot now stands before crvn_partial, so
    // the number lands there.
    EXPECT_EQ(unique_target_path(inbox_, "x.bin.crvn.partial"), inbox_ / "x.bin-1.crvn_partial");
}

// Every name stays one the file system takes: a free 255-byte name as it is,
// its numbered variants cut at the stem, a longer component cut to fit.
TEST_F(UniqueTargetPath, LongNamesStayWithinTheNameLimit) {
    // 251 + 4 = 255 bytes. The numbered variant needs 2 more for "-1", so its stem shrinks to 249.
    const std::string longest = std::string(251, 'a') + ".bin";
    EXPECT_EQ(unique_target_path(inbox_, longest), inbox_ / longest);
    touch(longest);
    const auto numbered = unique_target_path(inbox_, longest).filename().string();
    EXPECT_EQ(numbered.size(), 255u);
    EXPECT_TRUE(numbered.ends_with("a-1.bin")) << numbered;
    std::ofstream(inbox_ / numbered) << "x";
    EXPECT_TRUE(fs::exists(inbox_ / numbered));

    const auto cut = unique_target_path(inbox_, std::string(300, 'b') + ".bin").filename().string();
    EXPECT_EQ(cut, std::string(251, 'b') + ".bin");
}

// A folder of the offer that is a link out of the inbox is never entered:
// nothing is made outside, whatever the receive then decides.
TEST_F(UniqueTargetPath, FoldersAreNeverMadeThroughALink) {
    // Beside the inbox, not in it, so TearDown does not reach it and the test removes it itself.
    const auto outside = inbox_.string() + "-outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, inbox_ / "sub");
    touch("plain");

    (void)unique_target_path(inbox_, "sub\\deeper\\x.bin");
    (void)unique_target_path(inbox_, "sub/x.bin");
    (void)unique_target_path(inbox_, "plain/deeper/x.bin");

    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_regular_file(inbox_ / "plain"));
    EXPECT_EQ(create_folders_beneath(inbox_, "sub/deeper"),
              std::errc::too_many_symbolic_link_levels);
    EXPECT_FALSE(create_folders_beneath(inbox_, "new/deeper"));
    EXPECT_TRUE(fs::is_directory(inbox_ / "new/deeper"));

    // Nor through an inbox that is itself a link now.
    const auto swapped = inbox_.string() + "-swapped";
    fs::create_directory_symlink(outside, swapped);
    (void)unique_target_path(swapped, "docs/x.bin");
    EXPECT_EQ(create_folders_beneath(swapped, "docs"), std::errc::too_many_symbolic_link_levels);
    EXPECT_TRUE(fs::is_empty(outside));
    // Removes the link itself, not the folder it points to.
    fs::remove(swapped);
    fs::remove_all(outside);
}

}  // namespace
}  // namespace crvn::tcp_transfer
