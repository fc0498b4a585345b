// STANDIN(16): weak stand-ins for functions of the file code used by the
// page cache and file mappings, until that code lands.
#include <tovra/fs.h>

extern "C" {

// STANDIN(16): file (fget, iov_shorten, do_fallocate).
__attribute__((weak)) struct file *fget(unsigned int fd) { return nullptr; }
__attribute__((weak)) unsigned long iov_shorten(struct iovec *iov, unsigned long nr_segs,
                                                size_t to)
{
    unsigned long seg = 0;
    size_t len = 0;
    while (seg < nr_segs) {
        seg++;
        if (len + iov->iov_len >= to) {
            iov->iov_len = to - len;
            break;
        }
        len += iov->iov_len;
        iov++;
    }
    return seg;
}
__attribute__((weak)) int do_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
    return -EOPNOTSUPP;
}

} // extern "C"
