// Formatting into a fresh allocation. May sleep when gfp allows it.
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/export.h>
#include <tovra/string.h>

extern "C" {

char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
    // A lone string (most object names) is copied as the formatter would.
    if (fmt[0] == '%' && fmt[1] == 's' && fmt[2] == '\0') {
        const char *s = va_arg(ap, const char *);
        if ((unsigned long)s < 4096)
            s = "(null)";
        return (char *)kmemdup(s, strlen(s) + 1, gfp);
    }
    // Short texts are formatted once, on the stack, then copied.
    char small[64];
    va_list aq;
    va_copy(aq, ap);
    int len = vsnprintf(small, sizeof(small), fmt, aq);
    va_end(aq);
    if (len < 0)
        return nullptr;
    if ((size_t)len < sizeof(small))
        return (char *)kmemdup(small, (size_t)len + 1, gfp);

    char *p = (char *)kmalloc((size_t)len + 1, gfp);
    if (!p)
        return nullptr;
    vsnprintf(p, (size_t)len + 1, fmt, ap);
    return p;
}
EXPORT_SYMBOL(kvasprintf);

char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *p = kvasprintf(gfp, fmt, ap);
    va_end(ap);
    return p;
}
EXPORT_SYMBOL(kasprintf);

} // extern "C"
