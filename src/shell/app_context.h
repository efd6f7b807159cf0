// The compiled-in configuration the window shell is built with.
#pragma once

namespace shell {

// Filled in with the window shell's configuration: names, version, policy, icons, permissions.
struct AppContext {};

}  // namespace shell
