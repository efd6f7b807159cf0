#include "supervisor/state.h"

#include "app.h"

namespace supervisor {

State& app_state(App& app) { return app.state; }

void set_status(App& app, ServerStatus status) { app_state(app).status.set(std::move(status)); }

}  // namespace supervisor
