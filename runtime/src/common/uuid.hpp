// Version-4 UUIDs from the system's random bytes.
#pragma once
#include <string>

namespace dravik::rt {
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower-case hex.
std::string uuid_v4();
}  // namespace dravik::rt
