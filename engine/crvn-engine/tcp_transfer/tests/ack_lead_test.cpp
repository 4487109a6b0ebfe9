// The rule for how far the Acks may run ahead of the bitmap on the device,
// driven by a model of the receive on a virtual clock: chunks come in at
// the network's rate, a save is asked for every save interval (one asked
// for while another runs replaces the one waiting), each save flushes what
// was written since the last one at the disk's rate plus its latency, and
// an Ack waits while the bytes beyond the last save pass the lead and a
// save runs, the final one until every save is done. What the sender sees
// of such a disk is how long it waits for an Ack: it must stay well inside
// the sender's idle limit at every rate, while the disk still sets the pace.

#include "ack_lead.h"

#include <crvn/tcp_transfer/receiver.h>
#include <crvn/tcp_transfer/transfer_error.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace crvn::tcp_transfer::detail {
namespace {

constexpr double kModelMB = 1e6;
constexpr std::uint64_t kModelChunk = 65536;

struct ModelDisk {
    // Bytes per second the disk makes durable, and what each flush costs
    // however little it carries.
    double rate;
    double latency = 0;
};

struct ModelRun {
    double seconds = 0;
    double longest_wait = 0;
    std::uint64_t final_lead = 0;
};

double model_seconds(AckLead::Duration d) {
    return std::chrono::duration<double>(d).count();
}

AckLead::Duration model_duration(double seconds) {
    return std::chrono::duration_cast<AckLead::Duration>(std::chrono::duration<double>(seconds));
}

// One file of `size` bytes received over a network of `network` bytes per
// second onto `disk`, with the receiver's own limits.
ModelRun model_receive(std::uint64_t size, ModelDisk disk, double network = 400 * kModelMB) {
    AckLead lead({kUnflushedLimit, kUnflushedCeiling, kSaveSpan});
    double now = 0;
    std::uint64_t received = 0;
    std::uint64_t saved = 0;
    std::uint64_t last_asked = 0;
    std::uint64_t flushed_mark = 0;
    std::optional<std::uint64_t> waiting;
    struct Save {
        std::uint64_t covers;
        std::uint64_t writes;
        double data;
        double bitmap;
        double ends;
    };
    std::optional<Save> running;

    auto start_next = [&](double at) {
        if (!waiting) {
            return;
        }
        // The data flush writes everything written since the last one.
        const std::uint64_t writes = received - flushed_mark;
        const double data = disk.latency + static_cast<double>(writes) / disk.rate;
        flushed_mark = received;
        running = Save{*waiting, writes, data, disk.latency, at + data + disk.latency};
        waiting.reset();
    };
    auto finish_running = [&] {
        const Save done = *running;
        running.reset();
        lead.after_save(done.writes, {model_duration(done.data + done.bitmap),
                                      model_duration(done.data), model_duration(done.bitmap)});
        saved = std::max(saved, done.covers);
        now = std::max(now, done.ends);
        start_next(done.ends);
    };
    auto advance_to = [&](double at) {
        while (running && running->ends <= at) {
            finish_running();
        }
        now = at;
    };

    ModelRun run;
    while (received < size) {
        advance_to(now + static_cast<double>(kModelChunk) / network);
        received = std::min(size, received + kModelChunk);
        const bool completes = received == size;
        if (completes || received - last_asked >= kBitmapSaveInterval) {
            waiting = received;
            last_asked = received;
            if (!running) {
                start_next(now);
            }
        }
        const double held_from = now;
        if (completes) {
            while (running) {
                finish_running();
            }
        } else {
            const std::uint64_t limit = lead.limit();
            while (running && received - std::min(received, saved) > limit) {
                finish_running();
            }
        }
        run.longest_wait = std::max(run.longest_wait, now - held_from);
    }
    run.seconds = now;
    run.final_lead = lead.limit();
    return run;
}

std::string describe_disk(const ModelDisk& disk) {
    return std::to_string(disk.rate / kModelMB) + " MB/s, " + std::to_string(disk.latency) +
           " s per flush";
}

// However slowly the disk writes (down to a save interval in well under the
// idle limit), the sender never waits long for an Ack, and the file still
// arrives at close to the disk's rate. A disk that is also slow to answer
// pays its latency at each save, but no Ack waits near the idle limit
// either.
TEST(AckLead, ADiskThatWritesSlowlySetsThePaceWithoutAWaitNearTheIdleLimit) {
    const std::uint64_t size = std::uint64_t{256} << 20;
    const double idle = std::chrono::duration<double>(kIdleTimeout).count();
    for (const double rate : {0.5, 1.5, 5.0, 20.0}) {
        for (const double latency : {0.0, 0.3, 1.0}) {
            const ModelDisk disk{rate * kModelMB, latency};
            SCOPED_TRACE(describe_disk(disk));
            const ModelRun run = model_receive(size, disk);
            EXPECT_LT(run.longest_wait, idle * 2 / 3);
            if (latency == 0) {
                EXPECT_GE(static_cast<double>(size) / run.seconds, 0.8 * disk.rate)
                    << run.seconds << " s";
            }
        }
    }
}

// A disk that is slow to answer but writes fast earns a long lead from its
// first save, so its latency is not paid at every save interval, and still
// no Ack waits near the idle limit.
TEST(AckLead, ADiskSlowToAnswerButFastToWriteEarnsALongLead) {
    const std::uint64_t size = std::uint64_t{1} << 30;
    const double idle = std::chrono::duration<double>(kIdleTimeout).count();
    for (const double latency : {0.3, 1.0, 3.0}) {
        const ModelDisk disk{2000 * kModelMB, latency};
        SCOPED_TRACE(describe_disk(disk));
        const ModelRun run = model_receive(size, disk);
        EXPECT_EQ(run.final_lead, kUnflushedCeiling);
        EXPECT_LT(run.longest_wait, idle * 2 / 3);
    }
}

// The lead follows each save: what the disk showed it makes durable in the
// span, between one save interval and the ceiling.
TEST(AckLead, TheLeadIsWhatTheLastSaveShowsFitsInTheSpan) {
    const double span = model_seconds(kSaveSpan);
    struct Case {
        const char* what;
        std::uint64_t bytes;
        double data;
        double bitmap;
        std::uint64_t lead;
    };
    const std::uint64_t mib = 1 << 20;
    const Case cases[] = {
        {"before any save", 0, 0, 0, kUnflushedLimit},
        {"a save smaller than an interval says nothing", kUnflushedLimit - 1, 100, 0,
         kUnflushedLimit},
        {"a slow disk keeps the floor", 16 * mib, 16.0, 0, kUnflushedLimit},
        {"20 MiB/s fits 40 MiB", 16 * mib, 0.8, 0, 40 * mib},
        {"latency apart: 1 s each, 16 MiB in 0.2 s more", 16 * mib, 1.2, 1.0, 160 * mib},
        {"all latency", 16 * mib, 1.0, 1.0, kUnflushedCeiling},
        {"a fast disk stops at the ceiling", 64 * mib, 0.01, 0, kUnflushedCeiling},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AckLead lead({kUnflushedLimit, kUnflushedCeiling, kSaveSpan});
        if (c.bytes > 0) {
            lead.after_save(c.bytes, {model_duration(c.data + c.bitmap), model_duration(c.data),
                                      model_duration(c.bitmap)});
        }
        const double expected = static_cast<double>(c.lead);
        EXPECT_NEAR(static_cast<double>(lead.limit()), expected, expected * 1e-6 + 1) << span;
    }
}

}  // namespace
}  // namespace crvn::tcp_transfer::detail
