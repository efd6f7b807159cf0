// The page the main window first loads and goes back to: the embedded start page, served by
// the window shell under the app's own scheme and page host. The navigation policy and the init
// script compare against exactly these.
#pragma once

#include <string_view>

namespace shell {

inline constexpr std::string_view kAppScheme = "tovrane";
// A host that can never resolve, so allowing it opens nothing on the network.
inline constexpr std::string_view kAppHost = "app.invalid";
inline constexpr const char* kStartPageUrl = "tovrane://app.invalid/index.html";

}  // namespace shell
