#pragma once
// One segment of a user I/O vector.
#include <tovra/types.h>
#include <uapi/tovra/uaddr.h>

struct iovec {
    __uaddr(void) iov_base;
    size_t iov_len;
};
static_assert(sizeof(struct iovec) == 8);
static_assert(__builtin_offsetof(struct iovec, iov_len) == 4);

#define UIO_FASTIOV 8       // vectors this short stay on the kernel stack
#define UIO_MAXIOV  1024    // the most segments one call takes
