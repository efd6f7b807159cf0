// The updater's HTTPS requests: one GET, bounded in size, checked against the system's trust
// store (or the file SSL_CERT_FILE names), through the proxy the environment names.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace updates {

struct HttpRequest {
    std::string url;
    std::string accept;
    std::chrono::milliseconds timeout{};  // total; 0: none
    std::size_t max_body = 0;
    // Given up when slower than this many bytes a second for low_speed_time; 0 bytes: never.
    std::uint64_t low_speed_bytes = 0;
    std::chrono::milliseconds low_speed_time{};
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// Any status is a response; only transport failures, time-outs, bodies that come too slowly and
// oversized bodies are errors.
std::expected<HttpResponse, std::string> http_get(const HttpRequest& request);

// "404 Not Found": the status with its standard reason phrase, or the number alone.
std::string status_text(long status);

}  // namespace updates
