/*
 * Changes the shared server status and the start generation together under the `status` lock. A
 * start's check that its generation is still current and its status write therefore cannot be
 * split by a supersede_runs call.
 */
#include "supervisor/state.h"

#include "app.h"

namespace supervisor {

State& app_state(App& app) { return app.state; }

void set_status(App& app, ServerStatus status) { app_state(app).status.set(std::move(status)); }

bool set_status_for_run(App& app, std::uint64_t generation, ServerStatus status) {
    State& state = app_state(app);
    return state.status.with([&](ServerStatus& shared) {
        // For example, a run of generation 3, after supersede_runs has raised the generation to 4,
        // gets false and leaves the status as it was.
        if (state.start_generation != generation) return false;
        shared = std::move(status);
        return true;
    });
}

std::uint64_t supersede_runs(App& app) {
    State& state = app_state(app);
    // The first call from generation 0 gives 1.
    return state.status.with([&](ServerStatus&) { return ++state.start_generation; });
}

}  // namespace supervisor
