// Integer lists and sizes in boot and module options. The parsers stop at
// the first character they cannot use and report how far they got; none
// allocates or sleeps.
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/ctype.h>
#include <tovra/export.h>

extern "C" {

// Returns 0 (no integer at *str), 1 (the integer ends the list), 2 (a ','
// follows and is skipped) or 3 (a '-' follows: a range). *str is advanced
// past what was used; *pint is written only when an integer was found.
int get_option(char **str, int *pint)
{
    char *cur = *str;
    if (!cur || !*cur)
        return 0;

    char *end;
    long v = simple_strtol(cur, &end, 0);
    // A lone sign is not a number.
    if (end == cur + (*cur == '-'))
        return 0;
    *pint = (int)v;
    *str = end;
    if (*end == ',') {
        (*str)++;
        return 2;
    }
    if (*end == '-')
        return 3;
    return 1;
}
EXPORT_SYMBOL(get_option);

// Stores the integers of a list such as "1,3-5,9" in ints[1..nints-1], the
// count in ints[0], and returns the rest of the text. A range that does not
// fit is cut at the end of the array.
char *get_options(const char *str, int nints, int *ints)
{
    char *cur = (char *)str;
    int i = 1;

    while (i < nints) {
        int res = get_option(&cur, ints + i);
        if (res == 0)
            break;
        if (res == 3) {
            // ints[i] holds the lower bound; the upper one is stored by the
            // next get_option, which parses it.
            long long lower = ints[i];
            long long upper = simple_strtol(cur + 1, nullptr, 0);
            if (upper < lower)
                break;
            cur++;
            long long room = nints - i;
            long long n = upper - lower < room ? upper - lower : room;
            for (long long k = 0; k < n; k++)
                ints[i++] = (int)(lower + k);
            continue;
        }
        i++;
        if (res == 1)
            break;
    }
    if (nints > 0)
        ints[0] = i - 1;
    return cur;
}
EXPORT_SYMBOL(get_options);

// A size with an optional K, M or G suffix (powers of 1024), in any base by
// prefix. *retptr gets the first character after the number and suffix; a
// suffix counts only after a number, so that a word such as "kitten" reads
// as no number at all (0, *retptr == ptr).
unsigned long long memparse(const char *ptr, char **retptr)
{
    char *endptr;
    unsigned long long ret = simple_strtoull(ptr, &endptr, 0);

    switch (endptr == ptr ? '\0' : *endptr) {
    case 'G':
    case 'g':
        ret <<= 10;
        [[fallthrough]];
    case 'M':
    case 'm':
        ret <<= 10;
        [[fallthrough]];
    case 'K':
    case 'k':
        ret <<= 10;
        endptr++;
        break;
    default:
        break;
    }
    if (retptr)
        *retptr = endptr;
    return ret;
}
EXPORT_SYMBOL(memparse);

} // extern "C"
