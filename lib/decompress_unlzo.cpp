// LZO in the container of the lzop program, through the LZO library.
#include <tovra/decompress/unlzo.h>
#include <tovra/kernel.h>
#include <tovra/vmalloc.h>
#include <tovra/string.h>
#include "decompress_ws.h"
#include <minilzo.h>
#define Z_SOLO
#define Z_PREFIX
#include <zlib.h>

using namespace decompress;

namespace {
// Spelled out byte by byte, so there is no terminator and sizeof gives exactly the 9 bytes to
// compare.
constexpr unsigned char LZOP_MAGIC[9] = { 0x89, 'L', 'Z', 'O', 0x00, 0x0d, 0x0a, 0x1a, 0x0a };
// Header flags.
constexpr unsigned int F_ADLER32_D = 0x1, F_ADLER32_C = 0x2, F_H_EXTRA_FIELD = 0x40,
                       F_CRC32_D = 0x100, F_CRC32_C = 0x200, F_H_FILTER = 0x800,
                       F_H_CRC32 = 0x1000;
// The program writes 256 KiB blocks; more is refused, so that a damaged
// size cannot claim memory.
constexpr unsigned int MAX_BLOCK = 8 << 20;

// A cursor over the input that refuses to read past its end.
struct reader {
    const unsigned char *p;
    unsigned long left;
    // Sticky: after one failed read the later ones fail too, so a caller may read several fields
    // and test once.
    bool ok = true;

    const unsigned char *take(unsigned long n)
    {
        // Compares with what is left instead of adding to the pointer, so a huge n cannot wrap. A
        // failed read consumes nothing.
        if (!ok || n > left) {
            ok = false;
            return nullptr;
        }
        const unsigned char *r = p;
        p += n;
        left -= n;
        return r;
    }
    // Failure reads as 0, which may also be real data; only ok tells them apart.
    unsigned int u8() { const unsigned char *r = take(1); return r ? r[0] : 0; }
    unsigned int u16() { const unsigned char *r = take(2); return r ? (r[0] << 8 | r[1]) : 0; }
    unsigned int u32() { const unsigned char *r = take(4); return r ? be32(r) : 0; }
};

// Returns null on success, with the cursor at the first block, or else the message to report.
const char *parse_header(reader &in, unsigned int *flags)
{
    const unsigned char *magic = in.take(sizeof(LZOP_MAGIC));
    if (!magic || memcmp(magic, LZOP_MAGIC, sizeof(LZOP_MAGIC)))
        return "lzo: invalid header";
    // The header checksum covers the bytes from here to the end of the name, without the magic.
    const unsigned char *start = in.p;
    unsigned int version = in.u16();
    in.u16();                                   // the library's version
    // The field exists only from 0x0940 on, so the version test must come first: reading it in an
    // older header would shift what follows.
    if (version >= 0x0940 && in.u16() > 0x1040)
        return "lzo: needs a newer version to extract";
    unsigned int method = in.u8();
    if (method < 1 || method > 3)
        return "lzo: unknown method";
    if (version >= 0x0940)
        in.u8();                                // level
    *flags = in.u32();
    if (*flags & F_H_FILTER)
        return "lzo: filters are not supported";
    in.u32();                                   // mode
    in.u32();                                   // modification time
    if (version >= 0x0940)
        in.u32();                               // its high half
    in.take(in.u8());                           // the file's name
    if (!in.ok)
        return "lzo: unexpected end of input";
    unsigned long hlen = (unsigned long)(in.p - start);
    // 0 and 1 are the starting values zlib defines for its CRC-32 and Adler-32.
    unsigned int sum = *flags & F_H_CRC32 ? (unsigned int)crc32(0, start, (uInt)hlen)
                                          : (unsigned int)adler32(1, start, (uInt)hlen);
    if (in.u32() != sum)
        return in.ok ? "lzo: header checksum error" : "lzo: unexpected end of input";
    if (*flags & F_H_EXTRA_FIELD) {
        in.take(in.u32());
        in.u32();
    }
    return in.ok ? nullptr : "lzo: unexpected end of input";
}
} // namespace

extern "C" int unlzo(unsigned char *inbuf, long len, decompress_fill_fn fill,
                     decompress_flush_fn flush, unsigned char *outbuf, long *posp,
                     decompress_error_fn error)
{
    // Refusal returns before posp is written. Past this point len is not negative, so the cast
    // below keeps its value.
    if (bad_arguments(inbuf, len, fill, flush, outbuf, error))
        return -1;
    reader in = { inbuf, (unsigned long)len };
    unsigned int flags = 0;
    // Declared ahead of the first goto, as C++ forbids jumping over an initialisation into its
    // scope.
    unsigned char *out = nullptr;
    int ret = -1;
    const char *msg = nullptr;
    if (lzo_init() != LZO_E_OK) {
        msg = "lzo: library initialisation failed";
        goto done;
    }
    if ((msg = parse_header(in, &flags)))
        goto done;
    out = static_cast<unsigned char *>(vmalloc(MAX_BLOCK));
    if (!out) {
        msg = "Out of memory while allocating output buffer";
        goto done;
    }
    for (;;) {
        unsigned int dst_len = in.u32();
        // Must precede the zero test, or a cut-off stream would pass for the end mark.
        if (!in.ok)
            break;
        if (!dst_len) {                         // the end mark
            ret = 0;
            break;
        }
        if (dst_len > MAX_BLOCK) {
            msg = "lzo: block too large";
            break;
        }
        unsigned int src_len = in.u32();
        unsigned int d_adler = flags & F_ADLER32_D ? in.u32() : 0;
        unsigned int d_crc = flags & F_CRC32_D ? in.u32() : 0;
        if (src_len < dst_len) {
            // These checksums of the compressed bytes are present only for a block that shrank;
            // they are not compared, but must be stepped over to reach the data.
            if (flags & F_ADLER32_C)
                in.u32();
            if (flags & F_CRC32_C)
                in.u32();
        }
        if (src_len > dst_len || !src_len) {
            msg = "lzo: corrupt block header";
            break;
        }
        const unsigned char *src = in.take(src_len);
        if (!src)
            break;
        const unsigned char *data = src;
        // Equal sizes mean the block is stored as is, and data keeps pointing into the input.
        if (src_len < dst_len) {
            // Room on entry, bytes produced on return: the decoder may write no more than the
            // block claims, and less is an error too.
            lzo_uint n = dst_len;
            int rc = lzo1x_decompress_safe(src, src_len, out, &n, nullptr);
            if (rc != LZO_E_OK || n != dst_len) {
                msg = "lzo: corrupt data";
                break;
            }
            data = out;
        }
        // Checked before delivery, so flush never gets a block that fails a checksum it carries.
        if (((flags & F_ADLER32_D) && adler32(1, data, dst_len) != d_adler) ||
            ((flags & F_CRC32_D) && crc32(0, data, dst_len) != d_crc)) {
            msg = "lzo: data checksum error";
            break;
        }
        if (!deliver(flush, const_cast<unsigned char *>(data), dst_len, error))
            goto done;
    }
    if (!in.ok && !msg)
        msg = "lzo: unexpected end of input";
done:
    if (msg)
        error(msg);
    // On success this is the offset just after the end mark, whatever follows it.
    if (posp)
        *posp = len - (long)in.left;
    vfree(out);
    return ret;
}
