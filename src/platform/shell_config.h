// What the window shell is built with: the compiled-in values it needs of the program, in the
// platform's own terms, so that no backend reaches up into the program's configuration.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/acl.h"
#include "platform/assets.h"
#include "platform/shell.h"

namespace platform {

struct ShellConfig {
    std::string identifier;  // the application id: single-instance name, folders, login item
    std::string product_name;  // names the program to the notification service and login item
    std::string content_security_policy;  // for the app's own pages, before the script hashes
    std::span<const std::uint8_t> default_window_icon;  // 32 x 32 straight RGBA, rows from the top
    Manifest manifest;
    Capability static_capability;  // granted from the start
    AssetTable assets;  // the app's own pages
};

}  // namespace platform
