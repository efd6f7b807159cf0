#include "supervisor/server_start.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app.h"
#include "base/files.h"
#include "base/os_error.h"
#include "base/text.h"
#include "supervisor/discovery.h"
#include "supervisor/server_host.h"
#include "supervisor/settings.h"

extern char** environ;

namespace supervisor {

namespace {

constexpr const char* kHolderSilent =
    "A Tovrane OS holds this data folder but doesn't answer. Wait a moment and try again, or "
    "stop it.";

// One run of the server start: what every step needs to report and to tell whether a newer
// run or a stop has superseded it.
struct Run {
    App& app;
    State& state;
    const StartTimings& timings;
    std::uint64_t generation;
    std::string folder_text;

    bool current() const { return state.start_generation == generation; }

    // A superseded run sets no further status, so no older status can follow a newer one.
    void report(ServerStatus status) { set_status_for_run(app, generation, std::move(status)); }
    void fail(std::string message) { report(Failed{std::move(message), folder_text}); }
};

// The descriptors of the log for one start; closed when the start is over with them.
struct LogFds {
    int out = -1;
    int err = -1;
    ~LogFds() {
        if (out >= 0) ::close(out);
        if (err >= 0) ::close(err);
    }
};

void attach_to_holder(Run& run, const std::filesystem::path& data_dir,
                      std::optional<std::string> url) {
    for (int round = 0; !url && round < run.timings.record_wait_rounds; ++round) {
        if (!run.current()) return;
        std::this_thread::sleep_for(run.timings.record_wait_interval);
        if (auto record = read_announced(data_dir)) url = record->url;
    }
    if (!url) return run.fail(kHolderSilent);
    if (url->starts_with("https://")) {
        return run.fail(fmt::format(
            "Tovrane OS is already running for this folder with phone access (HTTPS) at {}. The "
            "app can't show that one: open it in your browser, or stop it and start the app "
            "again.",
            *url));
    }
    if (probe_server(*url) == ProbeOutcome::NotOurs) return run.fail(kHolderSilent);
    allow_server(run.app, *url, run.generation);
}

std::vector<std::string> server_environment() {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        if (!std::string_view(*entry).starts_with("PYTHONUNBUFFERED=")) env.emplace_back(*entry);
    }
    env.emplace_back("PYTHONUNBUFFERED=1");
    return env;
}

// Starts the server program; the pid, or the error number.
std::expected<pid_t, int> spawn_server(const std::filesystem::path& program,
                                       const std::filesystem::path& data_dir, std::uint16_t port,
                                       const LogFds& log) {
    std::vector<std::string> args = server_command_line(program, data_dir, port);
    std::vector<std::string> env = server_environment();
    std::vector<char*> argv, envp;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& var : env) envp.push_back(var.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output first, so that a log descriptor that happens to be 0 is copied before 0 is reused.
    posix_spawn_file_actions_adddup2(&actions, log.out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, log.err, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = -1;
    int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return std::unexpected(error);
    return pid;
}

enum class Poll { running, ended, superseded };

// The awaited child is reaped only under the `starting` lock, so a stop can never signal a pid
// that this thread has already collected.
Poll poll_child(Run& run, int& wait_status) {
    Poll poll = Poll::running;
    run.state.starting.with([&](std::map<std::uint64_t, ServerChild>& awaited) {
        auto found = awaited.find(run.generation);
        if (found == awaited.end()) {
            poll = Poll::superseded;  // a stop took it and stopped it
        } else if (!run.current()) {
            stop_server_child(found->second, run.timings.stop_grace);
            awaited.erase(found);
            poll = Poll::superseded;
        } else if (child_exited(found->second)) {
            wait_status = *found->second.wait_status;
            awaited.erase(found);
            poll = Poll::ended;
        }
    });
    return poll;
}

// Moves a ready child into the `server` field, unless this run was superseded, in which case the
// child is stopped instead. True when stored.
bool hand_over(Run& run) {
    bool stored = false;
    run.state.starting.with([&](std::map<std::uint64_t, ServerChild>& awaited) {
        auto found = awaited.find(run.generation);
        if (found == awaited.end()) return;
        run.state.server.with([&](std::optional<ServerChild>& server) {
            // A stop supersedes under this same lock, so a stored child is always seen by it.
            if (!run.current()) return;
            if (server) stop_server_child(*server, run.timings.stop_grace);
            server = found->second;
            stored = true;
        });
        if (!stored) stop_server_child(found->second, run.timings.stop_grace);
        awaited.erase(found);
    });
    return stored;
}

// Stops a child that did not answer in time; false when a stop or a newer run got there first.
bool stop_awaited(Run& run) {
    return run.state.starting.with([&](std::map<std::uint64_t, ServerChild>& awaited) {
        auto found = awaited.find(run.generation);
        if (found == awaited.end()) return false;
        stop_server_child(found->second, run.timings.stop_grace);
        awaited.erase(found);
        return true;
    });
}

void await_server(Run& run, const std::filesystem::path& data_dir, pid_t pid,
                  const std::filesystem::path& log, std::uint64_t log_start) {
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        int wait_status = 0;
        switch (poll_child(run, wait_status)) {
            case Poll::superseded:
                return;
            case Poll::ended: {
                std::string tail = log_tail(log, log_start);
                if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == EXIT_FOLDER_TAKEN) {
                    return run.fail(fmt::format(
                        "Another Tovrane OS took this data folder as it started.\n\n{}", tail));
                }
                return run.fail(fmt::format("The server stopped as it started ({}).\n\n{}",
                                            exit_status_text(wait_status), tail));
            }
            case Poll::running:
                break;
        }
        auto record = read_announced(data_dir);
        if (record && record->url &&
            ((record->pid && static_cast<pid_t>(*record->pid) == pid) ||
             (record->ppid && static_cast<pid_t>(*record->ppid) == pid)) &&
            probe_server(*record->url) != ProbeOutcome::NotOurs) {
            if (hand_over(run)) allow_server(run.app, *record->url, run.generation);
            return;
        }
        if (std::chrono::steady_clock::now() - started > run.timings.ready_timeout) {
            if (!stop_awaited(run)) return;
            return run.fail(fmt::format("The server didn't answer within a minute.\n\n{}",
                                        log_tail(log, log_start)));
        }
        std::this_thread::sleep_for(run.timings.ready_poll_interval);
    }
}

