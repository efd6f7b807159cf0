/*
 * Checks supervisor::State: a fresh state is Starting with an empty data folder, and has no server
 * and no allowed value. Status also stays readable while another thread holds the server lock, so
 * the two are guarded separately.
 */
#include "supervisor/state.h"

#include <gtest/gtest.h>

#include <future>

namespace {

TEST(State, StartsAsStartingWithNoFolder) {
    supervisor::State state;
    auto status = state.status.get();
    ASSERT_TRUE(std::holds_alternative<supervisor::Starting>(status));
    EXPECT_EQ(std::get<supervisor::Starting>(status).data_dir, "");
    EXPECT_FALSE(state.server.get());
    EXPECT_FALSE(state.allowed.get());
}

TEST(State, AStatusReadDoesNotWaitForTheServerLock) {
    supervisor::State state;
    state.status.set(supervisor::Failed{"message", "/data"});
    // Held as a stop holds it while the child stops.
    state.server.with([&](auto&) {
        auto read = std::async(std::launch::async, [&] { return state.status.get(); });
        // The 30-second wait fails the test instead of hanging it if the status read blocks on the
        // held server lock.
        ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto status = read.get();
        ASSERT_TRUE(std::holds_alternative<supervisor::Failed>(status));
        EXPECT_EQ(std::get<supervisor::Failed>(status).data_dir, "/data");
    });
}

}  // namespace
