// The scanner: the inverse of printf for integers, characters and words.
// Stops at the first mismatch and reports how many conversions it stored;
// never reads past the input's NUL.
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/ctype.h>
#include <tovra/string.h>
#include <tovra/math64.h>
#include <tovra/export.h>

namespace {

int scan_width(const char **s)
{
    unsigned int i = 0;
    while (isdigit(**s))
        i = i * 10 + (unsigned int)(*((*s)++) - '0');
    return (int)i;
}

bool first_digit_ok(char c, unsigned int base)
{
    switch (base) {
    case 16: return isxdigit(c);
    case 8: return c >= '0' && c <= '7';
    default: return isdigit(c);     // 10, and 0 which needs a decimal digit
    }
}

void store_value(va_list &args, char qualifier, bool is_sign, unsigned long long v)
{
    switch (qualifier) {
    case 'H':
        if (is_sign)
            *va_arg(args, signed char *) = (signed char)v;
        else
            *va_arg(args, unsigned char *) = (unsigned char)v;
        break;
    case 'h':
        if (is_sign)
            *va_arg(args, short *) = (short)v;
        else
            *va_arg(args, unsigned short *) = (unsigned short)v;
        break;
    case 'l':
        if (is_sign)
            *va_arg(args, long *) = (long)v;
        else
            *va_arg(args, unsigned long *) = (unsigned long)v;
        break;
    case 'L':
        if (is_sign)
            *va_arg(args, long long *) = (long long)v;
        else
            *va_arg(args, unsigned long long *) = v;
        break;
    case 'z':
    case 'Z':
        *va_arg(args, size_t *) = (size_t)v;
        break;
    default:
        if (is_sign)
            *va_arg(args, int *) = (int)v;
        else
            *va_arg(args, unsigned int *) = (unsigned int)v;
        break;
    }
}

} // namespace

extern "C" {

int vsscanf(const char *buf, const char *fmt, va_list args)
{
    const char *str = buf;
    int num = 0;

    while (*fmt) {
        // White space in the format matches any amount, including none.
        if (isspace(*fmt)) {
            fmt = skip_spaces(fmt);
            str = skip_spaces(str);
            continue;
        }
        if (*fmt != '%') {
            if (*fmt++ != *str++)
                break;
            continue;
        }
        ++fmt;

        if (*fmt == '*') {
            if (!*str)
                break;
            while (*fmt && !isspace(*fmt) && *fmt != '%')
                fmt++;
            while (*str && !isspace(*str))
                str++;
            continue;
        }

        int field_width = -1;
        if (isdigit(*fmt)) {
            field_width = scan_width(&fmt);
            if (field_width <= 0)
                break;
        }

        char qualifier = 0;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 'Z') {
            qualifier = *fmt++;
            if (qualifier == *fmt && (qualifier == 'h' || qualifier == 'l')) {
                qualifier = qualifier == 'h' ? 'H' : 'L';
                fmt++;
            }
        }
        if (!*fmt)
            break;

        if (*fmt == 'n') {
            *va_arg(args, int *) = (int)(str - buf);
            ++fmt;
            continue;
        }
        if (!*str)
            break;

        unsigned int base = 10;
        bool is_sign = false;
        switch (*fmt++) {
        case 'c': {
            char *s = va_arg(args, char *);
            if (field_width == -1)
                field_width = 1;
            do {
                *s++ = *str++;
            } while (--field_width > 0 && *str);
            num++;
            continue;
        }
        case 's': {
            char *s = va_arg(args, char *);
            if (field_width == -1)
                field_width = SHRT_MAX;
            str = skip_spaces(str);
            while (*str && !isspace(*str) && field_width-- > 0)
                *s++ = *str++;
            *s = '\0';
            num++;
            continue;
        }
        case 'o':
            base = 8;
            break;
        case 'x':
        case 'X':
            base = 16;
            break;
        case 'i':
            base = 0;
            is_sign = true;
            break;
        case 'd':
            is_sign = true;
            break;
        case 'u':
            break;
        case '%':
            if (*str++ != '%')
                return num;
            continue;
        default:
            return num;
        }

        str = skip_spaces(str);
        char digit = *str;
        if (is_sign && digit == '-')
            digit = str[1];
        if (!digit || !first_digit_ok(digit, base))
            break;

        char *next;
        unsigned long long val;
        if (is_sign)
            val = qualifier == 'L' ? (unsigned long long)simple_strtoll(str, &next, base)
                                   : (unsigned long long)(long long)simple_strtol(str, &next, base);
        else
            val = qualifier == 'L' ? simple_strtoull(str, &next, base)
                                   : simple_strtoul(str, &next, base);

        // More characters than the width allows: drop the extra digits.
        if (field_width > 0 && next - str > field_width) {
            if (base == 0)
                _parse_integer_fixup_radix(str + (*str == '-'), &base);
            while (next - str > field_width) {
                if (is_sign)
                    val = (unsigned long long)div_s64((s64)val, (s32)base);
                else
                    val = div_u64(val, base);
                --next;
            }
        }
        store_value(args, qualifier, is_sign, val);
        num++;
        str = next;
    }
    return num;
}
EXPORT_SYMBOL(vsscanf);

int sscanf(const char *buf, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vsscanf(buf, fmt, args);
    va_end(args);
    return i;
}
EXPORT_SYMBOL(sscanf);

} // extern "C"
