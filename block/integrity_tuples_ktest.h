#pragma once
// The integrity profile of the in-kernel cases: 8-byte tuples holding the
// low bits of each interval's reference sector and a checksum of its data.
#include <tovra/blk_integrity.h>
#include <tovra/errno.h>

namespace integrity_ktest {

struct tuple {
    u32 ref;
    u32 sum;
};

inline u32 sum_of(const u8 *p, unsigned int n)
{
    u32 s = 0;
    while (n--)
        s = s * 31 + *p++;
    return s;
}

inline void fill_tuples(struct blk_integrity_exchg *bix)
{
    auto *t = (struct tuple *)bix->prot_buf;
    const u8 *data = (const u8 *)bix->data_buf;
    for (unsigned int i = 0; i < bix->data_size / bix->sector_size; i++)
        t[i] = {(u32)(bix->sector + i), sum_of(data + i * bix->sector_size, bix->sector_size)};
}

// 0, or -EILSEQ when a tuple does not match its interval.
inline int check_tuples(struct blk_integrity_exchg *bix)
{
    auto *t = (const struct tuple *)bix->prot_buf;
    const u8 *data = (const u8 *)bix->data_buf;
    for (unsigned int i = 0; i < bix->data_size / bix->sector_size; i++)
        if (t[i].ref != (u32)(bix->sector + i) ||
            t[i].sum != sum_of(data + i * bix->sector_size, bix->sector_size))
            return -EILSEQ;
    return 0;
}

} // namespace integrity_ktest
