#pragma once
#include <tovra/decompress/generic.h>

extern "C" {
// LZ4 legacy frames; see decompress_fn.
decompress_fn unlz4;
}
