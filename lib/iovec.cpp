// Copies between kernel memory and user I/O vectors.
#include <tovra/uio.h>
#include <tovra/uaccess.h>
#include <tovra/kernel.h>
#include <tovra/export.h>
#include <x86/page_types.h>

// Consumes the vector: iov_base and iov_len are moved past the bytes copied, so a later call
// carries on where this one stopped. There is no segment count, so the segments must hold at least
// len bytes in total. On -EFAULT the segments before the faulting one stay consumed.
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

// The mirror of memcpy_toiovec, with the same effect on the vector. Segments used up by an earlier
// call have length 0 and are skipped.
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

// The vector is left as it is: offset counts bytes from its start.
extern "C" int memcpy_fromiovecend(unsigned char *kdata, const struct iovec *iov, int offset,
                                   int len)
{
    // Returning early keeps the skip loop from reading a segment when nothing is wanted, for
    // instance when offset equals the vector's full length.
    if (len <= 0)
        return 0;
    // Skip over the finished segments.
    while ((size_t)offset >= iov->iov_len) {
        offset -= (int)iov->iov_len;
        iov++;
    }
    while (len > 0) {
        user_ptr<const unsigned char> base = user_ptr<const unsigned char>(iov->iov_base.addr()) + offset;
        int copy = min_t(int, len, (int)(iov->iov_len - offset));
        // Just the first segment used starts part way in; later ones are read from their base.
        offset = 0;
        if (copy_from_user(kdata, base, copy))
            return -EFAULT;
        len -= copy;
        kdata += copy;
        iov++;
    }
    return 0;
}
EXPORT_SYMBOL(memcpy_fromiovecend);

extern "C" int memcpy_toiovecend(const struct iovec *iov, unsigned char *kdata, int offset,
                                 int len)
{
    for (; len > 0; ++iov) {
        // Skip over the finished segments.
        if ((size_t)offset >= iov->iov_len) {
            offset -= (int)iov->iov_len;
            continue;
        }
        int copy = min_t(int, (int)(iov->iov_len - offset), len);
        if (copy_to_user(user_ptr<unsigned char>(iov->iov_base.addr()) + offset, kdata, copy))
            return -EFAULT;
        offset = 0;
        kdata += copy;
        len -= copy;
    }
    return 0;
}
EXPORT_SYMBOL(memcpy_toiovecend);

// Pages spanned by the segments from byte offset on.
extern "C" unsigned long iov_pages(const struct iovec *iov, int offset, unsigned long nr_segs)
{
    unsigned long seg = 0;
    // The bound on seg lets offset reach or pass the end of the vector; the count is then 0.
    while (seg < nr_segs && (size_t)offset >= iov[seg].iov_len) {
        offset -= (int)iov[seg].iov_len;
        seg++;
    }
    unsigned long npages = 0;
    for (; seg < nr_segs; seg++) {
        unsigned long base = iov[seg].iov_base.addr() + (unsigned long)offset;
        unsigned long size = iov[seg].iov_len - (unsigned long)offset;
        // Rounds up from the start of the first page touched: base 0x20ffe with 4 bytes gives 4094
        // + 4 + 4095 = 8193, which is 2 pages.
        npages += ((base & (PAGE_SIZE - 1)) + size + PAGE_SIZE - 1) >> PAGE_SHIFT;
        offset = 0;
    }
    return npages;
}
EXPORT_SYMBOL(iov_pages);
