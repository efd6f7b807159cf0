// tovrane-server stand-in:
//   tovrane-server --data <folder> serve --no-browser --port <n> --parent-pid <pid> [test flags]
// Holds <folder>/.server.lock (or exits 3), announces itself in <folder>/server.json, serves
// 127.0.0.1:<n>, and exits on SIGTERM, SIGINT, SIGHUP or when the parent process is gone.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "stand_in.h"

namespace fs = std::filesystem;
using stand_in::Options;

namespace {

// Exit status 3 means another process holds the folder's lock, and 2 means the command line was
// refused.
constexpr int kExitFolderTaken = 3;
constexpr int kExitUsage = 2;

// Prints the problem and the usage line, then always exits with status 2.
[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "tovrane-server: " << problem << "\n"
              << "usage: tovrane-server --data <folder> serve --no-browser --port <n> "
                 "--parent-pid <pid> [--unclaimed] [--announce-delay-ms <n>] "
                 "[--announce-https] [--never-answer] [--ignore-sigterm] [--exit-code <n>]\n";
    std::exit(kExitUsage);
}

// from_chars must consume the whole text, so "12x", the empty string, a sign or a value beyond
// long's range all end in usage. Leading zeros are accepted, so "080" gives 80.
long number(const std::string& flag, const char* text) {
    long value = 0;
    auto end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || ptr != end || value < 0) usage(flag + " wants a number");
    return value;
}

// Flags may come in any order, and a repeated flag keeps its last value. "serve" and
// "--no-browser" are accepted and ignored, and only --data is required.
Options parse(int argc, char** argv) {
    Options o;
    bool have_data = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // The lambda advances i past the value, so the loop does not read that value as a flag. A
        // flag at the very end goes to usage.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage(arg + " wants a value");
            return argv[++i];
        };
        if (arg == "serve" || arg == "--no-browser") continue;
        if (arg == "--data") {
            o.data = value();
            have_data = true;
        } else if (arg == "--port") {
            long port = number(arg, value());
            // Port 0 passes and later means any free port.
            if (port > 65535) usage("--port is at most 65535");
            o.port = static_cast<int>(port);
        } else if (arg == "--parent-pid") {
            o.parent_pid = number(arg, value());
        } else if (arg == "--unclaimed") {
            o.unclaimed = true;
        } else if (arg == "--announce-delay-ms") {
            o.announce_delay_ms = static_cast<int>(number(arg, value()));
        } else if (arg == "--announce-https") {
            o.announce_https = true;
        } else if (arg == "--never-answer") {
            o.never_answer = true;
        } else if (arg == "--ignore-sigterm") {
            o.ignore_sigterm = true;
        } else if (arg == "--exit-code") {
            o.exit_code = static_cast<int>(number(arg, value()));
        } else {
            usage("unknown argument " + arg);
        }
    }
    if (!have_data) usage("--data is required");
    return o;
}

// Replaced whole, so a reader never sees half a file.
void announce(const Options& o, std::optional<std::string> url) {
    nlohmann::json record = {{"pid", ::getpid()}, {"ppid", ::getppid()}};
    if (url) record["url"] = *url;
    fs::path path = fs::path(o.data) / "server.json";
    fs::path temporary = fs::path(o.data) / "server.json.tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << record.dump();
    }
    fs::rename(temporary, path);
}

// A parent_pid of 0 turns the check off. kill with signal 0 only probes, and only ESRCH counts as
// gone, so a live process of another user (EPERM) counts as alive.
bool parent_gone(const Options& o, pid_t original_parent) {
    if (o.parent_pid <= 0) return false;
    // Reparenting shows a dead parent at once, even before it is reaped.
    if (o.parent_pid == original_parent && ::getppid() != original_parent) return true;
    return ::kill(static_cast<pid_t>(o.parent_pid), 0) != 0 && errno == ESRCH;
}

