#include "supervisor/server_start.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "supervisor/discovery.h"
#include "support/odd_files.h"
#include "support/supervisor_fixture.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using supervisor::Failed;
using supervisor::Ready;
using supervisor::Starting;

// Short waits where a test needs the outcome of a wait rather than its length.
supervisor::StartTimings quick() {
    // Only the ready wait and the stop grace are shortened; every other timing keeps its default,
    // so a failing ready wait ends after 1.5 s rather than the full timeout.
    supervisor::StartTimings timings;
    timings.ready_timeout = 1500ms;
    timings.stop_grace = 2s;
    return timings;
}

// Adds to the shared fixture a way to save usable settings, a recording server program, and a poll
// for a folder's announced url.
class StartTest : public testproc::SupervisorTest {
  protected:
    // Data folder and port 0 (the server chooses), so tests running side by side never meet.
    void use_folder_and_any_port() {
        // Port 0 reaches the server as "--port 0" (see AReadyServer), so the server picks a free
        // port itself.
        supervisor::Settings settings;
        settings.data_dir = data_dir;
        settings.port = 0;
        save(settings);
    }

    // The server program records what it inherited, then becomes the stand-in.
    nlohmann::json recorded() {
        // Parsing with exceptions turned off gives a discarded value for a missing or half-written
        // record, so a bad record fails the expectations that read it rather than throwing.
        std::ifstream in(record_path());
        return nlohmann::json::parse(in, nullptr, false);
    }
    // The variables are set before the install, so the recording program, running in record mode,
    // knows where to write and which program to become next.
    void install_recording_stand_in() {
        ::setenv("ODD_SERVER_RECORD", record_path().c_str(), 1);
        ::setenv("ODD_SERVER_NEXT", STAND_IN_SERVER, 1);
        install_odd_server("--mode record");
    }
    void TearDown() override {
        // These variables would otherwise leak into later tests in the same process, and into the
        // servers those tests start.
        for (const char* name : {"ODD_SERVER_RECORD", "ODD_SERVER_NEXT", "PYTHONUNBUFFERED"}) {
            ::unsetenv(name);
        }
        SupervisorTest::TearDown();
    }

    // Polls until the folder's announcement names a url; on timeout the expectation fails and an
    // empty string comes back.
    std::string announced_url(const fs::path& folder) {
        std::string url;
        EXPECT_TRUE(testproc::wait_until([&] {
            auto record = supervisor::read_announced(folder);
            if (record && record->url) url = *record->url;
            return !url.empty();
        }));
        return url;
    }

    fs::path record_path() const { return root / "record.json"; }
};

// A server_url in the settings takes precedence over data_dir: the status becomes Remote, and
// neither the folder nor the log is created.
TEST_F(StartTest, AHostedServerWinsOverAFolderWhichStaysUntouched) {
    supervisor::Settings settings;
    settings.data_dir = data_dir;
    settings.server_url = "https://team.example.com";
    save(settings);
    supervisor::start_server(app);
    EXPECT_EQ(std::get<supervisor::Remote>(status()).url, "https://team.example.com");
    EXPECT_FALSE(fs::exists(data_dir));
    EXPECT_FALSE(fs::exists(supervisor::log_path(app)));
}

// The socket is non-blocking, so accept at the end returns at once with -1 when no connection is
// queued rather than waiting for one.
TEST_F(StartTest, WithoutAFolderItAsksAndProbesNothing) {
    // A listener on the port a probe would try; it must see no connection.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    std::uint16_t port = testproc::unused_port();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ::setenv("TOVRANE_PORT", std::to_string(port).c_str(), 1);

    supervisor::start_server(app);
    auto needs = std::get<supervisor::NeedsData>(status());
    // With no folder set, NeedsData suggests "data" under the data home.
    EXPECT_EQ(needs.suggested, (data_home / "data").string());
    EXPECT_EQ(needs.server_hint, "tovrane.example");
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
    ::close(listener);
    ::unsetenv("TOVRANE_PORT");
}

TEST_F(StartTest, ALiveHolderIsAttachedWithoutASpawn) {
    use_folder_and_any_port();  // and no server program installed: a spawn would fail
    start_stand_in(data_dir);
    std::string url = announced_url(data_dir);
    supervisor::start_server(app);
    EXPECT_EQ(std::get<Ready>(status()).url, url);
    EXPECT_FALSE(stored_child());
    EXPECT_EQ(main->url(), url);
    // Attaching still grants the page its single capability for the server's url.
    ASSERT_EQ(shell.capabilities().size(), 1u);
}

