#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "supervisor/discovery.h"
#include "support/dripping_peer.h"

using supervisor::probe_server;
using supervisor::ProbeOutcome;

namespace {

// A listener on 127.0.0.1 that serves one connection the way a test asks.
class TinyServer {
  public:
    // answer reads up to the blank line, sends the answer and closes; close_at_once accepts and
    // closes with nothing sent; never_accept starts no thread, so connections stay in the backlog
    // after the kernel's handshake.
    enum class Mode { answer, close_at_once, never_accept };

    explicit TinyServer(Mode mode, std::string answer = {})
        : mode_(mode), answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed sin_port asks the kernel for a free port, which getsockname reads back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 8), 0);
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        if (mode_ != Mode::never_accept) thread_ = std::thread([this] { serve(); });
    }
    ~TinyServer() {
        // Joining before closing keeps serve from polling a closed descriptor; serve gives up
        // after 30 s if no connection comes.
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }

    std::string url(std::string_view host = "127.0.0.1", std::string_view path = "/") const {
        return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
    }
    std::uint16_t port() const { return port_; }
    // A connection a probe made waits in the listen queue of a listener that never accepts.
    bool connection_waiting() const {
        pollfd p{listener_, POLLIN, 0};
        // POLLIN on a listener means a connection is pending; 200 ms is how long it waits for one.
        return ::poll(&p, 1, 200) == 1;
    }
    // The request as it arrived; read once the probe has returned.
    const std::string& request() {
        // The join makes request_ complete and avoids reading it while the serving thread still
        // writes it.
        if (thread_.joinable()) thread_.join();
        return request_;
    }

  private:
    void serve() {
        pollfd p{listener_, POLLIN, 0};
        // A 30 s bound, so a test that never connects still lets the destructor's join finish.
        if (::poll(&p, 1, 30000) != 1) return;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        if (mode_ == Mode::answer) {
            char buffer[4096];
            // Reads until the end of the request head, the peer's close or 30 s of silence; the
            // answer is sent in every case.
            while (request_.find("\r\n\r\n") == std::string::npos) {
                pollfd in{fd, POLLIN, 0};
                if (::poll(&in, 1, 30000) != 1) break;
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request_.append(buffer, static_cast<std::size_t>(n));
            }
            std::string_view rest = answer_;
            while (!rest.empty()) {
                // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE
                // that would end the test process.
                ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0) break;  // the probe stopped reading and closed
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
        }
        ::close(fd);
    }

    Mode mode_;
    std::string answer_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::string request_;
    std::thread thread_;
};

// The exact tag the probe searches for; the capitals case shows that the match is case-sensitive.
const std::string kMarker = R"(<meta name="tovrane-token" content="t">)";

// Claimed needs the marker plus the header in the head after a status line, with a blank after the
// colon; the header name matches in any case. The marker alone gives Unclaimed, and no marker
// gives NotOurs. The last case shows the marker is found even when no blank line ends the head.
TEST(ProbeServer, ReadsTheMarkerAndTheClaimedHeader) {
    struct Case {
        const char* name;
        std::string answer;
        ProbeOutcome expected;
    };
    const Case cases[] = {
        {"claimed, mixed case", "HTTP/1.0 200 OK\r\nX-Tovrane-Server: CLAIMED\r\n\r\n" + kMarker,
         ProbeOutcome::Claimed},
        {"claimed among others",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nx-tovrane-server: claimed-too\r\n\r\n" +
             kMarker,
         ProbeOutcome::Claimed},
        {"no header", "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n" + kMarker,
         ProbeOutcome::Unclaimed},
        {"header only in the body",
         "HTTP/1.0 200 OK\r\n\r\n" + kMarker + "\r\nx-tovrane-server: claimed\r\n",
         ProbeOutcome::Unclaimed},
        {"header as the first line", "x-tovrane-server: claimed\r\n\r\n" + kMarker,
         ProbeOutcome::Unclaimed},
        {"no blank after the colon",
         "HTTP/1.0 200 OK\r\nx-tovrane-server:claimed\r\n\r\n" + kMarker, ProbeOutcome::Unclaimed},
        {"marker in capitals",
         "HTTP/1.0 200 OK\r\nx-tovrane-server: claimed\r\n\r\n"
         R"(<meta NAME="tovrane-token">)",
         ProbeOutcome::NotOurs},
        {"invalid bytes beside the marker",
         "HTTP/1.0 200 OK\r\nx-tovrane-server: claimed\xFF\r\n\r\n\xC3" + kMarker + "\xE2\x82",
         ProbeOutcome::Claimed},
        {"marker in the head, no blank line", "HTTP/1.0 200 OK\r\nx: " + kMarker,
         ProbeOutcome::Unclaimed},
    };
    for (const auto& c : cases) {
        TinyServer server(TinyServer::Mode::answer, c.answer);
        EXPECT_EQ(probe_server(server.url()), c.expected) << c.name;
    }
}

