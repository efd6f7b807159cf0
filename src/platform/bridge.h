// The platform-free half of the page bridge: the per-run invoke key and the script that gives
// the top frame of the main window's pages `window.__pageBridge.invoke(command, args)`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// The header that carries the invoke key with every call.
inline constexpr std::string_view kInvokeKeyHeader = "X-Tovrane-Invoke-Key";
// Page calls go to ipc://localhost/<command>.
inline constexpr std::string_view kIpcScheme = "ipc";
// Page calls that may wait for their answers at once. A call that waits may hold a thread and
// descriptors of its own (a notification while the service is slow), so a page's flood of them
// is refused beyond this rather than exhausting the process.
inline constexpr int kMaxCallsWaiting = 64;

// Z85 (ZeroMQ RFC 32); the length must be a multiple of 4.
std::string z85_encode(std::span<const std::uint8_t> bytes);

// 16 bytes of the system's random source in Z85: 20 characters. Aborts when the source fails,
// since a bridge without an unguessable key must not run.
std::string make_invoke_key();

// Whether a presented key is the invoke key, in a time that does not depend on where they differ.
bool invoke_key_matches(std::string_view presented, std::string_view invoke_key);

std::string bridge_script(std::string_view invoke_key);

}  // namespace platform
