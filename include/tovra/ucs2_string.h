#pragma once
#include <tovra/types.h>

// Strings of 16-bit code units ending in a zero unit, as firmware variables
// name them.
typedef u16 ucs2_char_t;

extern "C" {
// Units before the first zero unit, at most maxlength; reads no unit at or
// beyond index maxlength.
unsigned long ucs2_strnlen(const ucs2_char_t *s, size_t maxlength);
unsigned long ucs2_strlen(const ucs2_char_t *s);
// Bytes of the string within maxlength bytes, the zero unit not counted.
unsigned long ucs2_strsize(const ucs2_char_t *data, unsigned long maxlength);
// -1, 0 or 1 comparing at most len units as unsigned values.
int ucs2_strncmp(const ucs2_char_t *a, const ucs2_char_t *b, size_t len);
}
