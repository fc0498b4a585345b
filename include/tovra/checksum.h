#pragma once
// Architecture-independent helpers around the Internet checksum routines.
#include <tovra/types.h>
#include <tovra/errno.h>
#include <tovra/bitops.h>
#include <tovra/uaccess.h>
#include <x86/checksum.h>

#define CSUM_MANGLED_0 ((__sum16)0xffff)

// Copies from user memory and sums; a refused range stores -EFAULT (when len
// is not 0) and leaves sum as it was.
static inline __wsum csum_and_copy_from_user(user_ptr<const void> src, void *dst, int len,
                                             __wsum sum, int *err_ptr)
{
    if (access_ok(VERIFY_READ, src, len))
        return csum_partial_copy_from_user(src, dst, len, sum, err_ptr);
    if (len)
        *err_ptr = -EFAULT;
    return sum;
}

static inline __wsum csum_add(__wsum csum, __wsum addend)
{
    u32 res = csum + addend;
    return res + (res < addend);
}

static inline __wsum csum_sub(__wsum csum, __wsum addend)
{
    return csum_add(csum, ~addend);
}

static inline __wsum csum_unfold(__sum16 n)
{
    return (__wsum)n;
}

// A 16-bit field of a summed header changed from from to to: the sum follows.
static inline void csum_replace2(__sum16 *sum, __be16 from, __be16 to)
{
    __wsum tmp = csum_sub(~csum_unfold(*sum), (__wsum)from);
    *sum = csum_fold(csum_add(tmp, (__wsum)to));
}

// A block that starts at an odd offset has its byte lanes swapped: rotate
// its sum by 8 bits before combining.
static inline __wsum csum_block_add(__wsum csum, __wsum csum2, int offset)
{
    if (offset & 1)
        csum2 = ror32(csum2, 8);
    return csum_add(csum, csum2);
}

extern "C" {
static inline __wsum csum_block_add_ext(__wsum csum, __wsum csum2, int offset, int len)
{
    return csum_block_add(csum, csum2, offset);
}
}

static inline __wsum csum_block_sub(__wsum csum, __wsum csum2, int offset)
{
    if (offset & 1)
        csum2 = ror32(csum2, 8);
    return csum_sub(csum, csum2);
}

extern "C" {
static inline __wsum csum_partial_ext(const void *buff, int len, __wsum sum)
{
    return csum_partial(buff, len, sum);
}
}
