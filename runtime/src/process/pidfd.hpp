// <sys/pidfd.h> of glibc 2.36 declares its functions without C linkage in C++.
#pragma once

#include <signal.h>

extern "C" {
#include <sys/pidfd.h>
}