void start_local(Run& run, const std::filesystem::path& data_dir) {
    const std::uint16_t preferred = preferred_port(run.app);
    const std::string preferred_url = fmt::format("http://127.0.0.1:{}/", preferred);
    if (probe_server(preferred_url) == ProbeOutcome::Unclaimed) {
        return run.report(Foreign{preferred_url, run.folder_text});
    }
    const std::uint16_t port = find_free_port(preferred);

    auto resources = run.app.shell.folder(platform::Folder::resource);
    std::filesystem::path program;
    struct stat info;
    if (resources) program = *resources / "tovrane-server" / "tovrane-server";
    if (!resources || ::stat(program.c_str(), &info) != 0) {
        return run.fail("The Tovrane OS server is missing from the app: reinstall it.");
    }

    if (auto created = base::create_dir_all(data_dir); !created) {
        return run.fail(fmt::format("can't use {}: {}", run.folder_text, created.error()));
    }
    const std::filesystem::path log = log_path(run.app);
    (void)base::create_dir_all(log.parent_path());
    LogFds fds;
    // Not blocking: a FIFO that nobody reads refuses the open rather than holding the start for
    // ever. The server then writes to it as to any log, blocking as it may. A link at the log's
    // name is never written through: it gives way to a file of the app's own.
    const int log_flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
    fds.out = ::open(log.c_str(), log_flags, 0666);
    if (fds.out < 0 && errno == ELOOP && ::unlink(log.c_str()) == 0) {
        fds.out = ::open(log.c_str(), log_flags, 0666);
    }
    if (fds.out < 0) {
        return run.fail(fmt::format("can't write the log {}: {}", base::display_path(log),
                                    base::last_os_error()));
    }
    ::fcntl(fds.out, F_SETFL, ::fcntl(fds.out, F_GETFL) & ~O_NONBLOCK);
    std::uint64_t log_start = 0;
    if (struct stat log_info; ::fstat(fds.out, &log_info) == 0) log_start = log_info.st_size;
    fds.err = ::fcntl(fds.out, F_DUPFD_CLOEXEC, 0);
    if (fds.err < 0) return run.fail(base::last_os_error());

    // Spawning under the `starting` lock means a stop either comes first, and this run sees it
    // is superseded, or comes after and finds the child there.
    std::optional<std::expected<pid_t, int>> spawned;
    run.state.starting.with([&](std::map<std::uint64_t, ServerChild>& awaited) {
        if (!run.current()) return;
        spawned = spawn_server(program, data_dir, port, fds);
        if (*spawned) awaited[run.generation] = ServerChild{**spawned, std::nullopt};
    });
    if (!spawned) return;
    if (!*spawned) {
        return run.fail(
            fmt::format("couldn't start the server: {}", base::os_error_text(spawned->error())));
    }
    await_server(run, data_dir, **spawned, log, log_start);
}

}  // namespace

void start_server(App& app, const StartTimings& timings) {
    Run run{app, app_state(app), timings, supersede_runs(app), {}};

    if (auto address = server_address(app)) return run.report(Remote{*address});
    auto data_dir = data_dir_override(app);
    if (!data_dir) {
        return run.report(
            NeedsData{base::display_path(default_data_dir(app)), std::string(kDefaultServerHost)});
    }
    run.folder_text = base::display_path(*data_dir);
    run.report(Starting{run.folder_text});
    if (auto record = read_announced(*data_dir)) {
        return attach_to_holder(run, *data_dir, record->url);
    }
    start_local(run, *data_dir);
}

void server_start_entry(App& app) {
    start_server(app);
}

std::optional<std::uint16_t> parse_port_variable(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::vector<std::string> server_command_line(const std::filesystem::path& program,
                                             const std::filesystem::path& data_dir,
                                             std::uint16_t port) {
    return {program.string(),
            "--data",
            data_dir.string(),
            "serve",
            "--no-browser",
            "--port",
            std::to_string(port),
            "--parent-pid",
            std::to_string(::getpid())};
}

std::uint16_t preferred_port(App& app) {
    if (auto port = load_settings(settings_path(app)).port) return *port;
    if (const char* text = std::getenv("TOVRANE_PORT")) {
        if (auto port = parse_port_variable(text)) return *port;
    }
    return DEFAULT_PORT;
}

std::uint16_t find_free_port(std::uint16_t preferred) {
    // 65535 itself is a port like any other, tried when the search reaches it.
    const int end = std::min(preferred + PORT_SEARCH_SPAN, 65536);
    for (int port = preferred; port < end; ++port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        int on = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool free = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(fd, LISTEN_BACKLOG) == 0;
        ::close(fd);
        if (free) return static_cast<std::uint16_t>(port);
    }
    return 0;
}

std::string exit_status_text(int wait_status) {
    if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        int signal = WTERMSIG(wait_status);
        std::string text = fmt::format("signal: {}", signal);
        if (const char* name = ::sigabbrev_np(signal)) text += fmt::format(" (SIG{})", name);
        if (WCOREDUMP(wait_status)) text += " (core dumped)";
        return text;
    }
    return fmt::format("unrecognized wait status: {}", wait_status);
}

}  // namespace supervisor
