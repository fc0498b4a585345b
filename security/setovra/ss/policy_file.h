#pragma once
// The cursor over a policy image being read or written.
#include <tovra/types.h>
#include <tovra/errno.h>
#include <tovra/string.h>

struct policy_file {
    char *data;
    size_t len;
};

[[nodiscard]] static inline int next_entry(void *buf, struct policy_file *fp, size_t bytes)
{
    if (bytes > fp->len)
        return -EINVAL;
    memcpy(buf, fp->data, bytes);
    fp->data += bytes;
    fp->len -= bytes;
    return 0;
}

[[nodiscard]] static inline int put_entry(const void *buf, size_t bytes, size_t num, struct policy_file *fp)
{
    size_t len;
    if (__builtin_mul_overflow(bytes, num, &len) || len > fp->len)
        return -EINVAL;
    memcpy(fp->data, buf, len);
    fp->data += len;
    fp->len -= len;
    return 0;
}

// n little-endian u32 words (the image's byte order is the host's on x86).
[[nodiscard]] static inline int read_u32s(u32 *buf, struct policy_file *fp, size_t n)
{
    return next_entry(buf, fp, n * sizeof(u32));
}
