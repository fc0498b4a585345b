// The portable string functions: the ones the processor's set in arch/x86/lib
// does not provide. None of them allocates or sleeps; all are callable from
// any context.
#include <tovra/string.h>
#include <tovra/ctype.h>
#include <tovra/kernel.h>
#include <tovra/export.h>

extern "C" {

// Folds both bytes to lower case before comparing, so case never decides the order. At most len
// characters count, and strnicmp is the same function under another name.
int strncasecmp(const char *s1, const char *s2, size_t len)
{
    // The loop decrements len before testing it, so a zero would wrap to the largest size_t, and
    // c1 and c2 would have no value to return for a skipped loop.
    if (!len)
        return 0;
    unsigned char c1, c2;
    do {
        c1 = tolower((unsigned char)*s1++);
        c2 = tolower((unsigned char)*s2++);
        // A NUL in s2 alone stops the loop as a mismatch, so neither string is read past its end.
        if (!c1 || c1 != c2)
            break;
    } while (--len);
    return (int)c1 - (int)c2;
}
EXPORT_SYMBOL(strncasecmp);

int strnicmp(const char *s1, const char *s2, size_t len)
{
    return strncasecmp(s1, s2, len);
}
EXPORT_SYMBOL(strnicmp);

int strcasecmp(const char *s1, const char *s2)
{
    unsigned char c1, c2;
    do {
        c1 = tolower((unsigned char)*s1++);
        c2 = tolower((unsigned char)*s2++);
    } while (c1 && c1 == c2);
    return (int)c1 - (int)c2;
}
EXPORT_SYMBOL(strcasecmp);

// Returns the full length of src, so a result of size or more tells the caller that the copy was
// cut: "abcdef" into 4 bytes stores "abc" and returns 6. src must be terminated, since strlen
// walks all of it whatever size is.
size_t strlcpy(char *dst, const char *src, size_t size)
{
    size_t ret = strlen(src);
    if (size) {
        size_t len = ret >= size ? size - 1 : ret;
        memcpy(dst, src, len);
        dst[len] = '\0';
    }
    return ret;
}
EXPORT_SYMBOL(strlcpy);

// The destination must already be terminated within size bytes: anything
// else is a caller bug that would have us write past its buffer.
size_t strlcat(char *dst, const char *src, size_t size)
{
    size_t dsize = strlen(dst);
    size_t len = strlen(src);
    size_t ret = dsize + len;

    BUG_ON(dsize >= size);
    // From here size is the room from dst's old NUL onwards, at least 1 after the check above, so
    // size - 1 cannot wrap. With "ab" in 8 bytes the room is 6, and 5 characters can be added.
    size -= dsize;
    if (len >= size)
        len = size - 1;
    memcpy(dst + dsize, src, len);
    dst[dsize + len] = '\0';
    return ret;
}
EXPORT_SYMBOL(strlcat);

char *strnchr(const char *s, size_t count, int c)
{
    // count is tested before the byte is read, so s need not be terminated within count. The NUL
    // ends the search before the comparison, so searching for '\0' finds nothing.
    for (; count-- && *s; s++)
        if (*s == (char)c)
            return (char *)s;
    return nullptr;
}
EXPORT_SYMBOL(strnchr);

char *strrchr(const char *s, int c)
{
    const char *last = nullptr;
    do {
        if (*s == (char)c)
            last = s;
    } while (*s++);
    return (char *)last;
}
EXPORT_SYMBOL(strrchr);

char *skip_spaces(const char *str)
{
    while (isspace((unsigned char)*str))
        ++str;
    return (char *)str;
}
EXPORT_SYMBOL(skip_spaces);

// Cuts the trailing blanks in place but only steps over the leading ones. The result may point
// inside s, so a caller that frees the buffer must keep the original pointer.
char *strim(char *s)
{
    size_t size = strlen(s);
    while (size && isspace((unsigned char)s[size - 1]))
        size--;
    s[size] = '\0';
    return skip_spaces(s);
}
EXPORT_SYMBOL(strim);

size_t strspn(const char *s, const char *accept)
{
    size_t count = 0;
    for (const char *p = s; *p; ++p, ++count) {
        const char *a = accept;
        while (*a && *a != *p)
            a++;
        // Reaching the NUL of accept means that *p is not in the set, which ends the run.
        if (!*a)
            break;
    }
    return count;
}
EXPORT_SYMBOL(strspn);

size_t strcspn(const char *s, const char *reject)
{
    size_t count = 0;
    for (const char *p = s; *p; ++p, ++count)
        for (const char *r = reject; *r; ++r)
            if (*p == *r)
                return count;
    return count;
}
EXPORT_SYMBOL(strcspn);

char *strpbrk(const char *cs, const char *ct)
{
    for (const char *p = cs; *p; ++p)
        for (const char *q = ct; *q; ++q)
            if (*p == *q)
                return (char *)p;
    return nullptr;
}
EXPORT_SYMBOL(strpbrk);

// Overwrites the delimiter with a NUL and moves *s just past it, or sets *s to null after the last
// token, which makes the next call return null. Adjacent delimiters give empty tokens: "a,,b"
// yields "a", "" and "b".
char *strsep(char **s, const char *ct)
{
    char *sbegin = *s;
    if (!sbegin)
        return nullptr;
    char *end = strpbrk(sbegin, ct);
    if (end)
        *end++ = '\0';
    *s = end;
    return sbegin;
}
EXPORT_SYMBOL(strsep);

// Only the first len characters of s1 are looked at, and never past its
// terminating NUL.
char *strnstr(const char *s1, const char *s2, size_t len)
{
    size_t l2 = strlen(s2);
    if (!l2)
        return (char *)s1;
    size_t l1 = strnlen(s1, len);
    // l1 is what remains of s1, so memcmp never reaches beyond it. For "world" in the first 10
    // characters of "hello world", the last place tried is offset 5.
    for (; l1 >= l2; l1--, s1++)
        if (!memcmp(s1, s2, l2))
            return (char *)s1;
    return nullptr;
}
EXPORT_SYMBOL(strnstr);

bool sysfs_streq(const char *s1, const char *s2)
{
    while (*s1 && *s1 == *s2) {
        s1++;
        s2++;
    }
    // The loop stops at the end of s1 or at a difference, so equal characters here can only be two
    // NULs.
    if (*s1 == *s2)
        return true;
    if (!*s1 && *s2 == '\n' && !s2[1])
        return true;
    if (*s1 == '\n' && !s1[1] && !*s2)
        return true;
    return false;
}
EXPORT_SYMBOL(sysfs_streq);

// Only the first character decides, so "Yes" is true, while "on" is rejected. *res is left
// untouched on failure.
int strtobool(const char *s, bool *res)
{
    if (!s)
        return -EINVAL;
    switch (s[0]) {
    case 'y':
    case 'Y':
    case '1':
        *res = true;
        return 0;
    case 'n':
    case 'N':
    case '0':
        *res = false;
        return 0;
    default:
        return -EINVAL;
    }
}
EXPORT_SYMBOL(strtobool);

int memcmp(const void *cs, const void *ct, size_t count)
{
    const unsigned char *a = (const unsigned char *)cs;
    const unsigned char *b = (const unsigned char *)ct;
    for (; count; ++a, ++b, count--)
        if (int res = (int)*a - (int)*b)
            return res;
    return 0;
}
EXPORT_SYMBOL(memcmp);

// Finds the first byte that differs from value; null means that all match, as it does for zero
// bytes.
static void *check_bytes8(const u8 *start, u8 value, size_t bytes)
{
    for (; bytes; start++, bytes--)
        if (*start != value)
            return (void *)start;
    return nullptr;
}

// Large ranges are compared 8 bytes at a time once aligned: these scans
// check whole pages for poison and zero patterns.
void *memchr_inv(const void *start, int c, size_t bytes)
{
    const u8 *p = (const u8 *)start;
    u8 value = (u8)c;

    // Past this point there are at least 17 bytes, so the alignment prefix of at most 7 cannot
    // exceed the length.
    if (bytes <= 16)
        return check_bytes8(p, value, bytes);

    // Each step doubles the number of copies of the byte, from one to eight: 0x5a becomes 0x5a5a,
    // then 0x5a5a5a5a, and so on.
    u64 pattern = value;
    pattern |= pattern << 8;
    pattern |= pattern << 16;
    pattern |= pattern << 32;

    unsigned int prefix = (unsigned long)p % 8;
    if (prefix) {
        prefix = 8 - prefix;
        if (void *r = check_bytes8(p, value, prefix))
            return r;
        p += prefix;
        bytes -= prefix;
    }

    for (size_t words = bytes / 8; words; words--, p += 8) {
        u64 w;
        __builtin_memcpy(&w, p, 8);
        // A differing word only tells that one of its bytes is wrong. The byte scan then finds the
        // lowest address, whatever the byte order.
        if (w != pattern)
            return check_bytes8(p, value, 8);
    }
    return check_bytes8(p, value, bytes % 8);
}
EXPORT_SYMBOL(memchr_inv);

} // extern "C"
