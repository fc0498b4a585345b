// Stand-in for the user-copy routines until the user-memory issue lands.
// FIXME(user-memory issue): no fault handling yet; a fault on a user address
// that passes the range check takes the kernel down instead of returning the
// count not copied.
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <tovra/export.h>

extern "C" unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n)
{
    if (!access_ok(VERIFY_READ, from, n)) {
        memset(to, 0, n);
        return n;
    }
    memcpy(to, (const void *)from, n);
    return 0;
}
EXPORT_SYMBOL(_copy_from_user);

extern "C" unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n)
{
    if (!access_ok(VERIFY_WRITE, to, n))
        return n;
    memcpy((void *)to, from, n);
    return 0;
}
EXPORT_SYMBOL(_copy_to_user);
