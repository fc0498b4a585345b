// Stand-in for the user-copy routines. FIXME(#14): no fault handling yet; a
// fault on a user address that passes the range check takes the kernel down
// instead of returning the count not copied. The range check is the real one.
#include <tovra/kernel.h>
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <tovra/export.h>

extern "C" unsigned long _copy_from_user(void *to, user_ptr<const void> from, unsigned long n)
{
    if (!access_ok(VERIFY_READ, from, n)) {
        memset(to, 0, n);
        return n;
    }
    memcpy(to, (const void *)from.addr(), n);
    return 0;
}
EXPORT_SYMBOL(_copy_from_user);

extern "C" unsigned long _copy_to_user(user_ptr<void> to, const void *from, unsigned long n)
{
    if (!access_ok(VERIFY_WRITE, to, n))
        return n;
    memcpy((void *)to.addr(), from, n);
    return 0;
}
EXPORT_SYMBOL(_copy_to_user);

extern "C" long strnlen_user(user_ptr<const char> str, long n)
{
    unsigned long addr = str.addr();
    if (n <= 0 || addr >= TASK_SIZE)
        return 0;
    // Only the part below the kernel's range may be read.
    long limit = (long)min((unsigned long)n, TASK_SIZE - addr);
    long len = (long)strnlen((const char *)addr, (size_t)limit);
    if (len < limit)
        return len + 1;
    return limit < n ? 0 : n + 1;
}
EXPORT_SYMBOL(strnlen_user);
