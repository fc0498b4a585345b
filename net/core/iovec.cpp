// The message header's vector and name brought into the kernel, and the copy
// from a user vector that sums the Internet checksum on the way.
#include <tovra/socket.h>
#include <tovra/uio.h>
#include <tovra/uaccess.h>
#include <tovra/checksum.h>
#include <tovra/kernel.h>
#include <tovra/export.h>
#include <uapi/tovra/errno.h>

// Called with msg as copied from user memory: msg_name and msg_iov still hold
// the user's addresses, msg_iovlen is at most UIO_MAXIOV and iov has room for
// that many entries.
int verify_iovec(struct msghdr *m, struct iovec *iov, struct __kernel_sockaddr_storage *address,
                 int mode)
{
    if (m->msg_namelen) {
        if (mode == VERIFY_READ) {
            user_ptr<void> namep((unsigned long)m->msg_name);
            int err = move_addr_to_kernel(namep, m->msg_namelen, address);
            if (err < 0)
                return err;
        }
        if (m->msg_name)
            m->msg_name = address;
    } else {
        m->msg_name = nullptr;
    }

    user_ptr<const void> uiov((unsigned long)m->msg_iov);
    if (copy_from_user(iov, uiov, m->msg_iovlen * sizeof(struct iovec)))
        return -EFAULT;
    m->msg_iov = iov;

    // The total never passes INT_MAX: later segments are cut.
    int err = 0;
    for (size_t ct = 0; ct < m->msg_iovlen; ct++) {
        size_t len = iov[ct].iov_len;
        if (len > (size_t)(INT_MAX - err)) {
            len = (size_t)(INT_MAX - err);
            iov[ct].iov_len = len;
        }
        err += (int)len;
    }
    return err;
}
EXPORT_SYMBOL(verify_iovec);

// The sum runs over 4-byte words: a segment that ends inside a word leaves
// its last 1 to 3 bytes to be summed together with the start of the next.
int csum_partial_copy_fromiovecend(unsigned char *kdata, struct iovec *iov, int offset,
                                   unsigned int len, __wsum *csump)
{
    __wsum csum = *csump;
    int partial_cnt = 0, err = 0;

    // Skip over the finished segments.
    while ((size_t)offset >= iov->iov_len) {
        offset -= (int)iov->iov_len;
        iov++;
    }

    while (len > 0) {
        user_ptr<const unsigned char> base = user_ptr<const unsigned char>(iov->iov_base.addr()) + offset;
        int copy = (int)min_t(unsigned int, len, (unsigned int)(iov->iov_len - offset));
        offset = 0;

        // The word the previous segment began.
        if (partial_cnt) {
            int par_len = 4 - partial_cnt;
            if (par_len > copy) {
                if (copy_from_user(kdata, base, copy))
                    return -EFAULT;
                kdata += copy;
                base += copy;
                partial_cnt += copy;
                len -= (unsigned int)copy;
                iov++;
                if (len)
                    continue;
                *csump = csum_partial(kdata - partial_cnt, partial_cnt, csum);
                return 0;
            }
            if (copy_from_user(kdata, base, par_len))
                return -EFAULT;
            csum = csum_partial(kdata - partial_cnt, 4, csum);
            kdata += par_len;
            base += par_len;
            copy -= par_len;
            len -= (unsigned int)par_len;
            partial_cnt = 0;
        }

        if (len > (unsigned int)copy) {
            partial_cnt = copy % 4;
            if (partial_cnt) {
                copy -= partial_cnt;
                if (copy_from_user(kdata + copy, base + copy, partial_cnt))
                    return -EFAULT;
            }
        }

        if (copy) {
            csum = csum_and_copy_from_user(base, kdata, copy, csum, &err);
            if (err)
                return -EFAULT;
        }
        len -= (unsigned int)(copy + partial_cnt);
        kdata += copy + partial_cnt;
        iov++;
    }
    *csump = csum;
    return 0;
}
EXPORT_SYMBOL(csum_partial_copy_fromiovecend);
