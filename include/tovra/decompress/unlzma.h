#pragma once
#include <tovra/decompress/generic.h>

extern "C" {
// legacy LZMA; see decompress_fn.
decompress_fn unlzma;
}
