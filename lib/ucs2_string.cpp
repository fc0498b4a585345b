// Length, size and comparison of UCS-2 strings, the 16-bit strings firmware
// tables carry.
#include <tovra/ucs2_string.h>
#include <tovra/export.h>

extern "C" {

unsigned long ucs2_strnlen(const ucs2_char_t *s, size_t maxlength)
{
    unsigned long length = 0;
    while (length < maxlength && s[length])
        length++;
    return length;
}
EXPORT_SYMBOL(ucs2_strnlen);

unsigned long ucs2_strlen(const ucs2_char_t *s)
{
    return ucs2_strnlen(s, ~0ul);
}
EXPORT_SYMBOL(ucs2_strlen);

unsigned long ucs2_strsize(const ucs2_char_t *data, unsigned long maxlength)
{
    return ucs2_strnlen(data, maxlength / sizeof(ucs2_char_t)) * sizeof(ucs2_char_t);
}
EXPORT_SYMBOL(ucs2_strsize);

int ucs2_strncmp(const ucs2_char_t *a, const ucs2_char_t *b, size_t len)
{
    for (; len; a++, b++, len--) {
        if (*a < *b)
            return -1;
        if (*a > *b)
            return 1;
        if (!*a)
            return 0;
    }
    return 0;
}
EXPORT_SYMBOL(ucs2_strncmp);

} // extern "C"
