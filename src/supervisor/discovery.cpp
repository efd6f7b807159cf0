/*
 * Finds and checks a server announced in a data folder. read_announced believes server.json only
 * while some process holds an exclusive flock on .server.lock, and it accepts either an object or
 * a three-element array of pid, ppid and url. probe_server opens a plain HTTP connection to a
 * numeric address under a connect timeout and a read deadline, sends a bare GET and sorts the
 * reply by a page marker and a header. log_tail returns at most LOG_TAIL_BYTES of a log, from no
 * earlier than a given offset, as trimmed valid UTF-8. The socket helpers share one poll-based
 * wait with a steady-clock deadline.
 */
#include "supervisor/discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>

#include "base/files.h"
#include "base/strict_json.h"
#include "base/text.h"

namespace supervisor {

namespace {

using nlohmann::json;

// Null, which also stands for a missing key, leaves the field empty and succeeds. Anything else
// must be an unsigned number no larger than the 32-bit maximum, or the whole announcement is
// refused.
bool set_id(std::optional<std::uint32_t>& field, const json& value) {
    if (value.is_null()) return true;
    auto id = base::json_unsigned(value, 4294967295u);
    if (!id) return false;
    field = static_cast<std::uint32_t>(*id);
    return true;
}

// Null keeps the field empty, and a non-string value fails the parse.
bool set_url(std::optional<std::string>& field, const json& value) {
    if (value.is_null()) return true;
    if (!value.is_string()) return false;
    field = value.get<std::string>();
    return true;
}

std::optional<Announced> parse_announced(std::string_view text) {
    // The strict parser gets the three accepted keys; anything it refuses ends in nullopt.
    auto root = base::parse_strict_json(text, {"pid", "ppid", "url"});
    if (!root) return std::nullopt;
    Announced a;
    // get returns a reference, so a missing key needs a null value that outlives the lambda. A
    // default-constructed json is null.
    static const json null_value;
    if (root->is_object()) {
        auto get = [&](const char* key) -> const json& {
            auto it = root->find(key);
            return it == root->end() ? null_value : *it;
        };
        if (!set_id(a.pid, get("pid")) || !set_id(a.ppid, get("ppid")) ||
            !set_url(a.url, get("url")))
            return std::nullopt;
        return a;
    }
    // Array form: positions 0, 1 and 2 stand for pid, ppid and url. Any other length, or a scalar
    // root, is refused.
    if (root->is_array() && root->size() == 3) {
        if (!set_id(a.pid, (*root)[0]) || !set_id(a.ppid, (*root)[1]) ||
            !set_url(a.url, (*root)[2]))
            return std::nullopt;
        return a;
    }
    return std::nullopt;
}

// Takes the lock for an instant: true when nobody held it, which makes an announcement stale.
// Anything but a regular file at the name counts as held: a FIFO or a device is never opened.
bool lock_is_free(const std::filesystem::path& lock_file) {
    int fd = base::open_regular_file(lock_file, O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (fd < 0) return false;  // cannot test it: treat it as held
    // LOCK_NB makes the test instant: if the server holds the lock, flock fails at once. Closing
    // fd drops any lock taken here, so the test never keeps it.
    bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return taken;
}

std::optional<std::uint16_t> parse_port(std::string_view digits) {
    // At most five digits keeps the sum well within unsigned. "65536" passes the loop and fails
    // the range check, while "080" reads as 80.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[v6%zone]:port"; never a name.
std::optional<sockaddr_storage> parse_socket_address(const std::string& text) {
    // inet_pton reads only up to a NUL, which would pass "127.0.0.1\0junk" as 127.0.0.1.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    sockaddr_storage storage{};
    if (text.starts_with('[')) {
        // The host lies between the brackets. "[fe80::1%2]:8080" gives host fe80::1, zone 2 and
        // port 8080.
        auto close = text.find("]:");
        if (close == std::string::npos) return std::nullopt;
        std::string host = text.substr(1, close - 1);
        auto port = parse_port(std::string_view(text).substr(close + 2));
        if (!port) return std::nullopt;
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(*port);
        if (auto percent = host.find('%'); percent != std::string::npos) {
            std::string zone = host.substr(percent + 1);
            host.resize(percent);
            std::uint32_t id = 0;
            const char* end = zone.data() + zone.size();
            auto [stop, error] = std::from_chars(zone.data(), end, id);
            // The zone must be all decimal digits, ten characters at most and within 32 bits. An
            // empty zone fails in from_chars.
            if (zone.size() > 10 || error != std::errc() || stop != end) return std::nullopt;
            v6->sin6_scope_id = id;
        }
        if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
        return storage;
    }
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    auto port = parse_port(std::string_view(text).substr(colon + 1));
    if (!port) return std::nullopt;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(*port);
    // inet_pton takes exactly four dotted decimal parts, without leading zeros.
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &v4->sin_addr) != 1) return std::nullopt;
    return storage;
}

using Clock = std::chrono::steady_clock;

// Waits for fd to become ready for events until the deadline; false when the time is up. A
// signal does not restart the wait.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Rounding up keeps a leftover fraction of a millisecond as a 1 ms wait rather than an
        // early timeout.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        // Each poll waits at most 60 s so the value fits the int argument; the loop recomputes
        // what is left.
        int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (ready > 0) return true;
        // EINTR and a poll that timed out both loop, and the recomputed remainder then ends the
        // wait at the deadline.
        if (ready < 0 && errno != EINTR) return false;
    }
}