TEST_F(StartTest, AHolderWhoseUrlComesAfterTwoSecondsIsAttachedAfterTheWait) {
    use_folder_and_any_port();
    start_stand_in(data_dir, {"--announce-delay-ms", "2000"});
    // Waiting for the record first makes start_server find a holder whose url is still missing.
    ASSERT_TRUE(
        testproc::wait_until([&] { return supervisor::read_announced(data_dir).has_value(); }));
    // start_server blocks while it rereads the record, so it runs on its own thread and the test
    // watches the status change from Starting, with the folder filled in, to Ready.
    std::thread start([&] { supervisor::start_server(app); });
    auto starting = wait_for<Starting>([](const Starting& s) { return !s.data_dir.empty(); });
    EXPECT_EQ(starting.data_dir, data_dir.string());
    auto ready = wait_for<Ready>();
    start.join();
    EXPECT_EQ(ready.url, announced_url(data_dir));
    EXPECT_FALSE(stored_child());
}

TEST_F(StartTest, AHolderThatNeverNamesItsUrlFailsAfterFiftyReads) {
    use_folder_and_any_port();
    // A delay of 600000 ms keeps the url unnamed for the whole test.
    start_stand_in(data_dir, {"--announce-delay-ms", "600000"});
    ASSERT_TRUE(
        testproc::wait_until([&] { return supervisor::read_announced(data_dir).has_value(); }));
    const auto start = std::chrono::steady_clock::now();
    supervisor::start_server(app);
    // The lower bound is the full number of rounds times the interval between rereads.
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              supervisor::RECORD_WAIT_ROUNDS * supervisor::RECORD_WAIT_INTERVAL);
    auto failed = std::get<Failed>(status());
    EXPECT_EQ(failed.message,
              "A Tovrane OS holds this data folder but doesn't answer. Wait a moment and try "
              "again, or stop it.");
    EXPECT_EQ(failed.data_dir, data_dir.string());
    // A failed attach grants nothing.
    EXPECT_TRUE(shell.capabilities().empty());
}

TEST_F(StartTest, AHolderWithAnHttpsUrlCannotBeShown) {
    use_folder_and_any_port();
    // An https url is announced; the start refuses to show it and names the url in the message.
    start_stand_in(data_dir, {"--announce-https"});
    std::string url = announced_url(data_dir);
    ASSERT_TRUE(url.starts_with("https://"));
    supervisor::start_server(app);
    EXPECT_EQ(std::get<Failed>(status()).message,
              "Tovrane OS is already running for this folder with phone access (HTTPS) at " + url +
                  ". The app can't show that one: open it in your browser, or stop it and start "
                  "the app again.");
}

