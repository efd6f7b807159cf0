// Child processes in tests: starting helpers, waiting for conditions, and making sure that no
// process a test program started outlives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testproc {

// Polls until the condition holds or the deadline passes; the last answer of the condition.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(30));

// Processes descended from this one that still exist (not yet reaped included).
std::vector<pid_t> live_descendants();

// Whether the process exists and has not ended (a zombie has ended).
bool running(pid_t pid);

// Starts a helper with its output on this process's standard error.
pid_t spawn(const std::vector<std::string>& argv);

// SIGKILL and reap, for helpers and for clean-up after a failed test.
void kill_and_reap(pid_t pid);

}  // namespace testproc
