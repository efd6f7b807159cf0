// The application handle: the one object that lives for the whole process. Every operation
// that needs the shell, the shared state or the configuration takes it.
#pragma once

#include "base/workers.h"
#include "platform/shell.h"
#include "shell/app_context.h"
#include "supervisor/state.h"
#include "updates/update_state.h"

struct App {
    explicit App(platform::Shell& s, shell::AppContext c = {}) : shell(s), context(std::move(c)) {}
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    platform::Shell& shell;
    shell::AppContext context;
    updates::UpdateState update_state;
    supervisor::State state;
    // Every thread the program starts that uses this handle; last, so it ends first.
    base::Workers workers;
};
