#pragma once
#include <tovra/decompress/generic.h>

extern "C" {
// bzip2; see decompress_fn.
decompress_fn bunzip2;
}