int connect_with_timeout(const sockaddr_storage& address, int timeout_ms) {
    int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    socklen_t length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
    // A non-blocking connect normally reports EINPROGRESS. Success is known only once the socket
    // turns writable and SO_ERROR reads zero, and an immediate success skips the wait.
    if (rc != 0 && errno == EINPROGRESS) {
        int error = 0;
        socklen_t size = sizeof error;
        if (wait_ready(fd, POLLOUT, Clock::now() + std::chrono::milliseconds(timeout_ms)) &&
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
            rc = 0;
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A full send buffer waits for writability until the shared deadline. A timeout falls
        // through to the failure below, since n is negative.
        if (n < 0 && errno == EAGAIN && wait_ready(fd, POLLOUT, deadline)) continue;
        // A send of zero bytes also counts as failure, so the loop cannot spin.
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Everything that arrives before the peer closes, the limit is reached or the deadline passes,
// whichever comes first: a peer that sends a byte now and then cannot hold the probe longer.
std::string receive_answer(int fd, Clock::time_point deadline) {
    std::string answer;
    char buffer[16384];
    // want shrinks near the cap, so the answer never exceeds PROBE_MAX_BYTES.
    while (answer.size() < PROBE_MAX_BYTES && wait_ready(fd, POLLIN, deadline)) {
        std::size_t want = std::min(sizeof buffer, PROBE_MAX_BYTES - answer.size());
        ssize_t n = ::recv(fd, buffer, want, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;  // closed or failed: keep what came
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
}

// Byte-wise, so bytes outside ASCII pass through unchanged.
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

std::optional<Announced> read_announced(const std::filesystem::path& data_dir) {
    auto lock_file = data_dir / ".server.lock";
    struct stat st;
    // stat comes first, so a missing lock file means no announcement; lock_is_free opens with
    // O_CREAT and would otherwise create the file.
    if (base::unusable_path(lock_file) || ::stat(lock_file.c_str(), &st) != 0) return std::nullopt;
    // A lock nobody holds means no live server owns the announcement, so server.json is stale.
    if (lock_is_free(lock_file)) return std::nullopt;
    auto text = base::read_optional_file(data_dir / "server.json");
    if (!text) return std::nullopt;
    return parse_announced(*text);  // which refuses invalid UTF-8
}

ProbeOutcome probe_server(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) return ProbeOutcome::NotOurs;
    std::string_view rest = url.substr(scheme.size());
    std::string authority(rest.substr(0, rest.find('/')));

    std::string address = authority;
    for (std::size_t at = 0; (at = address.find("localhost", at)) != std::string::npos;) {
        address.replace(at, 9, "127.0.0.1");
        at += 9;
    }
    auto socket_address = parse_socket_address(address);
    if (!socket_address) return ProbeOutcome::NotOurs;

    int fd = connect_with_timeout(*socket_address, PROBE_CONNECT_TIMEOUT_MS);
    if (fd < 0) return ProbeOutcome::NotOurs;
    const auto deadline = Clock::now() + std::chrono::milliseconds(PROBE_READ_TIMEOUT_MS);

    // HTTP/1.0 without keep-alive lets the peer close after replying, so receive_answer usually
    // ends at the close rather than at the deadline.
    std::string request = "GET / HTTP/1.0\r\nHost: " + authority + "\r\n\r\n";
    if (!send_all(fd, request, deadline)) {
        ::close(fd);
        return ProbeOutcome::NotOurs;
    }
    // Raw bytes: the markers are ASCII, and replacing invalid UTF-8 never makes or breaks one.
    std::string answer = receive_answer(fd, deadline);
    ::close(fd);

    // The marker may appear anywhere in the answer, body included.
    if (answer.find("name=\"tovrane-token\"") == std::string::npos) return ProbeOutcome::NotOurs;
    // Without a blank line, find returns npos and the whole answer counts as the head. Lowercasing
    // makes the header name and value match in any case, but the header must begin a line after
    // the status line.
    std::string head = ascii_lower(answer.substr(0, answer.find("\r\n\r\n")));
    return head.find("\r\nx-tovrane-server: claimed") != std::string::npos
               ? ProbeOutcome::Claimed
               : ProbeOutcome::Unclaimed;
}

std::string log_tail(const std::filesystem::path& path, std::uint64_t from) {
    int fd = base::open_regular_file(path, O_RDONLY);
    if (fd < 0) return {};
    struct stat st;
    std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // For a file of size S larger than the tail size T, reading starts at the later of from and
    // S−T. A from beyond the end reads nothing, and a failed fstat counts the size as 0, so
    // reading starts at from.
    std::uint64_t start = std::max(from, size > LOG_TAIL_BYTES ? size - LOG_TAIL_BYTES : 0);
    std::string bytes;
    if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) >= 0) {
        char buffer[4096];
        // A log that grows while it is read still gives at most the tail's size.
        while (bytes.size() < LOG_TAIL_BYTES) {
            ssize_t n = ::read(fd, buffer,
                               std::min<std::size_t>(sizeof buffer, LOG_TAIL_BYTES - bytes.size()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // a failure keeps what was read before it
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    // A start offset that falls inside a multi-byte character makes the whole tail invalid, and
    // the result is then empty.
    if (!base::valid_utf8(bytes)) return {};
    return std::string(base::trim(bytes));
}

}  // namespace supervisor
