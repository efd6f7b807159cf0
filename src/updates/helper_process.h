// Running a program over pipes with a deadline: the app runs its updater helper this way, and
// the helper runs pkexec. Nothing waits on the child longer than the deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace updates {

struct ProcessRun {
    int status = 0;  // exit status, or 128 + the signal that ended it
    std::string output;
};

struct ProcessError {
    std::string text;     // a phrase for the caller to put after the program's name
    int start_error = 0;  // the system's error number when the program could not be started
};

// Starts argv (looked up on PATH when argv[0] has no "/") in a process group of its own, with
// the input pieces on its standard input, standard output collected up to max_output bytes and
// standard error discarded. When the deadline passes the group is killed ("did not finish within
// 90 seconds"). A program that is not there fails with start_error ENOENT.
std::expected<ProcessRun, ProcessError> run_process(const std::vector<std::string>& argv,
                                                    std::span<const std::string_view> input,
                                                    std::chrono::milliseconds deadline,
                                                    std::size_t max_output);

}  // namespace updates
