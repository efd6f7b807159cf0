// The page the main window first loads and goes back to: the embedded start page, served by
// the window shell under the app's own scheme and page host. The navigation policy and the init
// script compare against exactly these.
#pragma once

#include "platform/assets.h"

namespace shell {

using platform::kAppHost;
using platform::kAppScheme;
inline constexpr const char* kStartPageUrl = platform::kStartPage.data();

}  // namespace shell
