#pragma once
#include <tovra/types.h>

// String and memory routines. The processor-specific ones live in
// arch/x86/lib, the portable helpers in lib/string.cpp.
extern "C" {
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
void *memscan(void *addr, int c, size_t size);
void *memchr_inv(const void *start, int c, size_t bytes);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t count);
char *strcpy(char *dst, const char *src);
char *strncpy(char *dst, const char *src, size_t count);
size_t strlcpy(char *dst, const char *src, size_t size);
char *strcat(char *dst, const char *src);
char *strncat(char *dst, const char *src, size_t count);
size_t strlcat(char *dst, const char *src, size_t count);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t count);
int strcasecmp(const char *a, const char *b);
int strncasecmp(const char *a, const char *b, size_t len);
int strnicmp(const char *a, const char *b, size_t len);
char *strchr(const char *s, int c);
char *strnchr(const char *s, size_t count, int c);
char *strrchr(const char *s, int c);
char *strstr(const char *haystack, const char *needle);
char *strnstr(const char *haystack, const char *needle, size_t len);
char *strpbrk(const char *cs, const char *ct);
char *strsep(char **s, const char *ct);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
char *skip_spaces(const char *str);
char *strim(char *s);
bool sysfs_streq(const char *s1, const char *s2);
int strtobool(const char *s, bool *res);
}

// User strings and task inspection. The user-string functions respect both
// the caller's bound and the thread's address limit, survive faults and may
// sleep; a string cut short by the limit counts as a fault.
#include <tovra/user_ptr.h>
struct task_struct;
extern "C" {
// Length without the NUL when a NUL was copied; count when none lay within
// count bytes (dst is then not terminated); -EFAULT; 0 if count <= 0.
long strncpy_from_user(char *dst, user_ptr<const char> src, long count);
// Length including the NUL (1 to count); count + 1 when no NUL lies within
// count bytes; 0 on a fault, at the limit, or when count <= 0.
long strnlen_user(user_ptr<const char> str, long count);
long strlen_user(user_ptr<const char> str);
// The system call a stopped or blocked task is in (-1 in *callno when none),
// its first maxargs arguments, user stack and instruction pointers. 0,
// -EINVAL (maxargs > 6) or -EAGAIN (the task ran meanwhile). May sleep.
int task_current_syscall(struct task_struct *target, long *callno, unsigned long args[6],
                         unsigned int maxargs, unsigned long *sp, unsigned long *pc);
// No other thread or process shares the current task's address space.
bool current_is_single_threaded(void);
}

// Clears memory that held a secret; the compiler may not drop the stores as
// dead.
static inline void memzero_explicit(void *s, size_t count)
{
    memset(s, 0, count);
    __asm__ __volatile__("" : : "r"(s) : "memory");
}
