#pragma once
#include <tovra/decompress/generic.h>

extern "C" {
// LZO in the lzop container; see decompress_fn.
decompress_fn unlzo;
}
