/*
 * Reads /proc to learn which processes descend from this test program and whether a given one
 * still runs, starts helpers with posix_spawn, and kills and reaps them. live_descendants builds a
 * map from each pid to its parent out of every /proc/<pid>/stat, then walks each entry's parent
 * chain up to this process. A global test environment uses it once all tests have run: it polls
 * with wait_until for up to 15 seconds, then reports and kills whatever remains.
 */
#include "support/processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace testproc {

namespace {

struct ProcInfo {
    pid_t ppid = 0;
    char state = '?';
};

std::optional<ProcInfo> proc_info(pid_t pid) {
    // Plain reads: a process that exits mid-read fails the read (ESRCH), which libstdc++'s
    // file streams turn into an exception.
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[1024];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    std::string text(buffer, static_cast<std::size_t>(n));
    // The command name may hold blanks and parentheses; the fields after it do not.
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    ProcInfo info;
    // After the last ')' come the state letter and then the parent pid; for "123 (a) b) S 45 ..."
    // this gives state 'S' and ppid 45.
    rest >> info.state >> info.ppid;
    if (!rest) return std::nullopt;
    return info;
}

}  // namespace

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        // Past the deadline the condition is asked once more, so one that came true during the
        // last sleep still counts.
        if (std::chrono::steady_clock::now() > end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::vector<pid_t> live_descendants() {
    std::map<pid_t, pid_t> parents;
    std::error_code ec;
    // The non-throwing increment: processes come and go while /proc is read.
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only all-digit names are process entries; others, such as "self", are skipped before
        // stoi could throw on them.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = std::stoi(name);
        if (auto info = proc_info(pid)) parents[pid] = info->ppid;
    }
    std::vector<pid_t> found;
    for (auto [pid, ppid] : parents) {
        // The walk stops at pid 1 or 0, or at an ancestor missing from the map because it exited
        // mid-scan; for pid 300 with parent 200 whose parent is this process, 300 is found on the
        // second step.
        for (pid_t up = ppid; up > 1;) {
            if (up == ::getpid()) {
                found.push_back(pid);
                break;
            }
            auto next = parents.find(up);
            if (next == parents.end()) break;
            up = next->second;
        }
    }
    return found;
}

bool running(pid_t pid) {
    auto info = proc_info(pid);
    // A zombie ('Z') or dead ('X') process still has a /proc entry until reaped, but counts as
    // ended.
    return info && info->state != 'Z' && info->state != 'X';
}

pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Standard output becomes a copy of standard error, and every descriptor above 2 is closed, so
    // the helper inherits no sockets or pipes of the test.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // posix_spawn does not search PATH, so argv[0] must be a path to the program.
    int error = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(error, 0) << "spawning " << argv[0];
    return error == 0 ? pid : -1;
}

void kill_and_reap(pid_t pid) {
    // Skips the -1 that spawn returns on failure, so its result can be passed here unchecked.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

namespace {

// After every test of the program: nothing it started may still run.
class NoProcessLeftBehind : public testing::Environment {
  public:
    void TearDown() override {
        bool gone = wait_until([] { return live_descendants().empty(); }, std::chrono::seconds(15));
        if (gone) return;
        auto left = live_descendants();
        std::string pids;
        for (pid_t pid : left) pids += " " + std::to_string(pid);
        ADD_FAILURE() << "processes left running by the tests:" << pids;
        for (pid_t pid : left) kill_and_reap(pid);
    }
};

// Registered during static initialization, so linking this file into a test program installs the
// check; gtest takes ownership of the environment.
[[maybe_unused]] testing::Environment* const registered =
    testing::AddGlobalTestEnvironment(new NoProcessLeftBehind);

}  // namespace

}  // namespace testproc
