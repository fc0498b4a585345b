// The SHA-1 compression function with a rolling 16-word message schedule.
#include <tovra/cryptohash.h>
#include <tovra/bitops.h>
#include <tovra/export.h>

namespace {

inline u32 load_be32(const char *p)
{
    u32 v;
    __builtin_memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline u32 f_choose(u32 b, u32 c, u32 d) { return d ^ (b & (c ^ d)); }
inline u32 f_parity(u32 b, u32 c, u32 d) { return b ^ c ^ d; }
inline u32 f_majority(u32 b, u32 c, u32 d) { return (b & c) + (d & (b ^ c)); }

} // namespace

extern "C" void sha_init(__u32 *buf)
{
    buf[0] = 0x67452301;
    buf[1] = 0xefcdab89;
    buf[2] = 0x98badcfe;
    buf[3] = 0x10325476;
    buf[4] = 0xc3d2e1f0;
}
EXPORT_SYMBOL(sha_init);

extern "C" void sha_transform(__u32 *digest, const char *data, __u32 *array)
{
    u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
    u32 *w = array;

    for (int t = 0; t < 80; t++) {
        u32 wt;
        if (t < 16) {
            wt = load_be32(data + 4 * t);
        } else {
            wt = rol32(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
        }
        w[t & 15] = wt;

        u32 f;
        if (t < 20)
            f = f_choose(b, c, d) + 0x5a827999;
        else if (t < 40)
            f = f_parity(b, c, d) + 0x6ed9eba1;
        else if (t < 60)
            f = f_majority(b, c, d) + 0x8f1bbcdc;
        else
            f = f_parity(b, c, d) + 0xca62c1d6;

        u32 tmp = rol32(a, 5) + f + e + wt;
        e = d;
        d = c;
        c = rol32(b, 30);
        b = a;
        a = tmp;
    }

    digest[0] += a;
    digest[1] += b;
    digest[2] += c;
    digest[3] += d;
    digest[4] += e;
}
EXPORT_SYMBOL(sha_transform);
