// Where the window shell serves the program's own pages. The navigation policy and the init
// script compare against exactly these.
#pragma once

#include <string_view>

namespace shell {

inline constexpr std::string_view APP_SCHEME = "tovrane";
// A host that can never resolve, so allowing it opens nothing on the network.
inline constexpr std::string_view APP_HOST = "app.invalid";
inline constexpr std::string_view START_PAGE_URL = "tovrane://app.invalid/index.html";

}  // namespace shell
