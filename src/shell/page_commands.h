// The native side of the page bridge: the ten commands the pages may call.
#pragma once

#include "platform/shell.h"

struct App;

namespace shell {

// Takes over a page call that the shell's permission check let through and answers it, at once
// or later (choose_data, use_running, print_page). False for a name no command bears; the call
// is then left to the shell.
bool dispatch_command(App& app, platform::PageCall& call);

}  // namespace shell
