// libcurl behind the updater's requests. Only https is spoken, redirects included, and
// certificate checks are never relaxed.
#include "updates/updater_http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace updates {
namespace {

// Sent as the User-Agent header of every request.
constexpr const char* kUserAgent = "tovrane-updater/1.0";

// Collects the body up to `max` bytes; `too_large` records that the transfer was stopped by the
// cap and not by the network.
struct Sink {
    std::string body;
    std::size_t max = 0;
    bool too_large = false;
};

// curl may call this many times per response, and size * count is the length of this chunk. With
// max 1000, 900 bytes already kept and a 200-byte chunk, 1100 > 1000, so nothing of that chunk is
// kept.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t n = size * count;
    if (sink->body.size() + n > sink->max) {
        sink->too_large = true;
        return 0;  // makes curl stop with a write error
    }
    sink->body.append(data, n);
    return n;
}

// curl_global_init is not thread-safe, so call_once runs it exactly once per process, on whichever
// thread makes the first request.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::expected<HttpResponse, std::string> http_get(const HttpRequest& request) {
    init_curl_once();
    // The handle is freed on every return path, including the early error returns.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::unexpected(std::string("could not start an HTTP request"));
    // curl keeps a pointer to this list, so it must stay alive until curl_easy_perform returns; it
    // is freed when the function returns.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, ("Accept: " + request.accept).c_str()), curl_slist_free_all);

    Sink sink;
    sink.max = request.max_body;
    // Starts empty so the error path can tell whether curl wrote its own message into it.
    char error[CURL_ERROR_SIZE] = "";
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // Both the first URL and every redirect target must be https, and at most 10 redirects are
    // followed.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
    // Keeps curl from using signals for its timeouts, which a process with several threads needs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    // Lets curl refuse a body whose announced size is already too large; the sink catches bodies
    // that announce no size.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
    // OpenSSL's own variable for a replacement trust store; the system store otherwise.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) {
        curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    }
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.low_speed_bytes > 0) {
        // curl counts the low-speed time in whole seconds.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed_bytes));
        // The time is rounded up and kept at least one second. For example, 1500 ms becomes 2 s,
        // and 200 ms or 0 ms becomes 1 s.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(std::max<std::int64_t>(
                             1, std::chrono::ceil<std::chrono::seconds>(request.low_speed_time)
                                    .count())));
    }

    CURLcode rc = curl_easy_perform(c);
    // Checked before the general failure, because a stop by the sink also makes curl_easy_perform
    // report a write error.
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        return std::unexpected(
            fmt::format("error reading the response from {}: it is larger than {} bytes",
                        request.url, request.max_body));
    }
    if (rc != CURLE_OK) {
        return std::unexpected(fmt::format("error sending request for url ({}): {}", request.url,
                                           *error ? error : curl_easy_strerror(rc)));
    }
    HttpResponse response;
    // The code of the last response after any redirects. Every status, 404 included, counts as a
    // response here.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(sink.body);
    return response;
}

std::string status_text(long status) {
    static constexpr struct {
        long code;
        const char* phrase;
    } kPhrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    // A linear scan of the table. An unlisted code such as 599 falls through to the bare number.
    for (const auto& p : kPhrases) {
        if (p.code == status) return fmt::format("{} {}", status, p.phrase);
    }
    return std::to_string(status);
}

}  // namespace updates
