// The threads an owner starts end before the owner does, with what they hold.
#include "base/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Workers, TheOwnersEndStopsTheirWaitsAndWaitsForEveryOneAndWhatItHolds) {
    // A worker's steps after its wait, and the end of what it holds, take a while, so an end
    // that did not wait for them would come first.
    auto linger = [] { std::this_thread::sleep_for(100ms); };
    struct Seen {
        std::atomic<bool> sleep_cut_short{false};
        std::atomic<bool> stop_seen{false};
        std::atomic<bool> late_worker_ran{false};
        std::atomic<bool> held_released{false};
    } seen;
    struct Held {
        std::function<void()> on_release;
        ~Held() { on_release(); }
    };
    auto held = std::make_shared<Held>([&] {
        linger();
        seen.held_released = true;
    });

    std::optional<base::Workers> owner(std::in_place);
    base::Workers& workers = *owner;
    workers.start([&, held = std::move(held)] {
        seen.sleep_cut_short = !workers.sleep_for(1h);
        linger();
    });
    workers.start([&] {
        workers.wait_for_stop();
        // One more worker, started while the end waits.
        workers.start([&] {
            linger();
            seen.late_worker_ran = true;
        });
        seen.stop_seen = true;
    });
    owner.reset();

    EXPECT_TRUE(seen.sleep_cut_short);
    EXPECT_TRUE(seen.stop_seen);
    EXPECT_TRUE(seen.late_worker_ran);
    EXPECT_TRUE(seen.held_released) << "what the worker held outlived its owner";
}

TEST(Workers, SleepsRunTheirTimeUntilAStopIsAsked) {
    base::Workers workers;
    EXPECT_TRUE(workers.sleep_for(1ms));
    EXPECT_TRUE(workers.sleep_for(0ms));
    workers.stop_and_wait();
    EXPECT_FALSE(workers.sleep_for(1h));
    workers.wait_for_stop();  // returns at once
}

}  // namespace