// A listener that completes connections in the kernel and never reads them.
int silent_listener(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 128) != 0)
        return -1;
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    std::cout << "tovrane-server (stand-in) starting for " << o.data << std::endl;

    // Signals are taken one at a time by the main loop below; threads inherit the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    if (o.ignore_sigterm)
        ::signal(SIGTERM, SIG_IGN);
    else
        sigaddset(&stop_signals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // This is captured before anything else, so the reparenting check compares against the parent
    // the process started under.
    pid_t original_parent = ::getppid();

    std::error_code ec;
    fs::create_directories(o.data, ec);
    std::string lock_path = (fs::path(o.data) / ".server.lock").string();
    int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0) {
        std::cerr << "tovrane-server: can't open " << lock_path << ": " << std::strerror(errno)
                  << std::endl;
        return 1;
    }
    // The lock is taken without waiting, and the descriptor is never closed, so it is held until
    // the process exits. --exit-code is honoured only after the lock is won.
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        std::cerr << "tovrane-server: another server holds " << o.data << std::endl;
        return kExitFolderTaken;
    }
    if (o.exit_code) {
        std::cerr << "tovrane-server: exiting with status " << *o.exit_code << " as asked"
                  << std::endl;
        return *o.exit_code;
    }

    httplib::Server server;
    server.set_socket_options([](int fd) {
        int yes = 1;  // no SO_REUSEPORT: a second server must not share the port
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // The demo's frame comes from a second listener: another port, so another origin.
    stand_in::Demo demo(o);
    httplib::Server frame_server;
    int frame_port = o.never_answer ? -1 : frame_server.bind_to_any_port("127.0.0.1");
    demo.frame_origin = "http://localhost:" + std::to_string(frame_port);
    stand_in::add_frame_pages(frame_server, demo);
    stand_in::add_pages(server, o, demo);
    int port;
    // --never-answer swaps the HTTP server for the silent listener. Port 0 binds any free port.
    // Otherwise a failed bind gives -1.
    if (o.never_answer)
        port = silent_listener(o.port);
    else if (o.port == 0)
        port = server.bind_to_any_port("127.0.0.1");
    else
        port = server.bind_to_port("127.0.0.1", o.port) ? o.port : -1;
    if (port <= 0) {
        std::cerr << "tovrane-server: can't listen on 127.0.0.1:" << o.port << std::endl;
        return 1;
    }
    std::thread serving;
    std::thread frame_serving;
    if (!o.never_answer) {
        serving = std::thread([&server] { server.listen_after_bind(); });
        if (frame_port > 0)
            frame_serving = std::thread([&frame_server] { frame_server.listen_after_bind(); });
        // stop() does nothing before the loop runs, which would leave the join below waiting
        // for ever on a signal that came early.
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (frame_port > 0 && !frame_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // --announce-https changes only the announced scheme. httplib::Server itself still speaks
    // plain HTTP.
    std::string url = std::string(o.announce_https ? "https" : "http") +
                      "://127.0.0.1:" + std::to_string(port) + "/";
    auto url_due =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(o.announce_delay_ms);
    // With no delay, the URL is in the first record. Otherwise the first record has no URL, and
    // the loop adds it on the first 100 ms tick after the delay, up to about 100 ms late.
    bool announced = o.announce_delay_ms == 0;
    announce(o, announced ? std::optional(url) : std::nullopt);
    std::cout << "listening on 127.0.0.1:" << port << std::endl;

    for (;;) {
        timespec tick{0, 100'000'000};
        // This returns the signal number, or -1 once the 100 ms tick passes. Each pass through the
        // loop therefore rechecks the parent and the announcement.
        int got = ::sigtimedwait(&stop_signals, nullptr, &tick);
        if (got > 0) {
            std::cout << "stopping on signal " << got << std::endl;
            break;
        }
        if (parent_gone(o, original_parent)) {
            std::cout << "stopping: the parent process is gone" << std::endl;
            break;
        }
        if (!announced && std::chrono::steady_clock::now() >= url_due) {
            announce(o, url);
            announced = true;
        }
    }
    // The threads are joinable only if they were started, which never happens with --never-answer.
    // Each server is stopped before its thread is joined, since listen_after_bind returns only
    // after stop.
    if (serving.joinable()) {
        server.stop();
        serving.join();
    }
    if (frame_serving.joinable()) {
        frame_server.stop();
        frame_serving.join();
    }
    return 0;
}
