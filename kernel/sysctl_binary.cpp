// The obsolete binary sysctl call: it only reports, once per name, that a
// program still uses it.
#include <tovra/sysctl.h>
#include <tovra/kernel.h>
#include <tovra/bitops.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>

namespace {

constexpr int CTL_MAXNAME = 10;
constexpr int CTL_KERN = 1;
constexpr int KERN_VERSION = 4;

// One bit per 8-bit hash of the names already reported; updated without
// atomics, so a lost update at worst repeats a report.
unsigned long warned[256 / BITS_PER_LONG];

u32 fnv1a(const int *name, int nlen)
{
    u32 hash = 0x811C9DC5u;
    for (int i = 0; i < nlen; i++) {
        hash ^= (u32)name[i];
        hash *= 0x01000193u;
    }
    return hash;
}

void deprecated_sysctl_warning(const int *name, int nlen)
{
    unsigned int bit = fnv1a(name, nlen) & 0xff;
    if (test_bit(bit, warned))
        return;
    __set_bit(bit, warned);
    // Asking for the kernel version was common and harmless.
    if (nlen >= 2 && name[0] == CTL_KERN && name[1] == KERN_VERSION)
        return;
    if (printk_ratelimit()) {
        printk(KERN_INFO "warning: process `%s' used the deprecated sysctl system call with ",
               current->comm);
        for (int i = 0; i < nlen; i++)
            printk(KERN_CONT "%d.", name[i]);
        printk(KERN_CONT "\n");
    }
}

} // namespace

long sys_sysctl(user_ptr<struct sysctl_args> args)
{
    struct sysctl_args tmp;
    if (copy_from_user(&tmp, args, sizeof(tmp)))
        return -EFAULT;
    if (tmp.oldval && !tmp.oldlenp)
        return -EFAULT;
    size_t oldlen = 0;
    if (tmp.oldlenp && get_user(oldlen, tmp.oldlenp))
        return -EFAULT;
    if (tmp.nlen < 0 || tmp.nlen > CTL_MAXNAME)
        return -ENOTDIR;
    int name[CTL_MAXNAME];
    if (copy_array_from_user(name, tmp.name, (size_t)tmp.nlen))
        return -EFAULT;
    deprecated_sysctl_warning(name, tmp.nlen);
    if (tmp.oldlenp && put_user(oldlen, tmp.oldlenp))
        return -EFAULT;
    return -ENOSYS;
}
