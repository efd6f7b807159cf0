/*
 * Hands out the App's one UpdateState, which all update checks share.
 */
#include "updates/update_state.h"

#include "app.h"

namespace updates {

UpdateState& update_state(App& app) {
    return app.update_state;
}

}  // namespace updates
