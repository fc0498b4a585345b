#pragma once
// Text to numbers: strict converters that report errors, lenient ones that
// never fail, and the small parsers of boot and mount options.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <tovra/gfp.h>

// Set in the _parse_integer result when the value passed 2^64-1.
#define KSTRTOX_OVERFLOW (1U << 31)

extern "C" {
// Strict: 0 and the value stored, -EINVAL for no number or anything after it
// other than one final newline, -ERANGE when it does not fit the type. The
// result is written only on success. Base 0 detects "0x" (hex) and "0" (octal).
[[nodiscard]] int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
[[nodiscard]] int kstrtoll(const char *s, unsigned int base, long long *res);
[[nodiscard]] int _kstrtoul(const char *s, unsigned int base, unsigned long *res);
[[nodiscard]] int _kstrtol(const char *s, unsigned int base, long *res);
[[nodiscard]] int kstrtouint(const char *s, unsigned int base, unsigned int *res);
[[nodiscard]] int kstrtoint(const char *s, unsigned int base, int *res);
[[nodiscard]] int kstrtou16(const char *s, unsigned int base, u16 *res);
[[nodiscard]] int kstrtos16(const char *s, unsigned int base, s16 *res);
[[nodiscard]] int kstrtou8(const char *s, unsigned int base, u8 *res);
[[nodiscard]] int kstrtos8(const char *s, unsigned int base, s8 *res);

// The same on user memory: at most the longest valid text is copied; -EFAULT
// when the copy fails. May fault, so not under a spinlock.
[[nodiscard]] int kstrtoull_from_user(user_ptr<const char> s, size_t count, unsigned int base,
                                      unsigned long long *res);
[[nodiscard]] int kstrtoll_from_user(user_ptr<const char> s, size_t count, unsigned int base,
                                     long long *res);
[[nodiscard]] int kstrtoul_from_user(user_ptr<const char> s, size_t count, unsigned int base,
                                     unsigned long *res);
[[nodiscard]] int kstrtol_from_user(user_ptr<const char> s, size_t count, unsigned int base,
                                    long *res);
[[nodiscard]] int kstrtouint_from_user(user_ptr<const char> s, size_t count, unsigned int base,
                                       unsigned int *res);
[[nodiscard]] int kstrtoint_from_user(user_ptr<const char> s, size_t count, unsigned int base,
                                      int *res);
[[nodiscard]] int kstrtou16_from_user(user_ptr<const char> s, size_t count, unsigned int base,
                                      u16 *res);
[[nodiscard]] int kstrtos16_from_user(user_ptr<const char> s, size_t count, unsigned int base,
                                      s16 *res);
[[nodiscard]] int kstrtou8_from_user(user_ptr<const char> s, size_t count, unsigned int base,
                                     u8 *res);
[[nodiscard]] int kstrtos8_from_user(user_ptr<const char> s, size_t count, unsigned int base,
                                     s8 *res);

// The radix rule and digit loop the library's parsers share. The first
// returns the text after any skipped "0x" and sets *base; the second returns
// the characters read, with KSTRTOX_OVERFLOW set if the value overflowed.
const char *_parse_integer_fixup_radix(const char *s, unsigned int *base);
unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *res);

// Lenient: never fail, wrap on overflow; *endp gets the first unused character.
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);

// Option lists: see lib/cmdline.cpp.
int get_option(char **str, int *pint);
char *get_options(const char *str, int nints, int *ints);
unsigned long long memparse(const char *ptr, char **retptr);

// Splits at white space into a NULL-terminated array of words in one private
// copy of the text; NULL when out of memory. Free with argv_free.
char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);
}

static inline int kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
    return _kstrtoul(s, base, res);
}
static inline int kstrtol(const char *s, unsigned int base, long *res)
{
    return _kstrtol(s, base, res);
}
