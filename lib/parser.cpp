// Matching option strings against pattern tables, and simple wildcards.
// Only match_strdup and the match_int family allocate (GFP_KERNEL: they may
// sleep); the rest runs in any context.
#include <tovra/parser.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/ctype.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <tovra/export.h>

namespace {

// Walks text and pattern together, a literal stretch and then one specifier at a time, with no
// backtracking. Captures are pointers into s, not terminated copies, so s must outlive them. A
// failed match may leave some args already overwritten.
bool match_one(char *s, const char *p, substring_t args[])
{
    int argc = 0;

    if (!p)
        return true;
    for (;;) {
        const char *meta = strchr(p, '%');
        // After the last specifier the rest must be equal to its end, so "uid=%u" refuses
        // "uid=12x" over the left-over "x".
        if (!meta)
            return strcmp(p, s) == 0;
        size_t lit = (size_t)(meta - p);
        // strncmp also fails when s ends early, so the step below cannot run past its terminator.
        if (strncmp(p, s, lit))
            return false;
        s += lit;
        p = meta + 1;

        bool have_len = false;
        size_t len = 0;
        // A width limits only %s; for numbers it is read and then ignored.
        if (isdigit(*p)) {
            char *after;
            len = simple_strtoul(p, &after, 10);
            p = after;
            have_len = true;
        } else if (*p == '%') {
            if (*s != '%')
                return false;
            s++;
            p++;
            continue;
        }

        // Checked before the store, so args needs no more than MAX_OPT_ARGS entries. "%%" does not
        // use one up.
        if (argc >= MAX_OPT_ARGS)
            return false;
        args[argc].from = s;
        switch (*p++) {
        case 's': {
            size_t rest = strlen(s);
            if (rest == 0)
                return false;
            // Without a width %s takes the whole rest. With %3s, "ab" yields both characters,
            // while "abcdef" yields "abc" and then fails on "def".
            if (!have_len || len > rest)
                len = rest;
            args[argc].to = s + len;
            break;
        }
        case 'd':
            // Only the end pointer matters here; the value is converted later from the capture.
            simple_strtol(s, &args[argc].to, 0);
            goto number;
        case 'u':
            simple_strtoul(s, &args[argc].to, 0);
            goto number;
        case 'o':
            simple_strtoul(s, &args[argc].to, 8);
            goto number;
        case 'x':
            simple_strtoul(s, &args[argc].to, 16);
        number:
            // Nothing was consumed, as with "9" under %o.
            if (args[argc].to == args[argc].from)
                return false;
            break;
        default:
            return false;
        }
        s = args[argc].to;
        argc++;
    }
}

// Every 32-bit pattern is taken as before (an unsigned one as the int of
// its bits); a number past 32 bits would be cut silently to another
// value ("uid=4294968296" to uid 1000).
bool number_fits_32_bits(const char *buf, unsigned int base)
{
    const bool neg = buf[0] == '-';
    // The prefix is skipped, and a base of 0 is replaced by the detected one, which the next call
    // depends on.
    const char *digits = _parse_integer_fixup_radix(buf + neg, &base);
    unsigned long long magnitude;
    if (_parse_integer(digits, base, &magnitude) & KSTRTOX_OVERFLOW)
        return false;
    // The negative side reaches one further than INT_MAX, so -2147483648 passes and -2147483649
    // does not.
    return magnitude <= (neg ? 0x80000000ULL : 0xffffffffULL);
}

// Works on a terminated copy because the capture may be followed by more text. *result is written
// only on success.
int match_number(substring_t *s, int *result, unsigned int base)
{
    char *buf = match_strdup(s);
    if (!buf)
        return -ENOMEM;
    char *end;
    long v = simple_strtol(buf, &end, base);
    int ret = 0;
    // The end stands at the start, or just behind a lone minus, when there were no digits.
    // Characters after the digits are ignored: "-5tail" gives -5.
    if (end == buf + (buf[0] == '-'))
        ret = -EINVAL;
    else if (!number_fits_32_bits(buf, base))
        ret = -ERANGE;
    else
        *result = (int)v;
    kfree(buf);
    return ret;
}

} // namespace

extern "C" {

// The first matching row wins, so specific patterns go before general ones. The loop has no count:
// the table must end with a null pattern, which matches anything and supplies the default token.
int match_token(char *s, const match_table_t table, substring_t args[])
{
    const struct match_token *p;
    for (p = table; !match_one(s, p->pattern, args); p++)
        ;
    return p->token;
}
EXPORT_SYMBOL(match_token);

int match_int(substring_t *s, int *result)
{
    return match_number(s, result, 0);
}
EXPORT_SYMBOL(match_int);

int match_octal(substring_t *s, int *result)
{
    return match_number(s, result, 8);
}
EXPORT_SYMBOL(match_octal);

int match_hex(substring_t *s, int *result)
{
    return match_number(s, result, 16);
}
EXPORT_SYMBOL(match_hex);

// '*' matches any run, also an empty one; '?' any one character. On a
// mismatch after a '*' the text restarts one past where the '*' began.
bool match_wildcard(const char *pattern, const char *str)
{
    // s and p move ahead, while the parameters are reused as the restart point: str is where the
    // latest '*' began matching, pattern what follows it. For "*ab" on "aab" the second 'a' fails
    // against 'b', str moves to index 1, and "ab" matches from there.
    const char *s = str, *p = pattern;
    bool star = false;

    while (*s) {
        switch (*p) {
        case '?':
            s++;
            p++;
            break;
        case '*':
            star = true;
            str = s;
            if (!*++p)
                return true;
            pattern = p;
            break;
        default:
            if (*s == *p) {
                s++;
                p++;
            } else {
                if (!star)
                    return false;
                str++;
                s = str;
                p = pattern;
            }
            break;
        }
    }
    // The text is used up; a '*' here stands for an empty run, as in "a*" on "a".
    if (*p == '*')
        ++p;
    return !*p;
}
EXPORT_SYMBOL(match_wildcard);

// Returns the full capture length, so a result of size or more means the copy was cut. Four
// characters into size 3 keep two and the zero; size 0 writes nothing.
size_t match_strlcpy(char *dest, const substring_t *src, size_t size)
{
    size_t ret = (size_t)(src->to - src->from);
    if (size) {
        size_t len = ret >= size ? size - 1 : ret;
        memcpy(dest, src->from, len);
        dest[len] = '\0';
    }
    return ret;
}
EXPORT_SYMBOL(match_strlcpy);

// The caller releases the copy with kfree; null means the allocation failed.
char *match_strdup(const substring_t *s)
{
    size_t len = (size_t)(s->to - s->from);
    char *p = (char *)kmalloc(len + 1, GFP_KERNEL);
    if (p)
        match_strlcpy(p, s, len + 1);
    return p;
}
EXPORT_SYMBOL(match_strdup);

} // extern "C"
