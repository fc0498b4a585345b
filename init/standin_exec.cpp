// STANDIN(16): the root mount of the initramfs helper, until its code is
// on the integration branch: without it the first program comes from the
// initial RAM file system or not at all.
#include "do_mounts.h"

extern "C" __attribute__((weak)) void prepare_namespace(void) {}
