// Readers that learn, without changing anything, what server already runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace supervisor {

inline constexpr int PROBE_CONNECT_TIMEOUT_MS = 2000;
inline constexpr int PROBE_READ_TIMEOUT_MS = 5000;  // for the whole answer, not each read
inline constexpr std::size_t PROBE_MAX_BYTES = 262144;
inline constexpr std::uint64_t LOG_TAIL_BYTES = 4096;

struct Announced {
    std::optional<std::uint32_t> pid;
    std::optional<std::uint32_t> ppid;
    std::optional<std::string> url;
    bool operator==(const Announced&) const = default;
};

enum class ProbeOutcome { NotOurs, Claimed, Unclaimed };

std::optional<Announced> read_announced(const std::filesystem::path& data_dir);
// Blocks the calling thread for at most the connect time-out plus the read time-out.
ProbeOutcome probe_server(std::string_view url);
std::string log_tail(const std::filesystem::path& path, std::uint64_t from);

}  // namespace supervisor
