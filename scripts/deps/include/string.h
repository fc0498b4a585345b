/* The compression libraries' view of the C string functions: the kernel
 * provides them (lib/string.cpp, arch/x86/lib). */
#ifndef TOVRA_DEPS_STRING_H
#define TOVRA_DEPS_STRING_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void *memcpy(void *dest, const void *src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);
#ifdef __cplusplus
}
#endif
#endif