TEST_F(StartTest, AHolderWhoseUrlIsNotOursFailsWithoutAnAttach) {
    use_folder_and_any_port();
    fs::create_directories(data_dir);
    // The test holds the lock, as a live server would.
    int lock = ::open((data_dir / ".server.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const std::uint16_t other_program = testproc::unused_port();
    // Python's http.server serves the temp root on another port, standing in for an unrelated
    // program that answers without the marker.
    start_helper({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                  std::to_string(other_program), "--directory", root.string()});
    const std::string page = "http://127.0.0.1:" + std::to_string(other_program) + "/";
    // Polls until a connection succeeds, so the second url below is known to answer.
    ASSERT_TRUE(testproc::wait_until([&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(other_program);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return up;
    }));
    // One url where nothing listens and one where the unrelated program answers; both must end in
    // the same failure.
    const std::string urls[] = {
        "http://127.0.0.1:" + std::to_string(testproc::unused_port()) + "/",  // nothing answers
        page,  // another program's page, without the marker
    };
    for (const auto& url : urls) {
        // server.json is rewritten each round, so each start reads that round's url.
        test_support::write_bytes(data_dir / "server.json",
                                  nlohmann::json({{"pid", ::getpid()}, {"url", url}}).dump());
        supervisor::start_server(app, quick());
        EXPECT_EQ(std::get<Failed>(status()).message,
                  "A Tovrane OS holds this data folder but doesn't answer. Wait a moment and try "
                  "again, or stop it.")
            << url;
        EXPECT_TRUE(shell.capabilities().empty()) << url;
        // The main window stays on the app's own page when nothing is attached.
        EXPECT_EQ(main->url(), "tovrane://app.invalid/index.html") << url;
    }
    ::close(lock);
}

// The started server holds the folder but has not announced itself yet, while server.json still
// names another live server: the start waits for its own child and never attaches to the other.
TEST_F(StartTest, AnAnnouncementNamingAnotherProcessIsNotAttachedTo) {
    use_folder_and_any_port();
    start_stand_in(root / "elsewhere");
    announced_url(root / "elsewhere");
    fs::create_directories(data_dir);
    fs::copy_file(root / "elsewhere" / "server.json", data_dir / "server.json");
    // It takes the folder's lock ($2 is the folder) and keeps it, silent.
    install_script("exec 9>>\"$2/.server.lock\"\nflock 9\nexec sleep 600");
    // Quick timings end the wait for the script's announcement after 1.5 s, producing the timeout
    // message.
    supervisor::start_server(app, quick());
    auto failed = std::get<Failed>(status());
    EXPECT_TRUE(failed.message.starts_with("The server didn't answer within a minute."))
        << failed.message;
    EXPECT_TRUE(shell.capabilities().empty());
    EXPECT_EQ(main->url(), "tovrane://app.invalid/index.html");
}

TEST_F(StartTest, AnUnclaimedServerOnThePreferredPortIsForeign) {
    std::uint16_t port = testproc::unused_port();
    start_stand_in(root / "elsewhere", {"--unclaimed"}, port);
    announced_url(root / "elsewhere");
    supervisor::Settings settings;
    settings.data_dir = data_dir;
    settings.port = port;
    save(settings);
    supervisor::start_server(app);  // no server program installed: nothing may be started
    auto foreign = std::get<supervisor::Foreign>(status());
    EXPECT_EQ(foreign.url, "http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(foreign.data_dir, data_dir.string());
    EXPECT_FALSE(fs::exists(data_dir / "server.json"));
}

// A claimed server on the preferred port is skipped, and a port after it is handed to the spawned
// program.
TEST_F(StartTest, AClaimedServerOnThePreferredPortIsPassedOver) {
    std::uint16_t port = testproc::unused_port();
    start_stand_in(root / "elsewhere", {}, port);
    announced_url(root / "elsewhere");
    supervisor::Settings settings;
    settings.data_dir = data_dir;
    settings.port = port;
    save(settings);
    install_recording_stand_in();
    supervisor::start_server(app, quick());
    auto ready = std::get<Ready>(status());
    auto args = recorded()["argv"];
    ASSERT_TRUE(args.is_array());
    // argv's first three entries come before the server's own arguments, and index 5 of those is
    // the value after "--port" (see AReadyServer), so 3 + 5 reads the chosen port.
    int chosen = std::stoi(args[3 + 5].get<std::string>());
    EXPECT_GT(chosen, port);
    // The chosen port lies strictly between the preferred port and the preferred port plus
    // PORT_SEARCH_SPAN.
    EXPECT_LT(chosen, port + supervisor::PORT_SEARCH_SPAN);
    EXPECT_EQ(ready.url, "http://127.0.0.1:" + std::to_string(chosen) + "/");
}

TEST_F(StartTest, PortZeroAndTheLastPortReachTheServerAsTheyAre) {
    // 0 leaves the choice to the server; 65535 is a port like any other.
    install_recording_stand_in();
    // The same recording program serves both rounds; each round saves its own port.
    for (std::uint16_t port : {0, 65535}) {
        supervisor::Settings settings;
        settings.data_dir = data_dir;
        settings.port = port;
        save(settings);
        supervisor::start_server(app, quick());
        ASSERT_TRUE(std::holds_alternative<Ready>(status())) << port;
        const std::string given = recorded()["argv"][3 + 5];
        // Stopping before the next round keeps the next start from finding this round's server
        // still holding the folder.
        supervisor::stop_server(app);
        // A test running beside this one may hold the port for a moment.
        if (given == "0" && port != 0 && testproc::Listener(port).fd < 0) {
            GTEST_SKIP() << "port " << port << " is in use on this machine";
        }
        EXPECT_EQ(given, std::to_string(port));
    }
}

TEST_F(StartTest, AReadyServer) {
    use_folder_and_any_port();
    install_recording_stand_in();
    ::setenv("PYTHONUNBUFFERED", "0", 1);
    supervisor::start_server(app, quick());

    auto ready = std::get<Ready>(status());
    auto child = stored_child();
    ASSERT_TRUE(child);
    auto record = supervisor::read_announced(data_dir);
    ASSERT_TRUE(record && record->pid);
    // The announced pid is the stored child's, which shows the start attached to its own spawn.
    EXPECT_EQ(static_cast<pid_t>(*record->pid), child->pid);
    EXPECT_EQ(ready.url, *record->url);
    EXPECT_EQ(main->url(), ready.url);

    std::string key = ready.url.substr(0, ready.url.size() - 1);
    auto capabilities = shell.capabilities();
    ASSERT_EQ(capabilities.size(), 1u);
    std::string identifier = "server-" + key;
    for (char& c : identifier) {
        if (c == ':' || c == '/' || c == '.') c = '-';
    }
    EXPECT_EQ(capabilities[0].identifier, identifier);
    EXPECT_EQ(capabilities[0].remote_urls, std::vector<std::string>{key + "/*"});

    auto inherited = recorded();
    const std::string log = fs::canonical(supervisor::log_path(app)).string();
    // stdin is /dev/null, and stdout and stderr both go to the log; the path is made canonical so
    // that it matches the record's form.
    EXPECT_EQ(inherited["fds"], nlohmann::json({{"0", "/dev/null"}, {"1", log}, {"2", log}}));
    EXPECT_EQ(inherited["unbuffered"], "1");
    // Skipping the three leading entries leaves only the arguments the start passed, ending with
    // this process's pid as the parent.
    std::vector<std::string> args(inherited["argv"].begin() + 3, inherited["argv"].end());
    EXPECT_EQ(args, (std::vector<std::string>{"--data", data_dir.string(), "serve", "--no-browser",
                                              "--port", "0", "--parent-pid",
                                              std::to_string(::getpid())}));
}

// A refused capability grant only writes a line to stderr: the window is still pointed at the
// server and the child is kept.
TEST_F(StartTest, ARefusedGrantCostsTheServicesButNotTheAttach) {
    use_folder_and_any_port();
    install_stand_in();
    shell.refuse_capabilities("no such window");
    testing::internal::CaptureStderr();
    supervisor::start_server(app, quick());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "couldn't allow printing and notifications: no such window\n");
    auto ready = std::get<Ready>(status());
    EXPECT_EQ(main->url(), ready.url);
    EXPECT_TRUE(stored_child());
}

TEST_F(StartTest, AnAnnouncementByTheChildsOwnChildIsReadyAllTheSame) {
    use_folder_and_any_port();
    // The announcing process is a child of the started one; stopping the one stops the other.
    install_script(std::string("trap 'kill $server; wait $server; exit 0' TERM\n") +
                   STAND_IN_SERVER + " \"$@\" &\nserver=$!\nwait $server");
    supervisor::start_server(app, quick());
    ASSERT_TRUE(std::holds_alternative<Ready>(status()));
    auto record = supervisor::read_announced(data_dir);
    ASSERT_TRUE(record && record->ppid);
    // The record's ppid, not its pid, equals the stored child, and the start still counts that as
    // Ready.
    EXPECT_EQ(static_cast<pid_t>(*record->ppid), stored_child()->pid);
}

// The message comes from how the child ended: exit status 3 reads as another server taking the
// folder, any other exit or signal is described, and in every case this run's log output is
// appended after a blank line.
TEST_F(StartTest, HowTheChildEnds) {
    struct Case {
        std::string script;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"echo 'this run'; echo 'and its errors' >&2; exit 3",
         "Another Tovrane OS took this data folder as it started.\n\nthis run\nand its errors"},
        {"echo 'this run'; exit 1",
         "The server stopped as it started (exit status: 1).\n\nthis run"},
        {"exit 1", "The server stopped as it started (exit status: 1).\n\n"},
        {"echo 'this run'; kill -9 $$",
         "The server stopped as it started (signal: 9 (SIGKILL)).\n\nthis run"},
    };
    use_folder_and_any_port();
    for (const auto& c : cases) {
        // A previous run's lines stay out of the message.
        fs::create_directories(logs);
        // A line from an earlier run is appended before each case, so each message must start from
        // the log's end position at that start.
        std::ofstream(supervisor::log_path(app), std::ios::app) << "a previous run\n";
        install_script(c.script);
        supervisor::start_server(app, quick());
        auto failed = std::get<Failed>(status());
        EXPECT_EQ(failed.message, c.message) << c.script;
        EXPECT_EQ(failed.data_dir, data_dir.string());
        EXPECT_FALSE(stored_child());
    }
    // The log itself keeps everything in order; only the first case's part is checked.
    EXPECT_TRUE(log_text().starts_with("a previous run\nthis run\nand its errors\n"));
}

TEST_F(StartTest, AServerThatNeverAnswersIsStoppedAfterTheTimeout) {
    use_folder_and_any_port();
    // The silent mode never announces, so the start waits out its ready timeout and then stops the
    // child.
    install_odd_server("--mode silent");
    supervisor::start_server(app, quick());
    auto failed = std::get<Failed>(status());
    EXPECT_TRUE(
        failed.message.starts_with("The server didn't answer within a minute.\n\nodd server "
                                   "silent "))
        << failed.message;
    EXPECT_FALSE(stored_child());
    // No descendant process survives the stop.
    EXPECT_TRUE(testproc::live_descendants().empty());
}

// With no program installed, the start fails before creating the data folder or the log folder.
TEST_F(StartTest, AMissingProgramCreatesNeitherFolderNorLog) {
    use_folder_and_any_port();
    supervisor::start_server(app);
    EXPECT_EQ(std::get<Failed>(status()).message,
              "The Tovrane OS server is missing from the app: reinstall it.");
    EXPECT_FALSE(fs::exists(data_dir));
    EXPECT_FALSE(fs::exists(logs));
}

TEST_F(StartTest, ALogThatIsAFifoNobodyReadsFailsTheStartAtOnce) {
    use_folder_and_any_port();
    fs::create_directories(logs);
    // Opening a FIFO for writing without blocking fails with ENXIO when nothing reads it, which is
    // the error the message carries.
    ASSERT_EQ(::mkfifo(supervisor::log_path(app).c_str(), 0600), 0);
    install_script("exit 0");
    // A start stuck on the open stays stuck there, touching nothing of the test's.
    auto started = test_support::within<bool>(std::chrono::seconds(30), [this] {
        supervisor::start_server(app, quick());
        return true;
    });
    ASSERT_TRUE(started) << "the start hangs on the log";
    EXPECT_EQ(std::get<Failed>(status()).message, "can't write the log " +
                                                      supervisor::log_path(app).string() +
                                                      ": No such device or address (os error 6)");
    EXPECT_FALSE(stored_child());
}

TEST_F(StartTest, ALinkAtTheLogGivesWayToALogOfItsOwnAndItsTargetIsUntouched) {
    use_folder_and_any_port();
    fs::create_directories(logs);
    const fs::path target = root / "someone else's file";
    std::ofstream(target) << "kept\n";
    // A symlink at the log's path pointing at another file.
    fs::create_symlink(target, supervisor::log_path(app));
    install_script("echo 'this run'; exit 1");
    supervisor::start_server(app, quick());
    EXPECT_EQ(std::get<Failed>(status()).message,
              "The server stopped as it started (exit status: 1).\n\nthis run");
    std::ifstream kept(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept\n");
    // The link is replaced by a regular log file, the target keeps its content, and the new log
    // holds only this run.
    EXPECT_FALSE(fs::is_symlink(supervisor::log_path(app)));
    EXPECT_EQ(log_text(), "this run\n");
}

TEST_F(StartTest, FailuresBeforeTheServerRuns) {
    // A regular file, used below as a parent folder, so the paths under it fail with ENOTDIR.
    std::ofstream(root / "file") << "not a folder";
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string message;
    };
    // The cases build on each other in order: the log case replaces the bad folder with a good
    // one, and the spawn case restores the log folder and then removes the program's execute bit,
    // giving EACCES.
    const std::vector<Case> cases = {
        {"folder",
         [&] {
             supervisor::Settings settings;
             settings.data_dir = root / "file" / "data";
             settings.port = 0;
             save(settings);
         },
         "can't use " + (root / "file" / "data").string() + ": Not a directory (os error 20)"},
        {"log",
         [&] {
             use_folder_and_any_port();
             shell.set_folder(platform::Folder::log, root / "file");
         },
         "can't write the log " + (root / "file" / "server.log").string() +
             ": Not a directory (os error 20)"},
        {"spawn",
         [&] {
             shell.set_folder(platform::Folder::log, logs);
             fs::permissions(resources / "tovrane-server" / "tovrane-server",
                             fs::perms::owner_read | fs::perms::owner_write);
         },
         "couldn't start the server: Permission denied (os error 13)"},
    };
    // One script serves all three cases; only the spawn case reaches it, and that case makes it
    // non-executable.
    install_script("exit 0");
    for (const auto& c : cases) {
        c.arrange();
        supervisor::start_server(app, quick());
        EXPECT_EQ(std::get<Failed>(status()).message, c.message) << c.name;
    }
}

}  // namespace
