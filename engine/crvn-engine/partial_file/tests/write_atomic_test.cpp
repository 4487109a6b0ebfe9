/*
 * Checks what write_atomic and write_atomic_streamed leave on disk: the destination's bytes and
 * mode, the returned error, and the state of the temporary, which sits beside the destination
 * under its name plus ".crvn.partial". Each test works in its own TempDir, prepares the starting
 * files there, makes the call and then reads the disk back. The suffix is spelled out in the
 * tests, so renaming it in the implementation means changing it here too.
 */
#include <crvn/partial_file/partial_file.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "temp_dir.h"

namespace crvn::partial_file {
namespace {

using testing::read_all;
using testing::TempDir;
using testing::write_all;

TEST(WriteAtomic, CreatesMissingDirectoriesAndLeavesNoTemporary) {
    TempDir dir;
    const auto dest = dir / "a/b/c/store.json";

    ASSERT_TRUE(write_atomic(dest, std::string_view("{\"k\": 1}")));

    EXPECT_EQ(read_all(dest), "{\"k\": 1}");
    EXPECT_FALSE(std::filesystem::exists(dest.string() + ".crvn.partial"));
}

TEST(WriteAtomic, ReplacesContentAndOverwritesStaleTemporary) {
    TempDir dir;
    const auto dest = dir / "store.json";
    // Longer than the four new bytes, so a tail surviving from the old content would show in the
    // comparison.
    write_all(dest, "old content that is longer than the new one");
    write_all(dest.string() + ".crvn.partial", "left over by a crash");

    // A zero byte and 0xff show that the content is treated as raw bytes, not as a terminated
    // string.
    const std::uint8_t bytes[] = {0, 1, 2, 0xff};
    ASSERT_TRUE(write_atomic(dest, std::span<const std::uint8_t>(bytes)));

    // The length is passed because the literal starts with a zero byte; without it the expected
    // string would be empty.
    EXPECT_EQ(read_all(dest), std::string("\x00\x01\x02\xff", 4));
    EXPECT_FALSE(std::filesystem::exists(dest.string() + ".crvn.partial"));
}

// A text made piece by piece lands whole; a throw while it is made leaves
// the current file as it was and no temporary behind.
TEST(WriteAtomic, StreamedPiecesLandWholeAndAThrowLeavesTheFileAlone) {
    TempDir dir;
    const auto dest = dir / "store.json";
    std::string whole;
    ASSERT_TRUE(write_atomic_streamed(dest, [&whole](const PieceSink& sink) {
        for (int i = 0; i < 2000; ++i) {
            // Lengths run from 1 to 97 and start over: i = 96 gives 97 letters, i = 97 gives one
            // 't'. The 2000 pieces add up to 96890 bytes.
            const std::string piece(static_cast<std::size_t>(i % 97) + 1,
                                    static_cast<char>('a' + i % 26));
            whole += piece;
            ASSERT_TRUE(sink(piece));
        }
    }));
    EXPECT_EQ(read_all(dest), whole);

    EXPECT_THROW((void)write_atomic_streamed(dest,
                                             [](const PieceSink& sink) {
                                                 // One piece goes in before the throw, so there is
                                                 // unfinished output to discard.
                                                 sink("half of a new");
                                                 throw std::runtime_error("cannot make the rest");
                                             }),
                 std::runtime_error);
    EXPECT_EQ(read_all(dest), whole);
    EXPECT_FALSE(std::filesystem::exists(dest.string() + ".crvn.partial"));
}

TEST(WriteAtomic, EmptyContentGivesEmptyFile) {
    TempDir dir;
    const auto dest = dir / "empty";
    write_all(dest, "something");

    ASSERT_TRUE(write_atomic(dest, std::string_view()));

    // Existence is checked apart from size, so that deleting the old file would not pass for
    // emptying it.
    EXPECT_TRUE(std::filesystem::exists(dest));
    EXPECT_EQ(std::filesystem::file_size(dest), 0u);
}

TEST(WriteAtomic, ReturnsOperatingSystemErrors) {
    TempDir dir;
    write_all(dir / "file", "not a directory");

    // Parent is a regular file.
    auto under_file = write_atomic(dir / "file/child", std::string_view("x"));
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error(), std::errc::not_a_directory);

    // Destination is a non-empty directory: the rename fails and the
    // temporary stays for the next write to overwrite.
    std::filesystem::create_directories(dir / "taken/inner");
    auto onto_dir = write_atomic(dir / "taken", std::string_view("x"));
    ASSERT_FALSE(onto_dir);
    EXPECT_EQ(onto_dir.error(), std::errc::is_a_directory);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "taken/inner"));
}

TEST(WriteAtomic, NeverWritesThroughASymbolicLinkAtTheTemporaryName) {
    TempDir dir;
    const auto victim = dir / "victim";
    write_all(victim, "keep me");
    const auto dest = dir / "store.json";
    // The link points at an existing file, so an open that followed it would succeed and overwrite
    // the victim.
    std::filesystem::create_symlink(victim, dest.string() + ".crvn.partial");

    auto result = write_atomic(dest, std::string_view("attack"));

    ASSERT_FALSE(result);
    // This is ELOOP, which open() with O_NOFOLLOW gives when the last part of the path is a
    // symbolic link.
    EXPECT_EQ(result.error(), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(read_all(victim), "keep me");
    EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST(WriteAtomic, ExactModeEvenOverAStaleTemporary) {
    namespace fs = std::filesystem;
    TempDir dir;
    const auto dest = dir / "secret";
    const auto temp = fs::path(dest.string() + ".crvn.partial");
    write_all(temp, "stale");
    // The stale temporary starts as 0744. The mode given to open() counts only when it creates a
    // file, so reusing this one without setting its bits would not give the expected 0600.
    fs::permissions(temp, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

    ASSERT_TRUE(write_atomic(dest, std::string_view("key"),
                             fs::perms::owner_read | fs::perms::owner_write));

    EXPECT_EQ(fs::status(dest).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_all(dest), "key");
}

}  // namespace
}  // namespace crvn::partial_file
