// The processor's string and memory routines. Memory moves use the string
// instructions; the C loops below must never be turned back into calls to
// these very functions.
#pragma GCC optimize("no-tree-loop-distribute-patterns")
#include <tovra/string.h>
#include <tovra/export.h>

extern "C" {

void *memcpy(void *to, const void *from, size_t n)
{
    int d0, d1, d2;

    // Words first, then the 0-3 remaining bytes.
    asm volatile("rep movsl\n\t"
                 "movl %4, %%ecx\n\t"
                 "andl $3, %%ecx\n\t"
                 "jz 1f\n\t"
                 "rep movsb\n"
                 "1:"
                 : "=&c"(d0), "=&D"(d1), "=&S"(d2)
                 : "0"(n / 4), "g"(n), "1"(to), "2"(from)
                 : "memory");
    return to;
}
EXPORT_SYMBOL(memcpy);

void *memset(void *s, int c, size_t n)
{
    int d0, d1;

    // Words first (the byte in all four lanes), then the 0-3 remaining bytes.
    asm volatile("rep stosl\n\t"
                 "movl %4, %%ecx\n\t"
                 "andl $3, %%ecx\n\t"
                 "jz 1f\n\t"
                 "rep stosb\n"
                 "1:"
                 : "=&c"(d0), "=&D"(d1)
                 : "a"((unsigned char)c * 0x01010101u), "0"(n / 4), "g"(n), "1"(s)
                 : "memory");
    return s;
}
EXPORT_SYMBOL(memset);

void *memchr(const void *s, int c, size_t n)
{
    const unsigned char *p = (const unsigned char *)s;

    for (; n; n--, p++)
        if (*p == (unsigned char)c)
            return (void *)p;
    return nullptr;
}
EXPORT_SYMBOL(memchr);

void *memscan(void *addr, int c, size_t size)
{
    unsigned char *p = (unsigned char *)addr;

    for (; size; size--, p++)
        if (*p == (unsigned char)c)
            break;
    return p;
}
EXPORT_SYMBOL(memscan);

char *strcpy(char *dest, const char *src)
{
    char *d = dest;

    while ((*d++ = *src++) != '\0')
        ;
    return dest;
}
EXPORT_SYMBOL(strcpy);

char *strncpy(char *dest, const char *src, size_t count)
{
    size_t i = 0;

    for (; i < count && src[i]; i++)
        dest[i] = src[i];
    for (; i < count; i++)
        dest[i] = '\0';
    return dest;
}
EXPORT_SYMBOL(strncpy);

char *strcat(char *dest, const char *src)
{
    strcpy(dest + strlen(dest), src);
    return dest;
}
EXPORT_SYMBOL(strcat);

char *strncat(char *dest, const char *src, size_t count)
{
    char *d = dest + strlen(dest);

    while (count-- && *src)
        *d++ = *src++;
    *d = '\0';
    return dest;
}
EXPORT_SYMBOL(strncat);

int strcmp(const char *cs, const char *ct)
{
    for (;; cs++, ct++) {
        unsigned char a = *cs, b = *ct;
        if (a != b)
            return a < b ? -1 : 1;
        if (!a)
            return 0;
    }
}
EXPORT_SYMBOL(strcmp);

int strncmp(const char *cs, const char *ct, size_t count)
{
    for (; count; count--, cs++, ct++) {
        unsigned char a = *cs, b = *ct;
        if (a != b)
            return a < b ? -1 : 1;
        if (!a)
            break;
    }
    return 0;
}
EXPORT_SYMBOL(strncmp);

char *strchr(const char *s, int c)
{
    for (;; s++) {
        if (*s == (char)c)
            return (char *)s;
        if (!*s)
            return nullptr;
    }
}
EXPORT_SYMBOL(strchr);

size_t strlen(const char *s)
{
    // Aligned words (one never reaches into the next page), the bytes
    // before s in the first one taken as non-zero. In a word the lowest
    // marked byte is its first zero (a mark above it may be false).
    typedef unsigned long __attribute__((may_alias)) word;
    unsigned long off = (unsigned long)s & (sizeof(word) - 1);
    const word *w = (const word *)(s - off);
    unsigned long v = *w | ((1UL << (8 * off)) - 1);
    for (;;) {
        unsigned long zero = (v - 0x01010101UL) & ~v & 0x80808080UL;
        if (zero)
            return (size_t)((const char *)w + (__builtin_ctzl(zero) >> 3) - s);
        v = *++w;
    }
}
EXPORT_SYMBOL(strlen);

size_t strnlen(const char *s, size_t count)
{
    size_t n = 0;

    while (n < count && s[n])
        n++;
    return n;
}
EXPORT_SYMBOL(strnlen);

char *strstr(const char *s1, const char *s2)
{
    size_t l2 = strlen(s2);

    if (!l2)
        return (char *)s1;
    for (size_t l1 = strlen(s1); l1 >= l2; l1--, s1++)
        if (!memcmp(s1, s2, l2))
            return (char *)s1;
    return nullptr;
}
EXPORT_SYMBOL(strstr);

} // extern "C"
