// pcsc-lite's driver interface, with C linkage: its header has no guard for
// C++ of its own.
#pragma once

extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}
