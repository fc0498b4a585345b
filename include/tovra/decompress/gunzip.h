#pragma once
#include <tovra/decompress/generic.h>

extern "C" {
// gzip (zlib inflate); see decompress_fn.
decompress_fn gunzip;
}
