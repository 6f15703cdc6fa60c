// The runtime-update and release methods, and the update services they run.
#pragma once

#include "handlers/context.hpp"

namespace dravik::handlers {

// The signed update check, the hot update (one at a time) and the installer hand-off,
// put into the context's services (the installer hand-off's quit reaches the context).
void use_update_services(const std::shared_ptr<HandlerContext>& ctx);

}  // namespace dravik::handlers
