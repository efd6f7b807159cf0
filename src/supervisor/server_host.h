// The built-in host of the default hosted team server: a bare host name, set by the packager
// through the build's DEFAULT_SERVER_HOST.
#pragma once

#include <string_view>

namespace supervisor {

inline constexpr std::string_view kDefaultServerHost = DEFAULT_SERVER_HOST;

}  // namespace supervisor
