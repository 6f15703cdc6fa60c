// The process layer's descriptor helpers: those of the lower library, under the names
// the process code uses.
#pragma once

#include "common/io.hpp"

namespace dravik::rt::process {

using rt::dup_cloexec;
using rt::os_error_text;
using rt::read_some;
using rt::read_to_end;
using rt::retry_eintr;
using rt::unique_fd;
using rt::write_all;

}  // namespace dravik::rt::process