TEST(ProbeServer, ExaminesOnlyTheFirst256KiB) {
    const std::string head = "HTTP/1.0 200 OK\r\nx-tovrane-server: claimed\r\n\r\n";
    // Exactly PROBE_MAX_BYTES long with the marker ending on its last byte; the second server puts
    // 262144 bytes of filler before the marker, so the marker lies past the limit.
    std::string within =
        head + std::string(supervisor::PROBE_MAX_BYTES - head.size() - kMarker.size(), 'a') +
        kMarker;
    ASSERT_EQ(within.size(), supervisor::PROBE_MAX_BYTES);
    {
        TinyServer server(TinyServer::Mode::answer, within + std::string(100000, 'b'));
        EXPECT_EQ(probe_server(server.url()), ProbeOutcome::Claimed) << "marker ends at the limit";
    }
    {
        TinyServer server(TinyServer::Mode::answer, head + std::string(262144, 'a') + kMarker);
        EXPECT_EQ(probe_server(server.url()), ProbeOutcome::NotOurs) << "marker after the limit";
    }
}

// Path, query and fragment are dropped: the request is always "GET / HTTP/1.0" with the Host as
// written plus the port, and nothing else.
TEST(ProbeServer, SendsExactlyTheRequestWithTheHostAsWritten) {
    TinyServer server(TinyServer::Mode::answer, "HTTP/1.0 200 OK\r\n\r\n" + kMarker);
    EXPECT_EQ(probe_server(server.url("localhost", "/x?y#z")), ProbeOutcome::Unclaimed);
    EXPECT_EQ(server.request(),
              "GET / HTTP/1.0\r\nHost: localhost:" + std::to_string(server.port()) + "\r\n\r\n");

    TinyServer bare(TinyServer::Mode::answer, "HTTP/1.0 200 OK\r\n\r\n" + kMarker);
    std::string url = "http://127.0.0.1:" + std::to_string(bare.port());
    EXPECT_EQ(probe_server(url), ProbeOutcome::Unclaimed) << "no path at all";
    EXPECT_EQ(bare.request(),
              "GET / HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(bare.port()) + "\r\n\r\n");
}

// An accepted connection closed with no answer, and a port whose listener was already closed, both
// give NotOurs.
TEST(ProbeServer, APeerThatClosesOrRefusesIsNotOurs) {
    TinyServer closing(TinyServer::Mode::close_at_once);
    EXPECT_EQ(probe_server(closing.url()), ProbeOutcome::NotOurs);

    std::uint16_t free_port;
    {
        TinyServer gone(TinyServer::Mode::never_accept);
        free_port = gone.port();
    }
    EXPECT_EQ(probe_server("http://127.0.0.1:" + std::to_string(free_port) + "/"),
              ProbeOutcome::NotOurs);
}

TEST(ProbeServer, ASilentPeerIsNotOursAfterTheReadTimeout) {
    // The backlog completes the handshake, so the probe connects but receives nothing; 500 ms of
    // slack allows for timer rounding.
    TinyServer silent(TinyServer::Mode::never_accept);  // the kernel completes the handshake
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_server(silent.url()), ProbeOutcome::NotOurs);
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(supervisor::PROBE_READ_TIMEOUT_MS - 500));
}

// Each byte comes well within a single read's time-out, so only a deadline for the whole answer
// ends these probes; what arrived by then is judged as usual.
TEST(ProbeServer, ADrippingPeerCannotHoldTheProbePastItsDeadline) {
    struct Case {
        const char* name;
        std::string first;
        ProbeOutcome expected;
    };
    const Case cases[] = {
        {"nothing of ours", "HTTP/1.0 200 OK\r\n", ProbeOutcome::NotOurs},
        {"our answer, then never closing",
         "HTTP/1.0 200 OK\r\nx-tovrane-server: claimed\r\n\r\n" + kMarker, ProbeOutcome::Claimed},
    };
    for (const auto& c : cases) {
        test_support::DrippingPeer peer(c.first);
        // Run on its own thread so that wait_for can bound a hang; the future from std::async
        // blocks in its destructor until the probe returns.
        auto probe = std::async(std::launch::async, [&] { return probe_server(peer.url()); });
        // Far beyond the 2 s + 5 s deadline, far short of the peer's own end.
        ASSERT_EQ(probe.wait_for(std::chrono::seconds(25)), std::future_status::ready) << c.name;
        EXPECT_EQ(probe.get(), c.expected) << c.name;
        EXPECT_TRUE(peer.closed_by_probe()) << c.name;
    }
}

TEST(ProbeServer, UnusableAddressesOpenNoConnection) {
    using namespace std::string_literals;
    TinyServer server(TinyServer::Mode::never_accept);
    const std::string port = std::to_string(server.port());
    const std::string addresses[] = {
        "https://127.0.0.1:" + port + "/",
        "HTTP://127.0.0.1:" + port + "/",
        "Http://localhost:" + port + "/",
        "http://LOCALHOST:" + port + "/",
        "http://ip6-localhost:" + port + "/",
        "http://example.com:" + port + "/",
        "http://127.1:" + port + "/",
        "http://0127.0.0.1:" + port + "/",
        "http://user@localhost:" + port + "/",
        "http://127.0.0.1:" + port + "?q",
        "http://127.0.0.1/",
        "http://127.0.0.1:65536/",
        "http://127.0.0.1:+" + port + "/",
        "http://[::1]/",
        "http://127.0.0.1\0x:"s + port + "/",
        "http://[::1\0x]:"s + port + "/",
        " http://127.0.0.1:" + port + "/",
        "",
    };
    for (const auto& address : addresses) {
        EXPECT_EQ(probe_server(address), ProbeOutcome::NotOurs) << address;
    }
    // A never-accepting listener keeps every completed connection in its backlog, so any probe
    // that connected shows up here.
    EXPECT_FALSE(server.connection_waiting()) << "a probe connected";
}

}  // namespace
