/*
 * Checks how events are filtered, captured and rendered, with ScopedTestSink in place of the
 * process-wide sink. The sink has to exist before the events are logged, and since sink and level
 * are global state, its destructor puts both back for the next test.
 */
#include "crvn/common/log.h"

#include <gtest/gtest.h>

#include <thread>

namespace crvn::log {
namespace {

TEST(Log, TestSinkCapturesLevelTargetMessageAndTypedFields) {
    ScopedTestSink sink;
    warn("crvn_engine::tcp_transfer", "peer identity signature did not verify",
         {{"event", "transfer_auth_verify_failed"},
          {"timeout_seconds", 20},
          {"sas_binding_present", false},
          {"bytes", std::uint64_t{1} << 40}});
    const auto rec = sink.find("peer identity signature did not verify");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->level, Level::Warn);
    EXPECT_EQ(rec->target, "crvn_engine::tcp_transfer");
    EXPECT_EQ(rec->field("event"), "transfer_auth_verify_failed");
    EXPECT_EQ(rec->field("timeout_seconds"), "20");
    EXPECT_EQ(rec->field("sas_binding_present"), "false");
    // 2^40 does not fit in 32 bits, so this shows that the field keeps the full 64-bit value.
    EXPECT_EQ(rec->field("bytes"), "1099511627776");
    EXPECT_FALSE(rec->field("missing"));
    EXPECT_EQ(format(*rec),
              "WARN crvn_engine::tcp_transfer: peer identity signature did not verify "
              "event=transfer_auth_verify_failed timeout_seconds=20 sas_binding_present=false "
              "bytes=1099511627776");
}

// Outside text in a field, the message or the target never starts a line of
// its own in any sink's text.
TEST(Log, FieldValuesMessageAndTargetAreEscapedInTheLine) {
    ScopedTestSink sink;
    // The embedded line break would start a second line that looks like a real event, and the ESC
    // byte would start a terminal sequence; both must come out as visible text.
    const std::string forged =
        "a\n2099-01-01T00:00:00.000000Z ERROR crvn_engine: FORGED line\x1b[2J";
    warn("crvn_engine\nx", "peer\rsaid", {{"name", forged}, {"count", 2}});
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 1u);
    const std::string escaped =
        "a\\n2099-01-01T00:00:00.000000Z ERROR crvn_engine: FORGED line\\x1b[2J";
    EXPECT_EQ(records[0].field("name"), escaped);
    EXPECT_EQ(format(records[0]), "WARN crvn_engine\\nx: peer\\rsaid name=" + escaped + " count=2");
    EXPECT_EQ(event_text(records[0]).find_first_of("\n\r\x1b"), std::string::npos);
}

TEST(Log, SinkIsRestoredAndEventsFromManyThreadsAreKept) {
    {
        ScopedTestSink outer;
        {
            ScopedTestSink inner;
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([] {
                    for (int i = 0; i < 100; ++i) {
                        info("t", "tick");
                    }
                });
            }
            for (auto& th : threads) {
                th.join();
            }
            // The threads are joined by now, so the count is final: 4 times 100, with no record
            // lost to concurrent pushes.
            EXPECT_EQ(inner.records().size(), 400u);
        }
        // By now inner has put outer back, along with the Debug level outer had set, so this event
        // reaches outer, while the ticks went to inner alone.
        info("t", "after inner");
        EXPECT_TRUE(outer.contains("after inner"));
        EXPECT_FALSE(outer.contains("tick"));
    }
}

TEST(Log, LevelsAboveTheThresholdAreDropped) {
    ScopedTestSink sink;
    // Must follow the sink's construction, which sets the threshold to Debug and would override an
    // earlier call.
    set_max_level(Level::Warn);
    info("t", "quiet");
    error("t", "loud");
    EXPECT_FALSE(sink.contains("quiet"));
    EXPECT_TRUE(sink.contains("loud"));
}

}  // namespace
}  // namespace crvn::log
