#pragma once
#include <tovra/types.h>

// 128-bit identifiers; the two forms differ in where the version lies.
typedef struct {
    u8 b[16];
} uuid_le;

typedef struct {
    u8 b[16];
} uuid_be;

static_assert(sizeof(uuid_le) == 16 && sizeof(uuid_be) == 16);

extern "C" {
// Random version-4 identifiers from the fast pseudo-random generator.
void uuid_le_gen(uuid_le *u);
void uuid_be_gen(uuid_be *u);
}
