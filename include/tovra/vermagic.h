#pragma once
// The version magic: the release and the configuration words a module must
// have been built with.
#include <generated/compile.h>

#define VERMAGIC_STRING UTS_RELEASE " SMP preempt mod_unload modversions 686 "
