// The privileged install. A bundle that the user may not change is installed by this bundle's own
// updater helper run as root through pkexec. It is handed the archive and its signature, never an
// unpacked tree that another process of the user could swap during the password prompt, and it
// trusts nothing of its caller: it proves the signature again with the compiled-in key, takes the
// folder to replace from its own location and refuses any version that is not newer than its own.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/semver.h"
#include "updates/helper_protocol.h"

namespace updates {

inline constexpr char kPrivilegedFlag[] = "--privileged";

// The user's side: runs `pkexec <program> --privileged` with the archive header and the archive
// on its standard input. When the helper gave no answer, the error is "Failed to move the new
// app into place", followed by why pkexec did not run it where that is known: the prompt was
// dismissed, not authorised or no authentication agent, pkexec missing, no end by the deadline.
InstallResult install_with_pkexec(std::string_view archive, const AvailableUpdate& update,
                                  const std::filesystem::path& program,
                                  std::chrono::milliseconds deadline);

// Compiled into the helper; never taken from the caller.
struct PrivilegedConfig {
    std::string pubkey;
    base::Version version;          // the installed bundle's own version
    std::filesystem::path program;  // this program's path, inside the bundle to replace
};

// The root side: `input` is the header line and the archive.
InstallResult install_privileged(std::string_view input, const PrivilegedConfig& config);

// How long the privileged install waits for the whole of its input: a caller that never ends
// it must not keep a root process for ever.
inline constexpr std::chrono::milliseconds kPrivilegedInputTime = std::chrono::minutes(10);
inline constexpr char kInputTooLarge[] = "the privileged install's input is too large";
inline constexpr char kInputTooLate[] = "the privileged install's input did not arrive in time";

// The header line and the archive, read from fd to its end within `time`.
std::expected<std::string, std::string> read_privileged_input(int fd,
                                                              std::chrono::milliseconds time);

}  // namespace updates
