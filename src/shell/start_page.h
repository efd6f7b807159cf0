// The page the main window first loads and goes back to: the embedded start page, served by
// the window shell under the app's own scheme and page host.
#pragma once

namespace shell {

inline constexpr const char* kStartPageUrl = "tovrane://app.invalid/index.html";

}  // namespace shell
