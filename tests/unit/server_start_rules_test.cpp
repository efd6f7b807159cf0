/*
 * Checks the supervisor's port and exit rules. parse_port_variable reads a port from text,
 * preferred_port picks among settings, variable and default, find_free_port searches for a port
 * that can be bound, and exit_status_text words a wait status. The free-port tests hold ports with
 * Listener sockets. They skip when the machine already uses a port they need, since the result
 * depends on what else is bound.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "supervisor/server_start.h"
#include "support/supervisor_fixture.h"

namespace {

using supervisor::DEFAULT_PORT;

TEST(PortVariable, Grammar) {
    struct Case {
        std::string text;
        std::optional<std::uint16_t> port;
    };
    // A plus sign and leading zeros are accepted. Whitespace, minus (even -0), other bases,
    // separators, non-ASCII digits and values past 65535 are refused.
    const std::vector<Case> cases = {
        {"9000", 9000},
        {"+9000", 9000},
        {"09000", 9000},
        {"0", 0},
        {"65535", 65535},
        {"000065535", 65535},
        {"+0", 0},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" 9000", std::nullopt},
        {"9000 ", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"65536", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"++9000", std::nullopt},
        {"9_000", std::nullopt},
        {"0x10", std::nullopt},
        {"９０００", std::nullopt},  // full-width digits are not decimal digits here
    };
    for (const auto& c : cases) {
        EXPECT_EQ(supervisor::parse_port_variable(c.text), c.port) << '"' << c.text << '"';
    }
}

class PreferredPortTest : public testproc::SupervisorTest {};

TEST_F(PreferredPortTest, SettingsThenVariableThenDefault) {
    // With nothing set the default comes back. A valid variable gives its value, an invalid one
    // falls back to the default, and a saved port wins over the variable even when it is 0.
    EXPECT_EQ(supervisor::preferred_port(app), DEFAULT_PORT);
    ::setenv("TOVRANE_PORT", "+09001", 1);
    EXPECT_EQ(supervisor::preferred_port(app), 9001);
    ::setenv("TOVRANE_PORT", " 9001", 1);
    EXPECT_EQ(supervisor::preferred_port(app), DEFAULT_PORT);
    ::setenv("TOVRANE_PORT", "9001", 1);
    save_port(0);  // the settings win, 0 included
    EXPECT_EQ(supervisor::preferred_port(app), 0);
    save_port(9100);
    EXPECT_EQ(supervisor::preferred_port(app), 9100);
    ::unsetenv("TOVRANE_PORT");
}

using testproc::Listener;

TEST(FreePort, PortZeroIsTakenAsIs) {
    // 0 comes back as it is, without probing.
    EXPECT_EQ(supervisor::find_free_port(0), 0);
}

// With 65530 to 65534 held, a search from 65530 must step to 65535. Once that is held too, the
// search returns 0 instead of wrapping past 65535.
TEST(FreePort, SkipsTakenPortsUpToAndWith65535) {
    std::vector<std::unique_ptr<Listener>> held;
    for (std::uint16_t port = 65530; port <= 65534; ++port) {
        held.push_back(std::make_unique<Listener>(port));
        if (held.back()->fd < 0) GTEST_SKIP() << "port " << port << " is in use on this machine";
    }
    // This temporary listener only checks that 65535 can be bound and is closed before the
    // searches run.
    if (Listener(65535).fd < 0) GTEST_SKIP() << "port 65535 is in use on this machine";
    EXPECT_EQ(supervisor::find_free_port(65530), 65535);
    EXPECT_EQ(supervisor::find_free_port(65535), 65535);
    Listener last(65535);
    if (last.fd < 0) GTEST_SKIP() << "port 65535 is in use on this machine";
    EXPECT_EQ(supervisor::find_free_port(65530), 0);
    EXPECT_EQ(supervisor::find_free_port(65535), 0);
}

TEST(FreePort, SearchesTwentyPortsAtMost) {
    // Find twenty consecutive ports that can all be held, then hold them.
    for (std::uint16_t base = 47000; base < 47400; base += 20) {
        std::vector<std::unique_ptr<Listener>> held;
        for (std::uint16_t port = base; port < base + 20; ++port) {
            held.push_back(std::make_unique<Listener>(port));
            if (held.back()->fd < 0) break;
        }
        // Also rejects a run whose last port failed, since the break leaves that failed listener
        // at the back of held.
        if (held.size() < 20 || held.back()->fd < 0) continue;
        // With all twenty held the search returns 0, so it looks at base through base + 19 only;
        // freeing the last one makes base + 19 the answer.
        EXPECT_EQ(supervisor::find_free_port(base), 0);
        held.pop_back();
        EXPECT_EQ(supervisor::find_free_port(base), base + 19);
        return;
    }
    GTEST_SKIP() << "no run of twenty free ports";
}

TEST(ExitStatusText, ExitCodesAndSignals) {
    struct Case {
        int wait_status;
        std::string text;
    };
    // Wait statuses are built as the kernel packs them: the exit code in the second byte, the
    // signal number in the low bits, and 0x80 marking a core dump.
    const std::vector<Case> cases = {
        {0 << 8, "exit status: 0"},
        {1 << 8, "exit status: 1"},
        {255 << 8, "exit status: 255"},
        {SIGKILL, "signal: 9 (SIGKILL)"},
        {SIGTERM, "signal: 15 (SIGTERM)"},
        {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
        {SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)"},
    };
    for (const auto& c : cases) EXPECT_EQ(supervisor::exit_status_text(c.wait_status), c.text);
}

}  // namespace
