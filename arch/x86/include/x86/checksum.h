#pragma once
// The Internet checksum (ones' complement sum of 16-bit words) on this
// processor. A partial sum (__wsum) accumulates 32-bit little-endian words
// with end-around carry; only its 16-bit fold is meaningful, so any two
// partial sums that fold alike are interchangeable.
#include <tovra/types.h>
#include <tovra/errno.h>
#include <tovra/uaccess.h>
#include <tovra/string.h>

struct in6_addr;

extern "C" {
// Returns sum plus the partial checksum of len bytes at buff (any alignment).
__wsum csum_partial(const void *buff, int len, __wsum sum);
// Copies len bytes and returns sum plus their partial checksum. The error
// pointers receive -EFAULT when the source or destination faults (then the
// sum is meaningless, and on a source fault the whole destination is zeroed);
// either may be NULL when that side cannot fault.
__wsum csum_partial_copy_generic(const void *src, void *dst, int len, __wsum sum,
                                 int *src_err_ptr, int *dst_err_ptr);
__sum16 csum_ipv6_magic(const struct in6_addr *saddr, const struct in6_addr *daddr,
                        __u32 len, unsigned short proto, __wsum sum);
}

// Both buffers are kernel memory.
static inline __wsum csum_partial_copy_nocheck(const void *src, void *dst, int len, __wsum sum)
{
    return csum_partial_copy_generic(src, dst, len, sum, nullptr, nullptr);
}

// The user-memory forms: one pass with the user-access window open. The
// caller has checked the source range (csum_and_copy_from_user).
// On a fault the whole destination is zeroed and -EFAULT stored.
static inline __wsum csum_partial_copy_from_user(user_ptr<const void> src, void *dst, int len,
                                                 __wsum sum, int *err_ptr)
{
    stac();
    sum = csum_partial_copy_generic((const void *)src.addr(), dst, len, sum, err_ptr, nullptr);
    clac();
    return sum;
}

// A refused destination range stores -EFAULT (when len is not 0) and returns
// all ones, an invalid sum.
static inline __wsum csum_and_copy_to_user(const void *src, user_ptr<void> dst, int len,
                                           __wsum sum, int *err_ptr)
{
    if (!access_ok(VERIFY_WRITE, dst, len)) {
        if (len)
            *err_ptr = -EFAULT;
        return (__wsum)-1;
    }
    stac();
    sum = csum_partial_copy_generic(src, (void *)dst.addr(), len, sum, nullptr, err_ptr);
    clac();
    return sum;
}

static inline u32 __csum_fold64(u64 s)
{
    s = (s & 0xffffffffu) + (s >> 32);
    s = (s & 0xffffffffu) + (s >> 32);
    return (u32)s;
}

// Folds a partial sum to 16 bits and complements it.
static inline __sum16 csum_fold(__wsum sum)
{
    u32 s = (sum & 0xffff) + (sum >> 16);
    s = (s & 0xffff) + (s >> 16);
    return (__sum16)~s;
}

// The header checksum of an IPv4 header of ihl 32-bit words (4-byte aligned).
// Every packet sent and received takes it: the fixed header is one chain of
// adds with carry.
static inline __sum16 ip_fast_csum(const void *iph, unsigned int ihl)
{
    const u32 *w = (const u32 *)iph;
    if (ihl < 5) {
        u64 s = 0;
        for (unsigned int i = 0; i < ihl; i++)
            s += w[i];
        return csum_fold(__csum_fold64(s));
    }
    u32 sum = w[0];
    asm("addl 4(%[p]), %[s]\n\t"
        "adcl 8(%[p]), %[s]\n\t"
        "adcl 12(%[p]), %[s]\n\t"
        "adcl 16(%[p]), %[s]\n\t"
        "adcl $0, %[s]"
        : [s] "+r"(sum)
        : [p] "r"(w), "m"(*(const u32(*)[5])w)
        : "cc");
    if (ihl == 5)
        return csum_fold(sum);
    // Options are read only when ihl says they are there; the compiler,
    // seeing a caller's 20-byte header object, would warn of them.
    asm("" : "+r"(w));
    u64 s = sum;
    for (unsigned int i = 5; i < ihl; i++)
        s += w[i];
    return csum_fold(__csum_fold64(s));
}

// Adds the IPv4 pseudo-header (addresses in network order, len and proto in
// host order) to sum, without folding.
static inline __wsum csum_tcpudp_nofold(__be32 saddr, __be32 daddr, unsigned short len,
                                        unsigned short proto, __wsum sum)
{
    u64 s = (u64)sum + saddr + daddr + ((u32)(len + proto) << 8);
    return __csum_fold64(s);
}

static inline __sum16 csum_tcpudp_magic(__be32 saddr, __be32 daddr, unsigned short len,
                                        unsigned short proto, __wsum sum)
{
    return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}

// The folded, complemented checksum of a whole buffer.
static inline __sum16 ip_compute_csum(const void *buff, int len)
{
    return csum_fold(csum_partial(buff, len, 0));
}
