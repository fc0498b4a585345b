#pragma once
// User I/O vectors.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/uio.h>

// One segment of a vector in kernel memory.
struct kvec {
    void *iov_base;
    size_t iov_len;
};

static inline size_t iov_length(const struct iovec *iov, unsigned long nr_segs)
{
    size_t ret = 0;
    for (unsigned long seg = 0; seg < nr_segs; seg++)
        ret += iov[seg].iov_len;
    return ret;
}

extern "C" {
// Copy len bytes between kernel memory and the segments in turn, skipping
// empty ones. Each segment's base and length advance by what was copied, so
// the vector records the progress. 0, or -EFAULT at the first fault. The
// vector must hold at least len bytes.
int memcpy_toiovec(struct iovec *iov, const unsigned char *kdata, int len);
int memcpy_fromiovec(unsigned char *kdata, struct iovec *iov, int len);
}
