// Copies between kernel memory and user I/O vectors.
#include <tovra/uio.h>
#include <tovra/uaccess.h>
#include <tovra/kernel.h>
#include <tovra/export.h>

extern "C" int memcpy_toiovec(struct iovec *iov, const unsigned char *kdata, int len)
{
    for (; len > 0; iov++) {
        if (!iov->iov_len)
            continue;
        size_t copy = min_t(size_t, iov->iov_len, len);
        if (copy_to_user(iov->iov_base, kdata, copy))
            return -EFAULT;
        kdata += copy;
        len -= copy;
        iov->iov_base += copy;
        iov->iov_len -= copy;
    }
    return 0;
}
EXPORT_SYMBOL(memcpy_toiovec);

extern "C" int memcpy_fromiovec(unsigned char *kdata, struct iovec *iov, int len)
{
    for (; len > 0; iov++) {
        if (!iov->iov_len)
            continue;
        size_t copy = min_t(size_t, iov->iov_len, len);
        if (copy_from_user(kdata, iov->iov_base, copy))
            return -EFAULT;
        kdata += copy;
        len -= copy;
        iov->iov_base += copy;
        iov->iov_len -= copy;
    }
    return 0;
}
EXPORT_SYMBOL(memcpy_fromiovec);
