#pragma once
#include <tovra/decompress/generic.h>

extern "C" {
// xz (LZMA2, x86 branch filter); see decompress_fn.
decompress_fn unxz;
}
