/*
 * Runs a program with pipes on its standard input and output, in one poll loop bounded by a
 * deadline. The loop writes the given input pieces, collects output and watches for the child's
 * exit. spawn starts the child in a process group of its own, with standard error sent to
 * /dev/null and descriptors above 2 closed. run_process owns both pipe ends, plus a pidfd when the
 * kernel offers one. The loop ends only once the child is reaped and its output has reached end of
 * file; passing the deadline, a poll failure or too much output kills the group (only while the
 * child is unreaped) and fails.
 */
#include "updates/helper_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace updates {
namespace {

using Clock = std::chrono::steady_clock;

std::string deadline_text(std::chrono::milliseconds deadline) {
    // For example 90000 gives "90 seconds" and 1500 gives "1500 ms".
    if (deadline.count() % 1000 == 0) {
        return fmt::format("did not finish within {} seconds", deadline.count() / 1000);
    }
    return fmt::format("did not finish within {} ms", deadline.count());
}

int exit_status(int status) {
    // For example exit code 3 gives 3, and death by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Kills the group and reaps the child, but never waits long for it: a member that became root
// (pkexec's program) cannot be signalled, and its parent may wait for it.
void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // Waits at most 5 seconds, checking every 10 ms; the child may still be unreaped afterwards.
    const auto until = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::expected<pid_t, int> spawn(const std::vector<std::string>& argv, int in, int out) {
    std::vector<char*> args;
    // The pointers refer to argv's strings, which outlive the spawn call; the array needs its null
    // end.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The copies made on 0 and 1 do not carry O_CLOEXEC, so they survive exec, while the pipes'
    // own descriptors do not.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, so a deadline reaches what the child starts; the child gets default
    // signal handling and no blocked signals whatever this process does with them.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // Group 0 makes the child's pid its group id, which kill_group's -pid relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself, ENOENT for a missing program, rather than
    // setting errno.
    if (rc != 0) return std::unexpected(rc);
    return pid;
}

}  // namespace

std::expected<ProcessRun, ProcessError> run_process(const std::vector<std::string>& argv,
                                                    std::span<const std::string_view> input,
                                                    std::chrono::milliseconds deadline,
                                                    std::size_t max_output) {
    // One deadline covers the whole run: writing, reading and waiting for exit.
    const auto until = Clock::now() + deadline;
    auto not_started = [](int error) {
        return std::unexpected(
            ProcessError{"could not be started: " + base::os_error_text(error), error});
    };
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return not_started(errno);
    base::UniqueFd in_read(in_pipe[0]);
    base::UniqueFd in_write(in_pipe[1]);
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return not_started(errno);
    base::UniqueFd out_read(out_pipe[0]);
    base::UniqueFd out_write(out_pipe[1]);

    auto started = spawn(argv, in_read.get(), out_write.get());
    if (!started) return not_started(started.error());
    const pid_t pid = *started;
    // The parent's copies of the child's ends are closed so that reads see end of file once the
    // child's side closes, and writes fail once the child is gone.
    in_read.reset();
    out_write.reset();
    // On a kernel without pidfd_open this is -1, and the loop falls back to 10 ms polls.
    base::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ::fcntl(in_write.get(), F_SETFL, O_NONBLOCK);

    std::size_t piece = 0;
    std::size_t offset = 0;
    // Skips finished and empty pieces; pieces {"", "ab"} move straight to piece 1.
    auto input_done = [&] {
        while (piece < input.size() && offset == input[piece].size()) {
            ++piece;
            offset = 0;
        }
        return piece == input.size();
    };
    // With no input, standard input closes at once, so the child reads end of file.
    if (input_done()) in_write.reset();

    ProcessRun run;
    std::optional<int> status;
    // Output is still read after the child is reaped; anything left holding its standard output
    // keeps the loop going until the deadline.
    while (!status || out_read.get() >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) {
            // A reaped child's pid may be reused: only a live one is killed.
            if (!status) kill_group(pid);
            return std::unexpected(ProcessError{deadline_text(deadline)});
        }
        pollfd fds[3] = {
            {in_write.get(), POLLOUT, 0}, {out_read.get(), POLLIN, 0}, {exited.get(), POLLIN, 0}};
        // Without a pidfd (an old kernel) the exit is polled for.
        int wait_ms =
            exited.get() >= 0 ? static_cast<int>(std::min<long long>(left.count(), 60000)) : 10;
        // A reaped child's pidfd would stay readable and make poll return at once on every round.
        if (status) fds[2].fd = -1;
        // The wait is capped at 60 seconds so the time left is worked out again. Descriptors
        // already closed are -1, which poll skips.
        int n = ::poll(fds, 3, wait_ms);
        if (n < 0 && errno != EINTR) {
            const std::string error = base::last_os_error();
            if (!status) kill_group(pid);
            return std::unexpected(ProcessError{"could not be watched: " + error});
        }
        if (in_write.get() >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const std::string_view rest = input[piece].substr(offset);
            // The descriptor is non-blocking, so a full pipe gives EAGAIN instead of stalling past
            // the deadline.
            ssize_t wrote = ::write(in_write.get(), rest.data(), rest.size());
            if (wrote > 0) {
                offset += static_cast<std::size_t>(wrote);
                if (input_done()) in_write.reset();
            } else if (wrote < 0 && errno != EAGAIN && errno != EINTR) {
                in_write.reset();  // the child stopped reading; its answer says why
            }
        }
        if (out_read.get() >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
            char buffer[65536];
            ssize_t got = ::read(out_read.get(), buffer, sizeof buffer);
            if (got > 0) {
                // Checked before appending; with max_output 10, 8 bytes held and 4 more read, the
                // run fails.
                if (run.output.size() + static_cast<std::size_t>(got) > max_output) {
                    if (!status) kill_group(pid);
                    return std::unexpected(
                        ProcessError{fmt::format("wrote more than {} bytes", max_output)});
                }
                run.output.append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                out_read.reset();
            }
        }
        if (!status) {
            int raw = 0;
            pid_t reaped = ::waitpid(pid, &raw, WNOHANG);
            if (reaped == pid) {
                status = exit_status(raw);
                // Nothing more goes to a child that has ended.
                in_write.reset();
            }
        }
    }
    // The loop only ends with a status set.
    run.status = *status;
    return run;
}

}  // namespace updates
