/*
 * Checks that an exception thrown inside a locked update marks the guarded value broken, after
 * which reads give empty results and further updates are skipped.
 */
#include "crvn/common/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace crvn {
namespace {

TEST(Guarded, FailureWhileLockedBreaksTheValueForGood) {
    Guarded<std::vector<std::string>> names(std::vector<std::string>{"a"});
    names.with([](auto& v) { v.push_back("b"); });
    EXPECT_EQ(names.get().size(), 2u);

    EXPECT_THROW(names.with([](auto& v) {
        v.push_back("half");
        throw std::runtime_error("failed mid-update");
    }),
                 std::runtime_error);

    EXPECT_TRUE(names.broken());
    EXPECT_TRUE(names.get().empty());                        // reads give the empty value
    names.set({"x"});                                        // writes are dropped
    EXPECT_TRUE(names.get().empty());
    // Running the callback on an empty vector would give 7, so 0 shows that a default result is
    // returned instead.
    EXPECT_EQ(names.read([](const auto& v) { return v.size() + 7; }), 0u);
    bool ran = false;
    names.with([&](auto&) { ran = true; });
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace crvn
