#ifndef TOVRA_DEPS_INTTYPES_H
#define TOVRA_DEPS_INTTYPES_H
#include <stdint.h>
#endif
