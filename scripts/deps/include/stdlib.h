/* No heap: every library gets its memory from the caller's workspace
 * through its allocator hooks. A fallback that would call malloc gets
 * nothing and fails. */
#ifndef TOVRA_DEPS_STDLIB_H
#define TOVRA_DEPS_STDLIB_H
#include <stddef.h>
static inline void *malloc(size_t n) { (void)n; return (void *)0; }
static inline void *calloc(size_t n, size_t m) { (void)n; (void)m; return (void *)0; }
static inline void free(void *p) { (void)p; }
#define EXIT_FAILURE 1
#endif
