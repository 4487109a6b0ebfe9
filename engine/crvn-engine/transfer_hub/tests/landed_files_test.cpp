#include <crvn/transfer_hub/landed_files.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace crvn::transfer_hub {
namespace {

namespace fs = std::filesystem;

class LandedFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("crvn-landed-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / "a.bin";
        std::ofstream(file, std::ios::binary) << "abc";
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
    fs::path file;
    proto::Digest digest{1};
    LandedFiles landed;
};

TEST_F(LandedFilesTest, TakenOnceByPeerNameSizeAndDigest) {
    landed.remember("A", "a.bin", file, 3, digest);
    landed.remember("B", "a.bin", file, 3, digest);
    EXPECT_EQ(landed.size(), 2u);
    EXPECT_FALSE(landed.take("A", "a.bin", 4, digest));
    EXPECT_FALSE(landed.take("A", "a.bin", 3, proto::Digest{2}));
    EXPECT_FALSE(landed.take("C", "a.bin", 3, digest));
    EXPECT_EQ(landed.take("A", "a.bin", 3, digest), file);
    EXPECT_FALSE(landed.take("A", "a.bin", 3, digest));
    EXPECT_EQ(landed.size(), 1u);
    // Remembered again after it was taken: it is there once more.
    landed.remember("A", "a.bin", file, 3, digest);
    EXPECT_EQ(landed.size(), 2u);
    EXPECT_EQ(landed.take("A", "a.bin", 3, digest), file);
}

// A completed batch lets go of all its peer's files, and only of them.
TEST_F(LandedFilesTest, ForgettingAPeerDropsOnlyItsFiles) {
    for (int i = 0; i < 100; ++i) {
        landed.remember("A", "f" + std::to_string(i), file, 3, digest);
    }
    landed.remember("B", "a.bin", file, 3, digest);
    ASSERT_TRUE(landed.take("A", "f5", 3, digest));
    landed.forget_peer("A");
    EXPECT_EQ(landed.size(), 1u);
    EXPECT_FALSE(landed.take("A", "f6", 3, digest));
    // The peer's files are remembered afresh afterwards.
    landed.remember("A", "f6", file, 3, digest);
    EXPECT_EQ(landed.take("A", "f6", 3, digest), file);
    EXPECT_EQ(landed.take("B", "a.bin", 3, digest), file);
    EXPECT_EQ(landed.size(), 0u);
}

// Past the limit the oldest go first, whether taken, remembered again or
// still waiting; a file no longer there is not remembered.
TEST_F(LandedFilesTest, OldestGoFirstPastTheLimit) {
    landed.remember("A", "gone", dir / "missing.bin", 3, digest);
    EXPECT_EQ(landed.size(), 0u);
    landed.remember("A", "first", file, 3, digest);
    landed.remember("A", "taken", file, 3, digest);
    ASSERT_TRUE(landed.take("A", "taken", 3, digest));
    landed.remember("A", "again", file, 3, digest);
    for (std::size_t i = 0; i < kLandedFilesLimit; ++i) {
        landed.remember("B", "f" + std::to_string(i), file, 3, digest);
        if (i == 0) {
            landed.remember("A", "again", file, 3, digest);
        }
    }
    EXPECT_EQ(landed.size(), kLandedFilesLimit);
    EXPECT_FALSE(landed.take("A", "first", 3, digest));
    // Remembered again after f0: f0 is older now.
    EXPECT_EQ(landed.take("A", "again", 3, digest), file);
    EXPECT_FALSE(landed.take("B", "f0", 3, digest));
    EXPECT_EQ(landed.take("B", "f1", 3, digest), file);
    landed.forget_peer("B");
    landed.forget_peer("A");
    EXPECT_EQ(landed.size(), 0u);
}

}  // namespace
}  // namespace crvn::transfer_hub
