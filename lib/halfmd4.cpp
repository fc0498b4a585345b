// The reduced MD4 transform: three rounds over eight input words.
#include <tovra/cryptohash.h>
#include <tovra/bitops.h>
#include <tovra/export.h>

namespace {

// Picks each bit from y where x is 1 and from z where x is 0.
inline u32 F(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
// Each bit is the majority of the three inputs. The two terms never share a set bit, so the +
// cannot carry and acts like an or.
inline u32 G(u32 x, u32 y, u32 z) { return (x & y) + ((x ^ y) & z); }
inline u32 H(u32 x, u32 y, u32 z) { return x ^ y ^ z; }

constexpr u32 K1 = 0;
constexpr u32 K2 = 0x5a827999;
constexpr u32 K3 = 0x6ed9eba1;

template <u32 (*f)(u32, u32, u32)>
inline void step(u32 &w, u32 x, u32 y, u32 z, u32 in, u32 r)
{
    // Only w changes; x, y and z are read.
    w = rol32(w + f(x, y, z) + in, r);
}

} // namespace

extern "C" __u32 half_md4_transform(__u32 buf[4], __u32 const in[8])
{
    u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];

    // The roles of a to d rotate so that every step uses the word just computed. The steps
    // therefore cannot be reordered.
    step<F>(a, b, c, d, in[0] + K1, 3);
    step<F>(d, a, b, c, in[1] + K1, 7);
    step<F>(c, d, a, b, in[2] + K1, 11);
    step<F>(b, c, d, a, in[3] + K1, 19);
    step<F>(a, b, c, d, in[4] + K1, 3);
    step<F>(d, a, b, c, in[5] + K1, 7);
    step<F>(c, d, a, b, in[6] + K1, 11);
    step<F>(b, c, d, a, in[7] + K1, 19);

    // Each round uses all eight input words once, in its own order.
    step<G>(a, b, c, d, in[1] + K2, 3);
    step<G>(d, a, b, c, in[3] + K2, 5);
    step<G>(c, d, a, b, in[5] + K2, 9);
    step<G>(b, c, d, a, in[7] + K2, 13);
    step<G>(a, b, c, d, in[0] + K2, 3);
    step<G>(d, a, b, c, in[2] + K2, 5);
    step<G>(c, d, a, b, in[4] + K2, 9);
    step<G>(b, c, d, a, in[6] + K2, 13);

    step<H>(a, b, c, d, in[3] + K3, 3);
    step<H>(d, a, b, c, in[7] + K3, 9);
    step<H>(c, d, a, b, in[2] + K3, 11);
    step<H>(b, c, d, a, in[6] + K3, 15);
    step<H>(a, b, c, d, in[1] + K3, 3);
    step<H>(d, a, b, c, in[5] + K3, 9);
    step<H>(c, d, a, b, in[0] + K3, 11);
    step<H>(b, c, d, a, in[4] + K3, 15);

    // Adding to the old state, not replacing it, chains successive calls on the same buf. The
    // return value is the updated buf[1].
    buf[0] += a;
    buf[1] += b;
    buf[2] += c;
    buf[3] += d;
    return buf[1];
}
EXPORT_SYMBOL(half_md4_transform);
