// Formatting into a fresh allocation. May sleep when gfp allows it.
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/export.h>

extern "C" {

char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
    va_list aq;
    va_copy(aq, ap);
    int len = vsnprintf(nullptr, 0, fmt, aq);
    va_end(aq);
    if (len < 0)
        return nullptr;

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
