// The stand-in server keeps the real server's contract; these run it as a child process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "supervisor/discovery.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::write_bytes;
using namespace std::chrono_literals;
using supervisor::ProbeOutcome;

// posix_spawn below hands this environment to the children, so they see the test's variables.
extern char** environ;

namespace {

// Upper bound for the waits on servers started here.
constexpr auto kDeadline = 30s;

// Polls every 20 ms, then checks once more after the deadline, so a condition that turns true
// right at the end still counts.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// Sends raw bytes to 127.0.0.1:port and reads until the peer closes.
std::string exchange(std::uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // A 10 s receive timeout ends the read loop when a peer keeps the connection open and stays
    // silent.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string answer;
    // Reading starts only after the connection and a complete send; otherwise the answer stays
    // empty.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
    }
    ::close(fd);
    return answer;
}

std::uint16_t port_of(const std::string& url) {
    auto colon = url.rfind(':');
    return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

class StandInTest : public testing::Test {
  protected:
    // Every child still tracked is killed and reaped, so no server outlives its test.
    void TearDown() override {
        for (pid_t pid : children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Starts a program with its output appended to the log, as the app starts the server.
    pid_t spawn(std::vector<std::string> args) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // stdin is /dev/null, stdout is appended to the log, and stderr is a copy of stdout, so
        // both streams land in one file.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (dir / "server.log").c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0666);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawn takes argv[0] as a path and does no PATH search.
        int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0) << args[0];
        // Only children that started are tracked for the clean-up.
        if (rc == 0) children.push_back(pid);
        return pid;
    }

    // The arguments follow the app's own form; the default parent is this test process, and extra
    // flags go after them.
    pid_t start_server(std::vector<std::string> flags = {}, pid_t parent = ::getpid()) {
        std::vector<std::string> args = {
            STAND_IN_SERVER,       "--data", data.string(), "serve",
            "--no-browser",        "--port", "0",           "--parent-pid",
            std::to_string(parent)};
        args.insert(args.end(), flags.begin(), flags.end());
        return last_ = spawn(args);
    }

    // The announced url, once the server holds the folder and has named it. A previous server's
    // announcement stays behind until the next one rewrites it, so only the last started
    // server's own record counts.
    std::string wait_for_url() {
        std::string url;
        EXPECT_TRUE(wait_until(
            [&] {
                auto record = supervisor::read_announced(data);
                if (record && record->url && record->pid == static_cast<std::uint32_t>(last_))
                    url = *record->url;
                return !url.empty();
            },
            kDeadline))
            << read_bytes(dir / "server.log");
        return url;
    }

    // The raw wait status once the child has ended, or nothing by the deadline.
    std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds deadline = kDeadline) {
        int status = 0;
        // waitpid with WNOHANG returns the pid only once the child has ended; the child then
        // leaves the list so TearDown does not signal or reap it again.
        bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, deadline);
        if (!ended) return std::nullopt;
        std::erase(children, pid);
        return status;
    }

    test_support::TempFolder temp;
    fs::path dir = temp.path(), data = dir / "data";
    std::vector<pid_t> children;
    pid_t last_ = -1;  // the server start_server started last
};

TEST_F(StandInTest, AnnouncesItselfAndAnswersAnHttp10Get) {
    pid_t pid = start_server();
    std::string url = wait_for_url();
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    auto record = supervisor::read_announced(data);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, static_cast<std::uint32_t>(pid));
    EXPECT_EQ(record->ppid, static_cast<std::uint32_t>(::getpid()));

    std::string answer = exchange(port_of(url), "GET / HTTP/1.0\r\n\r\n");
    std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    // Only the header part is lowercased, so the header name below matches in any case, while the
    // leading CRLF keeps it from matching the status line.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(answer.find("name=\"tovrane-token\""), std::string::npos) << answer;
    EXPECT_NE(head.find("\r\nx-tovrane-server: claimed"), std::string::npos) << answer;
    // The token field and the claim header are what make probe_server report the server as
    // Claimed.
    EXPECT_EQ(supervisor::probe_server(url), ProbeOutcome::Claimed);

    std::string health = exchange(port_of(url), "GET /healthz HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
}

