// The privileged install's input: read as root, so a caller that never ends it, or drips it, must
// not hold the root process past the deadline.
#include "updates/updater_privileged.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each writer gives up by itself long after the deadline, so that a read without one ends too.
constexpr auto kGiveUp = 20s;

TEST(PrivilegedInput, TheWholeInputMustArriveByTheDeadline) {
    struct Case {
        const char* name;
        std::function<void(int fd, const std::atomic<bool>& stop)> write;
        std::expected<std::string, std::string> result;
    } cases[] = {
        {"a caller that never writes",
         [](int, const std::atomic<bool>& stop) {
             const auto until = Clock::now() + kGiveUp;
             while (!stop && Clock::now() < until) std::this_thread::sleep_for(10ms);
         },
         std::unexpected(std::string(updates::kInputTooLate))},
        {"a caller that drips",
         [](int fd, const std::atomic<bool>& stop) {
             const auto until = Clock::now() + kGiveUp;
             while (!stop && Clock::now() < until && ::write(fd, "x", 1) == 1) {
                 std::this_thread::sleep_for(10ms);
             }
         },
         std::unexpected(std::string(updates::kInputTooLate))},
        {"a caller that writes it all and ends",
         [](int fd, const std::atomic<bool>&) { EXPECT_EQ(::write(fd, "{}\narchive", 10), 10); },
         std::string("{}\narchive")},
    };
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        base::UniqueFd reader(fds[0]);
        std::atomic<bool> stop = false;
        std::thread writer([&, fd = fds[1]] {
            c.write(fd, stop);
            ::close(fd);
        });
        auto result = updates::read_privileged_input(reader.get(), 300ms);
        stop = true;
        writer.join();
        EXPECT_EQ(result, c.result) << c.name;
    }
}

}  // namespace
