/*
 * Checks the stop path: stop_server_child sends SIGTERM, waits for the given grace, kills with
 * SIGKILL if the child is still alive, and stores the reaped wait status in the ServerChild.
 * stop_server does the same for the child stored in the app state, and also for children a start
 * is still waiting on; it clears both and raises start_generation. The children are odd-server
 * helpers, which the fixture hands over to the code under test so it does the reaping.
 */
#include "supervisor/server_stop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "support/supervisor_fixture.h"

namespace {

using namespace std::chrono_literals;
using supervisor::ServerChild;

class StopTest : public testproc::SupervisorTest {
  protected:
    // An odd server in the mode, once it is far enough to have set up its signal handling.
    ServerChild odd_child(const std::string& mode) {
        // Waiting for the ready file makes sure SIGTERM arrives after the helper has set up its
        // signal handling, not during its start-up.
        auto ready = root / (mode + ".ready");
        pid_t pid = start_helper(odd_server_command({"--mode", mode, "--ready-file", ready}));
        EXPECT_TRUE(testproc::wait_until([&] { return std::filesystem::exists(ready); }));
        // Dropping it from helpers keeps the fixture from reaping it, so the wait status goes to
        // the code under test.
        helpers.clear();  // the code under test reaps it
        return ServerChild{pid, std::nullopt};
    }
};

TEST_F(StopTest, AChildThatExitsOnSigtermIsNeverKilled) {
    ServerChild child = odd_child("silent");
    supervisor::stop_server_child(child);
    // A child that ends on SIGTERM shows SIGTERM in its status, never SIGKILL.
    ASSERT_TRUE(child.wait_status);
    EXPECT_TRUE(WIFSIGNALED(*child.wait_status));
    EXPECT_EQ(WTERMSIG(*child.wait_status), SIGTERM);
    EXPECT_FALSE(testproc::running(child.pid));
}

TEST_F(StopTest, AChildThatHasAlreadyExitedIsReapedWithoutASignal) {
    ServerChild child{start_helper({"/bin/sh", "-c", "exit 7"}), std::nullopt};
    helpers.clear();
    // The child has already exited but is not yet reaped; the stop still collects its exit code of
    // 7.
    ASSERT_TRUE(testproc::wait_until([&] { return !testproc::running(child.pid); }));
    supervisor::stop_server_child(child);
    ASSERT_TRUE(child.wait_status);
    EXPECT_TRUE(WIFEXITED(*child.wait_status));
    EXPECT_EQ(WEXITSTATUS(*child.wait_status), 7);
}

TEST_F(StopTest, AChildThatIgnoresSigtermIsKilledAfterTheGrace) {
    ServerChild child = odd_child("ignore-term");
    // A 300 ms grace keeps this test short; the kill follows once the grace ends.
    supervisor::stop_server_child(child, 300ms);
    ASSERT_TRUE(child.wait_status);
    EXPECT_TRUE(WIFSIGNALED(*child.wait_status));
    EXPECT_EQ(WTERMSIG(*child.wait_status), SIGKILL);
}

// The one test of the real grace period.
TEST_F(StopTest, StopServerGivesAChildThatIgnoresSigtermEightSeconds) {
    ServerChild child = odd_child("ignore-term");
    supervisor::app_state(app).server.set(child);
    const auto start = std::chrono::steady_clock::now();
    supervisor::stop_server(app);
    // stop_server uses STOP_GRACE, so a child that ignores SIGTERM takes at least that long to
    // stop.
    EXPECT_GE(std::chrono::steady_clock::now() - start, supervisor::STOP_GRACE);
    EXPECT_FALSE(stored_child());
    EXPECT_FALSE(testproc::running(child.pid));
    // waitpid returns -1 because the pid was already reaped.
    EXPECT_EQ(::waitpid(child.pid, nullptr, WNOHANG), -1);  // already reaped
}

TEST_F(StopTest, StopServerWithoutAChildChangesNothing) {
    // A status set beforehand must survive a stop that has no child to stop.
    supervisor::set_status(app, supervisor::Failed{"earlier", "/data"});
    const auto start = std::chrono::steady_clock::now();
    supervisor::stop_server(app);
    EXPECT_LT(std::chrono::steady_clock::now() - start, supervisor::STOP_GRACE);
    EXPECT_EQ(std::get<supervisor::Failed>(status()).message, "earlier");
    EXPECT_FALSE(stored_child());
}

TEST_F(StopTest, StopServerAlsoStopsAChildAStartStillAwaits) {
    ServerChild owned = odd_child("silent");
    ServerChild awaited = odd_child("silent");
    auto& state = supervisor::app_state(app);
    state.server.set(owned);
    // A child placed in the starting map, as a start still waiting on it would leave it.
    state.starting.with([&](auto& children) { children[7] = awaited; });
    const auto generation = state.start_generation.load();
    supervisor::stop_server(app);
    EXPECT_FALSE(testproc::running(owned.pid));
    EXPECT_FALSE(testproc::running(awaited.pid));
    EXPECT_TRUE(state.starting.with([](auto& children) { return children.empty(); }));
    EXPECT_GT(state.start_generation.load(), generation);  // starts under way are superseded
}

}  // namespace