TEST_F(StandInTest, ASecondServerOnTheFolderExitsWithThree) {
    pid_t first = start_server();
    std::string url = wait_for_url();
    std::string announcement = read_bytes(data / "server.json");

    // The second server finds the folder held by the first: it exits with 3 and leaves the
    // announcement untouched.
    pid_t second = start_server();
    auto status = wait_exit(second);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 3);
    EXPECT_EQ(read_bytes(data / "server.json"), announcement);
    EXPECT_EQ(supervisor::read_announced(data)->pid, static_cast<std::uint32_t>(first));
}

TEST_F(StandInTest, StopsOnSigtermLeavingAStaleAnnouncement) {
    pid_t pid = start_server();
    wait_for_url();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    auto status = wait_exit(pid);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

    // The stopped server leaves its lock file and announcement on disk, but read_announced gives
    // nothing because no process holds the lock.
    std::string lock = read_bytes(data / ".server.lock");
    std::string announcement = read_bytes(data / "server.json");
    EXPECT_EQ(supervisor::read_announced(data), std::nullopt) << "nobody holds the lock";
    EXPECT_EQ(read_bytes(data / ".server.lock"), lock);
    EXPECT_EQ(read_bytes(data / "server.json"), announcement);
}

TEST_F(StandInTest, StopsWhenItsParentIsGone) {
    // A sleeping process acts as the server's parent, so the test can end the parent without
    // ending itself.
    pid_t parent = spawn({"/bin/sleep", "600"});
    pid_t pid = start_server({}, parent);
    wait_for_url();
    ::kill(parent, SIGKILL);
    ASSERT_TRUE(wait_exit(parent));
    auto status = wait_exit(pid);
    ASSERT_TRUE(status) << "still running after its parent ended";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(StandInTest, TestFlagsChangeWhatItDoes) {
    pid_t unclaimed = start_server({"--unclaimed"});
    EXPECT_EQ(supervisor::probe_server(wait_for_url()), ProbeOutcome::Unclaimed);
    ::kill(unclaimed, SIGTERM);
    ASSERT_TRUE(wait_exit(unclaimed));

    pid_t https = start_server({"--announce-https"});
    EXPECT_TRUE(wait_for_url().starts_with("https://127.0.0.1:"));
    ::kill(https, SIGTERM);
    ASSERT_TRUE(wait_exit(https));

    pid_t failing = start_server({"--exit-code", "7"});
    auto status = wait_exit(failing);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7) << *status;
    // The failing server writes its exit status to the log, which log_tail reads back from offset
    // 0.
    EXPECT_NE(supervisor::log_tail(dir / "server.log", 0).find("exiting with status 7"),
              std::string::npos);
}

TEST_F(StandInTest, SlowToAnnounceNamesItsUrlLater) {
    start_server({"--announce-delay-ms", "4000"});
    std::optional<supervisor::Announced> first;
    // The first record read within the 4000 ms delay carries a pid but no url yet.
    ASSERT_TRUE(wait_until([&] { return (first = supervisor::read_announced(data)).has_value(); },
                           kDeadline));
    EXPECT_TRUE(first->pid);
    EXPECT_FALSE(first->url) << "named the url at once";
    EXPECT_TRUE(wait_for_url().starts_with("http://127.0.0.1:"));
}

TEST_F(StandInTest, IgnoringSigtermKeepsItRunning) {
    pid_t pid = start_server({"--ignore-sigterm"});
    std::string url = wait_for_url();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // Only a 1 s wait: the server should still be running and answering as Claimed afterwards.
    EXPECT_FALSE(wait_exit(pid, 1s)) << "ended on SIGTERM";
    EXPECT_EQ(supervisor::probe_server(url), ProbeOutcome::Claimed);
}

TEST_F(StandInTest, NeverAnsweringLooksLikeNoServer) {
    start_server({"--never-answer"});
    // A server that holds the folder and announces a url but never answers probes as NotOurs.
    EXPECT_EQ(supervisor::probe_server(wait_for_url()), ProbeOutcome::NotOurs);
}

}  // namespace
