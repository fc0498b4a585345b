#pragma once
// Keys at addresses an algorithm cannot take go through an aligned copy,
// which is cleared before it is freed.
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>

template <typename T>
int crypto_setkey_aligned_copy(T *tfm, const u8 *key, unsigned int keylen, unsigned long alignmask,
                               gfp_t gfp, int (*setkey)(T *, const u8 *, unsigned int))
{
    auto *buffer = (u8 *)kmalloc(keylen + alignmask, gfp);
    if (!buffer)
        return -ENOMEM;
    u8 *aligned = (u8 *)ALIGN((unsigned long)buffer, alignmask + 1);
    memcpy(aligned, key, keylen);
    int ret = setkey(tfm, aligned, keylen);
    memset(aligned, 0, keylen);
    kfree(buffer);
    return ret;
}
