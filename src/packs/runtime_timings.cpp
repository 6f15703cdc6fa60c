/*
 * The default Sleeper, holding the calling thread for at least the given time.
 */
#include "packs/runtime_timings.hpp"

#include <thread>

namespace dravik::packs {

void real_sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace dravik::packs
