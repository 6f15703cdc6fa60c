// The runtime-update and release methods, and the update services they run.
#pragma once

#include "handlers/context.hpp"

namespace dravik::handlers {

// The signed update check, the hot update (one at a time) and the installer hand-off.
void use_update_services(HandlerServices& s);

}  // namespace dravik::handlers
