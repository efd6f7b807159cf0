/*
 * Gives each supervisor test a fresh folder under /tmp whose subfolders the fake shell reports as
 * its standard folders, and tears it down by stopping the server, the program's worker threads and
 * the helpers before deleting the folder. Server programs are installed at
 * resources/tovrane-server/tovrane-server by writing beside that path and renaming. Helpers
 * started through start_helper are remembered so that tear-down kills them. Ports come from
 * binding port 0 on loopback, and Listener occupies a chosen port for its lifetime.
 */
#include "support/supervisor_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "supervisor/server_start.h"
#include "supervisor/server_stop.h"
#include "support/processes.h"

namespace testproc {

namespace fs = std::filesystem;

// Binding port 0 lets the kernel choose a free port, which getsockname reads back; the socket is
// then closed, so the port is only known to be free at that moment.
std::uint16_t unused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

Listener::Listener(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // As the port search binds: closed connections of a server that used the port a moment ago
    // do not count as taking it.
    int on = 1;
    // A failure at any step leaves fd at -1, the sign that the port is taken; a backlog of 1 is
    // enough to hold the port.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
        ::close(fd);
        fd = -1;
    }
}

Listener::~Listener() {
    if (fd >= 0) ::close(fd);
}

void SupervisorTest::SetUp() {
    // mkdtemp replaces the six X's in place, so tmpl holds the created folder's path once the
    // assert passes.
    char tmpl[] = "/tmp/supervisor-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    config = root / "config";
    data_home = root / "share";
    logs = root / "logs";
    resources = root / "resources";
    data_dir = root / "data";
    fs::create_directories(resources);
    shell.set_folder(platform::Folder::config, config);
    shell.set_folder(platform::Folder::data, data_home);
    shell.set_folder(platform::Folder::log, logs);
    shell.set_folder(platform::Folder::resource, resources);
    shell.set_folder(platform::Folder::temp, root / "tmp");
    main = shell.add_window("main", false, "tovrane://app.invalid/index.html");
    // Unset so that no test inherits values the surrounding environment gave these variables.
    for (const char* name : {"TOVRANE_SERVER", "TOVRANE_DATA", "TOVRANE_PORT"}) ::unsetenv(name);
}

void SupervisorTest::TearDown() {
    // The stop supersedes a start still under way, so its thread ends soon; a stop after the
    // program's threads have ended catches a server that one of them started meanwhile.
    supervisor::stop_server(app);
    app.workers.stop_and_wait();
    supervisor::stop_server(app);
    // Entries of -1 from failed spawns are skipped by kill_and_reap.
    for (pid_t pid : helpers) kill_and_reap(pid);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing in tear-down.
    fs::remove_all(root, ec);
}

void SupervisorTest::install_stand_in() {
    fs::create_directories(resources / "tovrane-server");
    auto path = resources / "tovrane-server" / "tovrane-server";
    auto temp = path;
    temp += ".tmp";
    // The symlink is made beside the path and renamed over it, so an already installed program is
    // replaced in one step.
    fs::create_symlink(STAND_IN_SERVER, temp);
    fs::rename(temp, path);
}

void SupervisorTest::install_script(const std::string& body) {
    fs::create_directories(resources / "tovrane-server");
    auto path = resources / "tovrane-server" / "tovrane-server";
    // Written beside and renamed, so a replacement never meets a half-written file.
    auto temp = path;
    temp += ".tmp";
    {
        std::ofstream out(temp);
        out << "#!/bin/sh\n" << body << "\n";
    }
    // Read, write and execute for the owner alone, enough for the script to be run.
    fs::permissions(temp, fs::perms::owner_all);
    fs::rename(temp, path);
}

void SupervisorTest::install_odd_server(const std::string& mode_args) {
    // exec makes the Python server take over the script's process, and "$@" passes on the
    // arguments the supervisor gives.
    install_script("exec python3 " TEST_DATA_DIR "/servers/odd_server.py " + mode_args + " \"$@\"");
}

std::vector<std::string> SupervisorTest::odd_server_command(const std::vector<std::string>& args) {
    // /usr/bin/env comes first because spawn takes argv[0] as a path and does not search PATH for
    // python3.
    std::vector<std::string> command = {"/usr/bin/env", "python3",
                                        TEST_DATA_DIR "/servers/odd_server.py"};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

pid_t SupervisorTest::start_stand_in(const fs::path& folder, const std::vector<std::string>& flags,
                                     std::uint16_t port) {
    fs::create_directories(folder);
    auto command = supervisor::server_command_line(STAND_IN_SERVER, folder, port);
    command.insert(command.end(), flags.begin(), flags.end());
    return start_helper(command);
}

void SupervisorTest::save(const supervisor::Settings& settings) {
    auto saved = supervisor::save_settings(settings, supervisor::settings_path(app));
    ASSERT_TRUE(saved) << saved.error();
}

supervisor::ServerStatus SupervisorTest::status() {
    return supervisor::app_state(app).status.get();
}

std::optional<supervisor::ServerChild> SupervisorTest::stored_child() {
    return supervisor::app_state(app).server.get();
}

pid_t SupervisorTest::start_helper(const std::vector<std::string>& argv) {
    pid_t pid = spawn(argv);
    helpers.push_back(pid);
    return pid;
}

std::string SupervisorTest::log_text() {
    std::ifstream in(supervisor::log_path(app));
    std::stringstream text;
    // A log that does not exist yet gives an empty string.
    text << in.rdbuf();
    return text.str();
}

}  // namespace testproc
